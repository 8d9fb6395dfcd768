// The pure pieces of the whole-model mesh pass: the surface point sampler, the reorder buffer,
// the job list, the global shift, the outcome tally and the worker thread's stack size.
#include <gtest/gtest.h>
#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "geometry/step_read.h"
#include "entity_table.h"
#include "geometry/placement.h"
#include "meshpass/mesh_one.h"
#include "meshpass/mesh_pass.h"
#include "meshpass/pass_stats.h"
#include "meshpass/reorder_buffer.h"
#include "meshpass/sample.h"
#include "meshpass/worker_thread.h"

namespace brenlow::mesh {
namespace {

// A unit square in z = 0 as two triangles (area 1), corners counter-clockwise.
const std::vector<float> kSquareV = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
const std::vector<std::uint32_t> kSquareI = {0, 1, 2, 0, 2, 3};

TEST(Sampler, ReferenceValuesOfTheGeneratorAndTheProductSeed) {
  EXPECT_EQ(product_seed(5, 42), 0x3a3790371a46687bull);
  EXPECT_EQ(product_seed(1, 0), 0xe220a8397b1dcdafull);
  Xorshift64 g(12345);
  EXPECT_EQ(g.next(), 7.152557373046875e-07f);
  EXPECT_EQ(g.next(), 0.6095996499061584f);
  EXPECT_EQ(g.next(), 0.633423388004303f);
}

TEST(Sampler, UnusableInputGivesNothing) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> v;
    std::vector<std::uint32_t> i;
    float per_m2;
  } cases[] = {
      {{0, 0, 0, 1, 0, 0, 1, 1}, {0, 1, 2}, 10},  // 8 floats
      {kSquareV, {0, 1}, 10},                     // fewer than 3 indices
      {kSquareV, kSquareI, 0},
      {kSquareV, kSquareI, -1},
      {kSquareV, kSquareI, nan},
      {{0, 0, 0, 1, 0, 0, 2, 0, 0}, {0, 1, 2}, 10},  // zero area
      {kSquareV, {0, 1, 9, 7, 8, 9}, 10},             // every triangle reaches past the vertices
  };
  for (const Case& c : cases) EXPECT_EQ(sample_surface_points(c.v, c.i, 1, 1.0f, c.per_m2).size(), 0u);
}

TEST(Sampler, CountIsTheCeilingOfDensityTimesArea) {
  const std::vector<float> tri = {0, 0, 0, 1, 0, 0, 0, 1, 0};  // area 0.5
  const std::vector<std::uint32_t> one = {0, 1, 2};
  EXPECT_EQ(sample_surface_points(tri, one, 3, 1.0f, 1.0f).size(), 1u);
  EXPECT_EQ(sample_surface_points(kSquareV, kSquareI, 3, 1.0f, 2.5f).size(), 3u);
  // area_scale turns the input unit into m²: a 1000 x 1000 mm square is 1 m².
  std::vector<float> mm = kSquareV;
  for (float& x : mm) x *= 1000.0f;
  EXPECT_EQ(sample_surface_points(mm, kSquareI, 3, 1e-6f, 100.0f).size(), 100u);
  // The seventh index is ignored: two triangles.
  std::vector<std::uint32_t> seven = kSquareI;
  seven.push_back(1);
  EXPECT_EQ(sample_surface_points(kSquareV, seven, 3, 1.0f, 50.0f).x,
            sample_surface_points(kSquareV, kSquareI, 3, 1.0f, 50.0f).x);
}

TEST(Sampler, PointsLieOnTheirTriangleWithItsUnitNormal) {
  // The square tilted: z = y, normal (0, -1, 1) / sqrt 2.
  const std::vector<float> v = {0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1};
  const SampledPoints p = sample_surface_points(v, kSquareI, 99, 1.0f, 500.0f);
  ASSERT_EQ(p.size(), 708u);  // ceil(500 * sqrt 2)
  for (std::size_t k = 0; k < p.size(); ++k) {
    EXPECT_GE(p.x[k], 0.0f);
    EXPECT_LE(p.x[k], 1.0f);
    EXPECT_NEAR(p.z[k], p.y[k], 1e-6);
    EXPECT_NEAR(p.nx[k], 0.0f, 1e-6);
    EXPECT_NEAR(p.ny[k], -std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(p.nz[k], std::sqrt(0.5f), 1e-6);
  }
}

TEST(Sampler, DeterministicAndSeedZeroEqualsOne) {
  const SampledPoints a = sample_surface_points(kSquareV, kSquareI, 0, 1.0f, 40.0f);
  const SampledPoints b = sample_surface_points(kSquareV, kSquareI, 1, 1.0f, 40.0f);
  const SampledPoints c = sample_surface_points(kSquareV, kSquareI, 2, 1.0f, 40.0f);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.nz, b.nz);
  EXPECT_NE(a.x, c.x);
}

TEST(Sampler, BatchesGiveExactlyTheWholeRun) {
  // A bad triangle first: draws that land on it are skipped, so batches and points differ in
  // count, and the batches must still continue the same random sequence.
  const std::vector<float> v = kSquareV;
  const std::vector<std::uint32_t> idx = {0, 1, 9, 0, 1, 2, 0, 2, 3};
  const SampledPoints whole = sample_surface_points(v, idx, 7, 1.0f, 1000.0f);
  for (std::uint64_t batch : {1u, 7u, 333u}) {
    SurfaceSampler s(v, idx, 7, 1.0f, 1000.0f);
    SampledPoints parts;
    while (s.remaining() > 0) {
      const std::size_t before = parts.size();
      s.sample(parts, batch);
      EXPECT_LE(parts.size() - before, batch);
    }
    EXPECT_EQ(parts.x, whole.x) << batch;
    EXPECT_EQ(parts.ny, whole.ny) << batch;
  }
}

TEST(Sampler, HugeDensitySaturatesWithoutAllocatingIt) {
  SurfaceSampler s(kSquareV, kSquareI, 1, 1.0f, std::numeric_limits<float>::infinity());
  EXPECT_EQ(s.requested(), std::numeric_limits<std::uint64_t>::max());
  SampledPoints p;
  s.sample(p, 10);
  EXPECT_EQ(p.size(), 10u);
}

TEST(ReorderBuffer, ReleasesInOrdinalOrder) {
  ReorderBuffer<int> rb;
  std::vector<int> out;
  auto take = [&](int v) { out.push_back(v); };
  for (std::uint64_t k : {2u, 0u, 3u, 1u, 5u, 1u}) rb.accept(k, static_cast<int>(k) * 10, take);
  EXPECT_EQ(out, (std::vector<int>{0, 10, 20, 30}));
  EXPECT_EQ(rb.next(), 4u);
  EXPECT_EQ(rb.parked(), 1u);
  rb.accept(7, 70, take);
  rb.drain(take);  // 4 and 6 were lost: the rest follows in order, gaps skipped
  EXPECT_EQ(out, (std::vector<int>{0, 10, 20, 30, 50, 70}));
  EXPECT_EQ(rb.parked(), 0u);
}

// n boxes of growing size, each its own product placed along x, with an unmeshable product
// (no representation) every seventh.
std::string many_boxes(int n) {
  std::string data =
      "#1=IFCDIRECTION((0.,0.,1.));\n#2=IFCAXIS2PLACEMENT3D(#3,$,$);\n#3=IFCCARTESIANPOINT((0.,0.,0.));\n";
  for (int k = 0; k < n; ++k) {
    const int b = 100 + 10 * k;
    data += fmt::format(
        "#{0}=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{5}.,1.);\n#{1}=IFCEXTRUDEDAREASOLID(#{0},$,#1,2.);\n"
        "#{2}=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#{1}));\n"
        "#{3}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{2}));\n"
        "#{4}=IFCBUILDINGELEMENTPROXY('g{6}',$,$,$,$,$,{7},$,$);\n",
        b, b + 1, b + 2, b + 3, b + 4, 1 + k, k, k % 7 == 3 ? "$" : fmt::format("#{}", b + 3));
  }
  return "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" + data + "ENDSEC;\nEND-ISO-10303-21;\n";
}

struct Seen {
  std::vector<StepId> ids;
  std::vector<std::vector<float>> vertices;
};

void collect(MeshOutcome&& o, Seen& s, MeshPassStats& /*stats*/) {
  if (auto* m = std::get_if<Meshed>(&o)) {
    s.ids.push_back(m->mesh.step_id);
    s.vertices.push_back(std::move(m->mesh.vertices));
  } else {
    s.ids.push_back(std::get<Skipped>(o).step_id);
    s.vertices.emplace_back();
  }
}

TEST(MeshStream, AnyLimitsGiveEveryOutcomeOnceInProductOrder) {
  const std::string model = many_boxes(300);
  Seen wide;
  MeshPassStats stats;
  run_mesh_pass(std::string_view(model), kFrameWorld, nullptr, collect, wide, stats);
  ASSERT_EQ(wide.ids.size(), 300u);
  for (std::size_t k = 0; k < wide.ids.size(); ++k) EXPECT_EQ(wide.ids[k], 104 + 10 * k);
  EXPECT_EQ(stats.products_deferred, 43u);
  // One job at a time; a budget that every outcome exceeds; a narrow lookahead.
  for (StreamLimits limits : {StreamLimits{1, 1, 0}, StreamLimits{64, 4096, 1}, StreamLimits{8, 3, 1 << 20}}) {
    Seen narrow;
    MeshPassStats narrow_stats;
    run_mesh_pass(std::string_view(model), kFrameWorld, nullptr, collect, narrow, narrow_stats, nullptr, &limits);
    EXPECT_EQ(narrow.ids, wide.ids);
    EXPECT_EQ(narrow.vertices, wide.vertices);
    // Every outcome is tallied once, wherever it was meshed.
    EXPECT_EQ(narrow_stats.products_meshed, stats.products_meshed);
    EXPECT_EQ(narrow_stats.products_deferred, stats.products_deferred);
    EXPECT_EQ(narrow_stats.triangles, stats.triangles);
    EXPECT_EQ(narrow_stats.by_source, stats.by_source);
  }
  EXPECT_EQ(stats.products_meshed + stats.products_deferred, 300u);
}

// The job list frees each slice of jobs once the pass has handed out all of its outcomes: a model
// of several slices still gives every outcome once, in order, while the runners claim jobs far
// ahead of the slices freed (wide limits) and right behind them (narrow ones).
TEST(MeshStream, FreeingTheSlicesOfJobsHandedOutKeepsEveryOutcome) {
  const std::size_t n = 3 * MeshJobs::kSlice + 5;
  const std::string model = many_boxes(static_cast<int>(n));
  const StreamLimits narrow{8, 3, 1 << 20};
  for (const StreamLimits* limits : {static_cast<const StreamLimits*>(nullptr), &narrow}) {
    Seen seen;
    MeshPassStats stats;
    run_mesh_pass(std::string_view(model), kFrameWorld, nullptr, collect, seen, stats, nullptr, limits);
    ASSERT_EQ(seen.ids.size(), n);
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(seen.ids[k], 104 + 10 * k) << k;
  }
}

// Stopping the stream early, from the consumer or by a failing job, ends it with the outcomes
// before the stop consumed in order; the stream's tasks are gone when the pass returns (the
// sanitizer builds see a task that outlives it).
TEST(MeshStream, StopsCleanlyOnCancelAndOnAFailingJob) {
  const std::string model = many_boxes(2000);
  const StreamLimits narrow{8, 16, 1 << 20};
  for (const StreamLimits* limits : {static_cast<const StreamLimits*>(nullptr), &narrow}) {
    struct Cancelling {
      Seen seen;
      std::atomic<bool> cancel{false};
    } c;
    MeshPassStats stats;
    run_mesh_pass(
        std::string_view(model), kFrameWorld, nullptr,
        [](MeshOutcome&& o, Cancelling& s, MeshPassStats& st) {
          collect(std::move(o), s.seen, st);
          if (s.seen.ids.size() == 100) s.cancel.store(true);
        },
        c, stats, &c.cancel, limits);
    ASSERT_EQ(c.seen.ids.size(), 100u);
    for (std::size_t k = 0; k < 100; ++k) EXPECT_EQ(c.seen.ids[k], 104 + 10 * k);

    constexpr StepId bad = 104 + 10 * 501;
    const WorkerStep step = [](MeshOutcome& o) {
      if (const auto* m = std::get_if<Meshed>(&o); m && m->mesh.step_id == bad) throw std::runtime_error("boom");
    };
    Seen failed;
    try {
      run_mesh_pass(std::string_view(model), kFrameWorld, nullptr, collect, failed, stats, nullptr, limits, &step);
      ADD_FAILURE() << "no failure reported";
    } catch (const InternalFault& f) {
      EXPECT_EQ(f.message, "a scoped thread panicked: boom");
    }
    // Every product before the failing one, in order; the failing one never.
    ASSERT_GE(failed.ids.size(), 501u);
    for (std::size_t k = 0; k < 501; ++k) EXPECT_EQ(failed.ids[k], 104 + 10 * k);
    for (std::size_t k = 1; k < failed.ids.size(); ++k) EXPECT_LT(failed.ids[k - 1], failed.ids[k]);
    EXPECT_EQ(std::count(failed.ids.begin(), failed.ids.end(), bad), 0);
  }
}

// The fence and the shift of the listed jobs are those of the same jobs made one by one, in metres
// and in millimetres.
void expect_fence_and_shift_as_one_by_one(const MeshJobs& listed, const std::vector<MeshJob>& whole) {
  for (double s : {1.0, 0.001}) {
    const OutlierFence fence = translation_fence(listed, s);
    const OutlierFence want = translation_fence(whole, s);
    EXPECT_EQ(fence.active, want.active) << s;
    EXPECT_EQ(fence.centre, want.centre) << s;
    EXPECT_EQ(fence.reach, want.reach) << s;
    EXPECT_EQ(choose_global_shift(listed, s, fence), choose_global_shift(whole, s, want)) << s;
  }
}

// The pass keeps only a product's STEP id, record row and matrix in its job list and reads or
// makes the rest when the job runs: each job it runs is the one that extract_mesh_one's reading of
// the same product makes (GlobalId decoded or missing, schema spelling, representation missing,
// `$` or named, placement missing, near or far), and the global shift
// and its fence chosen over the list are those chosen over the jobs made whole.
TEST(MeshJobs, AJobRunIsTheJobTheProductRecordGives) {
  const std::string model =
      "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
      "#1=IFCDIRECTION((0.,0.,1.));\n#2=IFCDIRECTION((1.,0.,0.));\n"
      "#3=IFCCARTESIANPOINT((0.,0.,0.));\n#4=IFCAXIS2PLACEMENT3D(#3,#1,#2);\n"
      "#5=IFCLOCALPLACEMENT($,#4);\n"
      "#6=IFCCARTESIANPOINT((12345678.25,-0.1,3.4E38));\n#7=IFCAXIS2PLACEMENT3D(#6,$,$);\n"
      "#8=IFCLOCALPLACEMENT(#5,#7);\n"
      "#9=IFCCARTESIANPOINT((10000.5,20000.25,1.));\n#10=IFCAXIS2PLACEMENT3D(#9,#1,#2);\n"
      "#11=IFCLOCALPLACEMENT(#8,#10);\n#12=IFCLOCALPLACEMENT(#5,#10);\n"
      "#20=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);\n#21=IFCEXTRUDEDAREASOLID(#20,$,#1,2.);\n"
      "#22=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#21));\n#23=IFCPRODUCTDEFINITIONSHAPE($,$,(#22));\n"
      "#30=IFCWALL('0a\\X2\\00E9\\X0\\b',$,'w',$,$,#5,#23,$,$);\n"
      "#31=IFCBUILDINGELEMENTPROXY($,$,$,$,$,#8,#23,$,$);\n"
      "#32=IFCBEAM(#5,$,$,$,$,$,$,$,$);\n"
      "#33=IFCCOLUMN('c',$);\n"
      "#34=IFCPLATE( 'p' ,$,$,$,$,#11,#23,$,$);\n"
      "#35=IFCSPACE('s',$,$,$,$,#12,$,$,$,$,$);\n"
      "#36=IFCMEMBER('m',$,$,$,$,#99,#98,$,$);\n"
      "ENDSEC;\nEND-ISO-10303-21;\n";
  const EntityTable t = build_entity_table(model);
  std::vector<std::optional<StepId>> placement_ids;
  MeshJobs listed = gather_product_jobs(t, placement_ids);
  MeshPassStats stats;
  place_product_jobs(t, listed, placement_ids, stats);
  PlacementResolver resolver(t);
  std::vector<MeshJob> whole, runs;
  ASSERT_EQ(listed.size(), 7u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const MeshJob& run = runs.emplace_back(listed.take(i));
    const std::optional<MeshJob> want = product_job(t, run.step_id, resolver);
    ASSERT_TRUE(want) << run.step_id;
    EXPECT_EQ(run.step_id, 30 + i);
    EXPECT_EQ(run.global_id, want->global_id) << run.step_id;
    EXPECT_EQ(run.entity, want->entity) << run.step_id;
    EXPECT_EQ(run.representation, want->representation) << run.step_id;
    for (int c = 0; c < 16; ++c) {
      EXPECT_EQ(std::memcmp(&run.world[c], &want->world[c], sizeof(double)), 0) << run.step_id << " " << c;
      EXPECT_EQ(std::memcmp(&run.world_f32[c], &want->world_f32[c], sizeof(float)), 0) << run.step_id << " " << c;
    }
    EXPECT_EQ(std::memcmp(run.translation.data(), want->translation.data(), sizeof run.translation), 0);
    EXPECT_EQ(std::memcmp(run.translation_f32.data(), want->translation_f32.data(), sizeof run.translation_f32), 0);
    whole.push_back(*want);
  }
  EXPECT_EQ(runs[0].global_id, "0a\xC3\xA9" "b");
  EXPECT_EQ(runs[0].entity, "IfcWall");
  EXPECT_EQ(runs[1].global_id, "");
  EXPECT_EQ(runs[4].global_id, "p");
  EXPECT_FALSE(runs[2].representation);
  EXPECT_FALSE(runs[3].representation);
  EXPECT_EQ(runs[6].representation, std::optional<StepId>(98));
  expect_fence_and_shift_as_one_by_one(listed, whole);
}

// Over enough jobs that the fence and the shift are worked out in pieces side by side, they are
// those worked out over the jobs one by one: an outlier and a placement beyond single precision in
// the first piece decide nothing, and the far job with the smallest id lies in a later piece.
TEST(MeshJobs, FenceAndShiftOverManyJobsAreThoseOfTheJobsOneByOne) {
  std::string model = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
  constexpr std::size_t kJobs = 3 * 8192 + 100;
  for (std::size_t i = 0; i < kJobs; ++i) {
    std::string x = fmt::format("{}.", i % 1000);
    if (i == 100) x = "5.E8";       // far outside the fence
    if (i == 200) x = "3.5E39";     // beyond single precision
    if (i == 9000) x = "20000.25";  // the far job with the smallest id
    if (i == 17000) x = "30000.";
    const std::size_t at = 10 + 4 * i;
    model += fmt::format("#{}=IFCCARTESIANPOINT(({},{}.,0.));\n#{}=IFCAXIS2PLACEMENT3D(#{},$,$);\n", at, x, i % 7,
                         at + 1, at);
    model += fmt::format("#{}=IFCLOCALPLACEMENT($,#{});\n#{}=IFCBUILDINGELEMENTPROXY('g',$,$,$,$,#{},$,$,$);\n", at + 2,
                         at + 1, at + 3, at + 2);
  }
  model += "ENDSEC;\nEND-ISO-10303-21;\n";
  const EntityTable t = build_entity_table(model);
  std::vector<std::optional<StepId>> placement_ids;
  MeshJobs listed = gather_product_jobs(t, placement_ids);
  MeshPassStats stats;
  place_product_jobs(t, listed, placement_ids, stats);
  ASSERT_EQ(listed.size(), kJobs);
  PlacementResolver resolver(t);
  std::vector<MeshJob> whole;
  for (std::size_t i = 0; i < listed.size(); ++i) whole.push_back(*product_job(t, listed.take(i).step_id, resolver));
  expect_fence_and_shift_as_one_by_one(listed, whole);
  EXPECT_EQ(choose_global_shift(listed, 1.0, translation_fence(listed, 1.0)), (std::array<double, 3>{20000, 9000 % 7, 0}));
}

// A job placed by a translation alone, its single-precision translation made as the pass makes it.
MeshJob job_at(StepId id, double x, double y = 0, double z = 0) {
  MeshJob j;
  j.step_id = id;
  j.translation = {x, y, z};
  j.translation_f32 = {to_f32(x), to_f32(y), to_f32(z)};
  return j;
}

TEST(GlobalShift, ChosenFromTheFarAwayJobWithTheSmallestId) {
  using T = std::array<double, 3>;
  EXPECT_FALSE(choose_global_shift({job_at(1, 10000.0)}, 1.0));
  EXPECT_EQ(choose_global_shift({job_at(1, 10000.4)}, 1.0), (T{10000, 0, 0}));
  EXPECT_EQ(choose_global_shift({job_at(1, 12345.5, -0.5)}, 1.0), (T{12346, -1, 0}));
  EXPECT_FALSE(choose_global_shift({job_at(1, 9e6)}, 0.001));
  EXPECT_EQ(choose_global_shift({job_at(1, 1.1e7)}, 0.001), (T{1.1e7, 0, 0}));
  EXPECT_EQ(choose_global_shift({job_at(1, 1e7)}, static_cast<double>(0.001f)), (T{1e7, 0, 0}));
  EXPECT_EQ(choose_global_shift({job_at(9, 20000), job_at(4, 0, 30000), job_at(6, 40000)}, 1.0), (T{0, 30000, 0}));
  // The float range in native units and in metres is as far as a shift may go.
  EXPECT_EQ(choose_global_shift({job_at(1, -3e38)}, 1.0), (T{-3e38, 0, 0}));
  EXPECT_EQ(choose_global_shift({job_at(1, 3e38)}, static_cast<double>(0.001f)), (T{3e38, 0, 0}));

  GlobalShift near, far;
  settle_global_shift(near, {50.0, 0, 0}, 1.0);
  settle_global_shift(far, {-50000.5, 3.2, 0}, 1.0);
  EXPECT_TRUE(near.set);
  EXPECT_EQ(near.shift, (T{0, 0, 0}));
  EXPECT_EQ(far.shift, (T{-50001, 3, 0}));
}

TEST(GlobalShift, NeverFromATranslationOutsideSinglePrecision) {
  using T = std::array<double, 3>;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // (translation, metres per native unit): not finite, or not a finite float in native units
  // (such a product is never meshed) or, rounded, in metres (it cannot be subtracted).
  const std::vector<std::pair<T, double>> bad = {
      {{inf, nan, nan}, 1.0}, {{nan, 20000, 0}, 1.0}, {{0, -inf, 0}, 1.0},
      {{1e300, 0, 0}, 1.0},   {{0, 0, -1e39}, 1.0},   {{1e39, 0, 0}, 0.001},
      {{1e36, 0, 0}, 1000.0}, {{20000, 1e36, 0}, 1000.0},
  };
  for (const auto& [t, s] : bad) {
    SCOPED_TRACE(fmt::format("{} {} {} at {}", t[0], t[1], t[2], s));
    EXPECT_FALSE(choose_global_shift({job_at(1, t[0], t[1], t[2])}, s));
    // Whatever its id, the bad job leaves the choice to the sound far-away one.
    EXPECT_EQ(choose_global_shift({job_at(7, 0, 25000.6 / s), job_at(1, t[0], t[1], t[2])}, s),
              (T{0, std::round(25000.6 / s), 0}));
  }
  // A kept mesh's origin settles the shift only when it can be subtracted in metres.
  const std::vector<std::tuple<T, double, T>> settled = {
      {{inf, nan, nan}, 1.0, {0, 0, 0}},
      {{1e300, 0, 0}, 1.0, {0, 0, 0}},
      {{1e36, 0, 0}, 1000.0, {0, 0, 0}},
      {{1e39, 0, 0}, 0.001, {1e39, 0, 0}},
  };
  for (const auto& [o, s, want] : settled) {
    GlobalShift g;
    settle_global_shift(g, o, s);
    EXPECT_TRUE(g.set);
    EXPECT_EQ(g.shift, want) << o[0] << " at " << s;
  }
}

// The choice as it was before outliers were set aside: the far candidate with the smallest id.
std::optional<std::array<double, 3>> smallest_far_candidate(const std::vector<MeshJob>& jobs, double s) {
  return choose_global_shift(jobs, s, OutlierFence{});
}

TEST(GlobalShift, AnOutlierNeverDecidesItAndAModelWithoutOneKeepsItsChoice) {
  using T = std::array<double, 3>;
  // Random models: groups of products near the origin and around far places anywhere on Earth
  // in any projection (UTM, national grids, web mercator, geocentric), in any proportion, ids in
  // any order, metres or millimetres. None holds an outlier, so the choice is the one before.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int model = 0; model < 2000; ++model) {
    const double s = model % 2 ? 1.0 : static_cast<double>(0.001f);
    std::vector<T> places = {{0, 0, 0}};
    for (int k = 1 + static_cast<int>(unit(rng) * 3); k > 0; --k) {
      places.push_back({(unit(rng) - 0.5) * 4e7, (unit(rng) - 0.5) * 4e7, (unit(rng) - 0.5) * 1e4});
    }
    std::vector<MeshJob> jobs;
    const int n = 1 + static_cast<int>(unit(rng) * 40);
    for (int i = 0; i < n; ++i) {
      const T& p = places[static_cast<std::size_t>(unit(rng) * places.size())];
      const double spread = unit(rng) < 0.5 ? 200.0 : 50000.0;
      jobs.push_back(job_at(1 + static_cast<StepId>(unit(rng) * 1e6), (p[0] + (unit(rng) - 0.5) * spread) / s,
                            (p[1] + (unit(rng) - 0.5) * spread) / s, p[2] / s));
    }
    ASSERT_EQ(choose_global_shift(jobs, s), smallest_far_candidate(jobs, s)) << "model " << model;
  }

  // One product (the smallest id) placed absurdly far beside sound ones, near the origin or far
  // away: the sound ones decide. Two equal groups have no outlier.
  const double utm = 5400123.0;
  const std::vector<std::tuple<std::vector<MeshJob>, std::optional<T>>> cases = {
      {{job_at(1, 1e10), job_at(2, 0), job_at(3, 5)}, std::nullopt},
      {{job_at(1, 0, -1e20), job_at(2, 0), job_at(3, 5), job_at(4, 9, 9)}, std::nullopt},
      {{job_at(1, 3.4e38), job_at(2, utm), job_at(3, utm + 5)}, T{utm, 0, 0}},
      {{job_at(1, 1e10), job_at(5, 1e10 + 1), job_at(2, utm), job_at(3, utm + 5), job_at(4, utm + 9)},
       T{utm, 0, 0}},
      {{job_at(1, 1e10), job_at(2, 0)}, T{1e10, 0, 0}},
      {{job_at(1, 1e10), job_at(2, 1e10 + 1), job_at(3, 0), job_at(4, 5)}, T{1e10, 0, 0}},
  };
  for (const auto& [jobs, want] : cases) {
    EXPECT_EQ(choose_global_shift(jobs, 1.0), want) << jobs.size() << " jobs, first at " << jobs[0].translation[0];
  }

  // A first mesh whose origin lies outside the fence settles the shift at zero.
  GlobalShift g;
  g.fence = translation_fence({job_at(1, 0), job_at(2, 5), job_at(3, 9)}, 1.0);
  settle_global_shift(g, {-1e20, 0, 0}, 1.0);
  EXPECT_TRUE(g.set);
  EXPECT_EQ(g.shift, (T{0, 0, 0}));
  GlobalShift h;
  h.fence = g.fence;
  settle_global_shift(h, {utm, 0, 0}, 1.0);
  EXPECT_EQ(h.shift, (T{utm, 0, 0}));
}

TEST(Tally, CountsTagsReasonsWarningsAndManifoldClipsOnce) {
  MeshPassStats s;
  Skipped k;
  k.reason = kSkipNoBodyItems;
  k.warnings = {"w1", "w2"};
  tally_mesh_outcome(MeshOutcome{k}, s);
  Meshed m;
  m.triangle_count = 12;
  m.mesh.halfspace_unclipped = true;
  m.source_tags = {"a|halfspace_clip_manifold|extrusion", "halfspace_clip_manifold|brep",
                   "halfspace_clip_manifoldX|brep", "halfspace_unclipped|brep"};
  m.warnings = {"w1"};
  tally_mesh_outcome(MeshOutcome{std::move(m)}, s);
  // A boolean that was not evaluated makes the volume unreliable, but is no unapplied clip.
  Meshed plain;
  plain.mesh.halfspace_unclipped = true;
  plain.source_tags = {"halfspace_clip_manifoldX|brep", "boolean_fallback|brep"};
  tally_mesh_outcome(MeshOutcome{std::move(plain)}, s);
  EXPECT_EQ(s.products_deferred, 1u);
  EXPECT_EQ(s.products_meshed, 2u);
  EXPECT_EQ(s.triangles, 12u);
  EXPECT_EQ(s.halfspace_clip_unapplied, 1u);
  EXPECT_EQ(s.halfspace_clip_manifold, 1u);
  EXPECT_EQ(s.by_source["w1"], 2u);
  EXPECT_EQ(s.by_source["w2"], 1u);
  EXPECT_EQ(s.by_source["no_body_items"], 1u);
  EXPECT_EQ(s.by_source["halfspace_clip_manifoldX|brep"], 2u);
  EXPECT_EQ(s.boolean_fallback, 1u);
  EXPECT_EQ(s.by_source.size(), 8u);

  CutOpeningsStats c{};
  for (std::uint8_t o : {0, 13, 14, 15, 16, 16}) tally_cut_outcome(static_cast<CutOpeningsOutcome>(o), c);
  EXPECT_EQ(c.counters, (std::array<std::uint64_t, 17>{1, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(WorkerThread, StackSizeSetting) {
  struct Case {
    const char* text;
    std::size_t want;
  } cases[] = {
      {nullptr, kDefaultStackSize}, {"", kDefaultStackSize},       {"abc", kDefaultStackSize},
      {"-4", kDefaultStackSize},    {"12k", kDefaultStackSize},    {"99999999999999999999999", kDefaultStackSize},
      {"4194304", 4194304},         {"+8388608", 8388608},         {"1", kSmallestStackSize},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stack_size(c.text), c.want) << (c.text ? c.text : "null");
}

TEST(WorkerThread, DetachedThreadGetsTheStackAsked) {
  for (std::size_t want : {kSmallestStackSize, std::size_t{8} << 20}) {
    std::promise<std::size_t> got;
    spawn_detached(want, [&] {
      pthread_attr_t a;
      std::size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &size);
        pthread_attr_destroy(&a);
      }
      got.set_value(size);
    });
    EXPECT_GE(got.get_future().get(), want);
  }
}

}  // namespace
}  // namespace brenlow::mesh
