// The substrate sink: rows flushed at ROWS_PER_FLUSH, a failed flush latched and nothing
// published after it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bundle/bundle_job.h"
#include "bundle/context.h"
#include "bundle/product_rows.h"
#include "bundle/sink.h"
#include "bundle/sink_writers.h"
#include "source.h"
#include "scratch_files.h"

namespace brenlow::bundle {
namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) { return test::scratch_dir("bundle_sink_test", name); }

// One bundle token for the files that a test compares byte for byte: by default each sink has its
// own, which the files would differ by.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

mesh::ProductMesh bare_product(StepId id) {
  mesh::ProductMesh m;
  m.global_id = std::string(22, 'a');
  m.entity = "IfcWall";
  m.step_id = id;
  return m;
}

std::size_t files_in(const fs::path& d) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
}

TEST(BundleSink, FlushesAtTheThresholdAndPublishesBoth) {
  const fs::path d = scratch("flush");
  BundleContext context;
  auto sink = create_substrate_sink(d.string(), context, "m");
  ASSERT_TRUE(sink.has_value()) << sink.error().display();
  for (StepId id = 1; id < kRowsPerFlush; ++id) push_product_rows(*sink, bare_product(id));
  EXPECT_EQ(sink->instance_rows.size(), kRowsPerFlush - 1);
  push_product_rows(*sink, bare_product(kRowsPerFlush));
  EXPECT_TRUE(sink->instance_rows.empty());
  push_product_rows(*sink, bare_product(kRowsPerFlush + 1));
  EXPECT_EQ(sink->instances_written, kRowsPerFlush + 1);
  ASSERT_TRUE(finish_substrate_sink(*sink).has_value());
  ASSERT_TRUE(publish_substrate_sink(*sink).has_value());
  EXPECT_TRUE(fs::is_regular_file(d / "instances.parquet"));
  EXPECT_TRUE(fs::is_regular_file(d / "representations.parquet"));
  EXPECT_EQ(files_in(d), 2u);
}

TEST(BundleSink, AFailedFlushIsLatchedAndNothingIsPublished) {
  const fs::path d = scratch("fail");
  BundleContext context;
  auto sink = create_substrate_sink(d.string(), context, "m");
  ASSERT_TRUE(sink.has_value());
  ASSERT_TRUE(sink->writers->instances_writer->Close().ok());  // the next batch is refused
  for (StepId id = 1; id <= kRowsPerFlush; ++id) push_product_rows(*sink, bare_product(id));
  ASSERT_TRUE(sink->first_error.has_value());
  EXPECT_EQ(sink->first_error->display().rfind("Parquet error: instance row-group flush failed: ", 0), 0u)
      << sink->first_error->display();
  push_product_rows(*sink, bare_product(kRowsPerFlush + 1));
  EXPECT_EQ(sink->instances_written, kRowsPerFlush);  // later products add nothing
  auto done = finish_substrate_sink(*sink);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().display(), sink->first_error->display());
  EXPECT_EQ(files_in(d), 0u);
}

// A product with a small open mesh (a square of two triangles), so that every row is measured.
mesh::ProductMesh square_product(StepId id) {
  mesh::ProductMesh m = bare_product(id);
  const float s = static_cast<float>(id % 7 + 1);
  m.vertices = {0, 0, 0, s, 0, 0, s, s, 0, 0, s, 1};
  m.indices = {0, 1, 2, 0, 2, 3};
  // Odd ids are one shared item each, even ids composites: both kinds of representation row.
  mesh::ItemInstance item;
  item.item_id = id % 2 ? 100000 + id : 0;
  item.vertices = m.vertices;
  item.indices = m.indices;
  m.item_instances.push_back(std::move(item));
  return m;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BundleSink, FlushesBehindWriteTheFilesOfFlushesInPlace) {
  BundleContext context;
  context.unit_scale = 0.001;
  // More batches than can be on their way at once: the oldest are waited for while later ones are
  // encoded beside them.
  const std::size_t n = (instance_batches_in_flight() + 2) * kRowsPerFlush + kRowsPerFlush / 2;
  std::string written[2][2];
  for (int behind = 0; behind < 2; ++behind) {
    const fs::path d = scratch(behind ? "behind" : "in_place");
    auto sink = create_substrate_sink(d.string(), context, "m", kToken);
    ASSERT_TRUE(sink.has_value());
    sink->flush_behind = behind == 1;
    for (StepId id = 1; id <= n; ++id) {
      push_product_rows(*sink, id % 3 ? square_product(id) : bare_product(id));
      if (id == kRowsPerFlush) {
        EXPECT_TRUE(sink->instance_rows.empty());
      }
    }
    ASSERT_FALSE(sink->first_error.has_value());
    ASSERT_TRUE(finish_substrate_sink(*sink).has_value());
    ASSERT_TRUE(publish_substrate_sink(*sink).has_value());
    written[behind][0] = file_bytes(d / "instances.parquet");
    written[behind][1] = file_bytes(d / "representations.parquet");
  }
  EXPECT_FALSE(written[0][0].empty());
  EXPECT_TRUE(written[0][0] == written[1][0]);
  EXPECT_TRUE(written[0][1] == written[1][1]);
}

// Rows read on the pass's workers write what rows read by the consumer write: measured at the
// context's scale (a worker that measured at another is not taken at its word), and with the
// product's record found in the context by the worker where the context was there already.
TEST(BundleSink, RowsMeasuredOnTheWorkersWriteTheSameFiles) {
  BundleContext context;
  context.unit_scale = 0.001;
  // Every third product has a record of its own; the others none.
  const ClassTexts texts{"IfcBeam", "Beam"};
  const ProductKind kind{&texts, {}, {}};
  const std::size_t n = kRowsPerFlush + kRowsPerFlush / 2;
  std::vector<std::string> guids(n + 1);
  auto block = std::make_unique<GuidRecord[]>(n + 1);
  for (StepId id = 1; id <= n; ++id) {
    guids[id] = fmt::format("{:0>22}", id);
    if (id % 3 != 1) continue;
    block[id].attributes.ifc_id = 500000 + id;
    block[id].attributes.kind = &kind;
    context.by_guid.emplace(guids[id], &block[id]);
  }
  context.records.push_back(std::move(block));
  const std::atomic<const BundleContext*> published{&context};
  // 0: not prepared on a worker; 3: prepared with the context there.
  const float scales[] = {0.0f, quantity_scale(context), 1.0f, quantity_scale(context)};
  std::string written[4][2];
  for (int k = 0; k < 4; ++k) {
    const fs::path d = scratch("worker_" + std::to_string(k));
    auto sink = create_substrate_sink(d.string(), context, "m", kToken);
    ASSERT_TRUE(sink.has_value());
    mesh::MeshPassStats stats;
    for (StepId id = 1; id <= n; ++id) {
      mesh::Meshed meshed;
      meshed.mesh = id % 3 ? square_product(id) : bare_product(id);
      meshed.mesh.global_id = guids[id];
      mesh::MeshOutcome o = std::move(meshed);
      if (k == 0) {
        consume_bundle_mesh(std::move(o), *sink, stats);
      } else {
        prepare_on_worker(o, scales[k], k == 3 ? &published : nullptr);
        consume_prepared_mesh(std::move(o), *sink, stats, scales[k]);
      }
    }
    // The rows still buffered found their records, wherever they were looked up.
    std::size_t with_record = 0;
    for (const InstanceRow& r : sink->instance_rows) with_record += r.record != nullptr;
    EXPECT_GT(with_record, 0u) << k;
    ASSERT_TRUE(finish_substrate_sink(*sink).has_value());
    ASSERT_TRUE(publish_substrate_sink(*sink).has_value());
    written[k][0] = file_bytes(d / "instances.parquet");
    written[k][1] = file_bytes(d / "representations.parquet");
  }
  for (int k = 1; k < 4; ++k) {
    EXPECT_TRUE(written[k][0] == written[0][0]) << k;
    EXPECT_TRUE(written[k][1] == written[0][1]) << k;
  }
}

TEST(BundleSink, AFailedFlushBehindComesBackAndNothingIsPublished) {
  const fs::path d = scratch("fail_behind");
  BundleContext context;
  auto sink = create_substrate_sink(d.string(), context, "m");
  ASSERT_TRUE(sink.has_value());
  sink->flush_behind = true;
  ASSERT_TRUE(sink->writers->instances_writer->Close().ok());  // every batch is refused
  for (StepId id = 1; id <= kRowsPerFlush; ++id) push_product_rows(*sink, square_product(id));
  // The first batch fails on its own thread (the ones after it write nothing); the flush that
  // waits for it, once the batches in flight are at their limit, brings its error back.
  for (StepId id = kRowsPerFlush + 1; id <= instance_batches_in_flight() * kRowsPerFlush; ++id) {
    push_product_rows(*sink, square_product(id));
  }
  EXPECT_FALSE(sink->first_error.has_value());  // not waited for yet
  for (StepId id = instance_batches_in_flight() * kRowsPerFlush + 1;
       id <= (instance_batches_in_flight() + 1) * kRowsPerFlush; ++id) {
    push_product_rows(*sink, square_product(id));
  }
  ASSERT_TRUE(sink->first_error.has_value());
  EXPECT_EQ(sink->first_error->display().rfind("Parquet error: instance row-group flush failed: ", 0), 0u)
      << sink->first_error->display();
  auto done = finish_substrate_sink(*sink);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().display(), sink->first_error->display());
  EXPECT_EQ(files_in(d), 0u);
}

TEST(BundleSink, AFailureStillInFlightAtTheFinishIsTheError) {
  const fs::path d = scratch("fail_at_finish");
  BundleContext context;
  auto sink = create_substrate_sink(d.string(), context, "m");
  ASSERT_TRUE(sink.has_value());
  sink->flush_behind = true;
  ASSERT_TRUE(sink->writers->instances_writer->Close().ok());
  for (StepId id = 1; id <= kRowsPerFlush + 1; ++id) push_product_rows(*sink, square_product(id));
  EXPECT_FALSE(sink->first_error.has_value());  // not known yet
  auto done = finish_substrate_sink(*sink);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().display().rfind("Parquet error: instance row-group flush failed: ", 0), 0u)
      << done.error().display();
  EXPECT_EQ(files_in(d), 0u);
}

// The whole job on real models (its memory checked under the sanitizers in their builds).
TEST(BundleSink, RealModelsGiveOneRowPerProduct) {
  for (const char* name : {"duplex.ifc", "AC20-FZK-Haus.ifc", "mapped-shape-with-transformation.ifc"}) {
    const fs::path model = fs::path(BRENLOW_SHARED_DIR) / "testdata" / "ifc" / name;
    if (!fs::exists(model)) GTEST_SKIP() << "shared test data not present";
    auto opened = read_source(model.string());
    ASSERT_TRUE(opened.has_value());
    const fs::path d = scratch(std::string("real_") + name);
    const BundleContext context = build_bundle_context(opened->bytes());
    ASSERT_FALSE(context.truncation.has_value());
    auto sink = create_substrate_sink(d.string(), context, "m");
    ASSERT_TRUE(sink.has_value());
    mesh::MeshPassStats stats;
    run_bundle_pass(opened->bytes(), *sink, stats);
    EXPECT_EQ(sink->instances_written, stats.products_seen) << name;
    EXPECT_GT(sink->unique_reps_written, 0u) << name;
    ASSERT_TRUE(finish_substrate_sink(*sink).has_value()) << name;
    ASSERT_TRUE(publish_substrate_sink(*sink).has_value()) << name;
    EXPECT_EQ(files_in(d), 2u);
  }
}

}  // namespace
}  // namespace brenlow::bundle
