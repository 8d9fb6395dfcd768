// Each third-party library the core builds on: found, linked, and doing the job we rely on it for.

#include <gtest/gtest.h>

#include <absl/container/flat_hash_map.h>
#include <expat.h>
#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/math/bv/OBBRSS.h>
#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/distance.h>
#include <fmt/core.h>
#include <manifold/manifold.h>
#include <nlohmann/json.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(deps, ManifoldSubtractsOverlappingCubes) {
  using manifold::Manifold;
  // [0,2]^3 minus [1.5,2.5]^3: the overlap is the corner [1.5,2]^3, 0.125 in volume.
  const Manifold big = Manifold::Cube({2.0, 2.0, 2.0});
  // Manifold's Cube starts with a corner at the origin unless centring is asked for. Centred, the
  // big cube would span [-1,1] and the small one [1,2] on each axis, so they would meet in a
  // single point and nothing would be cut away.
  const Manifold small = Manifold::Cube({1.0, 1.0, 1.0}).Translate({1.5, 1.5, 1.5});
  const Manifold notched = big - small;

  ASSERT_EQ(notched.Status(), Manifold::Error::NoError);
  EXPECT_NEAR(notched.Volume(), 8.0 - 0.125, 1e-9);
  // The cut takes a 0.5 by 0.5 square from three outer faces (0.75 in all) and adds three inner
  // walls of the same size, so 6 * 4 = 24 still holds.
  EXPECT_NEAR(notched.SurfaceArea(), 24.0, 1e-9);  // the notch moves faces, adds no area
  // A notch at a corner opens no tunnel through the solid, so the genus stays that of a plain
  // cube.
  EXPECT_EQ(notched.Genus(), 0);

  // The output mesh is itself a valid closed manifold: rebuilding from it reports no error.
  const Manifold rebuilt(notched.GetMeshGL());
  EXPECT_EQ(rebuilt.Status(), Manifold::Error::NoError);
  // MeshGL carries single-precision positions. The corner coordinates here, 0, 1.5 and 2, are
  // exact in a float, which is why so tight a tolerance still holds after the round trip.
  EXPECT_NEAR(rebuilt.Volume(), 7.875, 1e-9);
}

// Builds the surface of [0,1]^3 as a bounding-volume tree: eight shared corners and two triangles
// per face, wound counter-clockwise seen from outside.
std::shared_ptr<fcl::BVHModel<fcl::OBBRSS<double>>> unit_box_model() {
  using V = fcl::Vector3<double>;
  const std::vector<V> v = {V(0, 0, 0), V(1, 0, 0), V(1, 1, 0), V(0, 1, 0),
                            V(0, 0, 1), V(1, 0, 1), V(1, 1, 1), V(0, 1, 1)};
  const std::vector<fcl::Triangle> t = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7},
                                        {0, 1, 5}, {0, 5, 4}, {1, 2, 6}, {1, 6, 5},
                                        {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
  auto model = std::make_shared<fcl::BVHModel<fcl::OBBRSS<double>>>();
  // The calls must come in this order: triangles are accepted only between begin and end, and
  // endModel builds the tree that the queries walk.
  model->beginModel();
  model->addSubModel(v, t);
  model->endModel();
  return model;
}

TEST(deps, FclMeshCollisionAndDistance) {
  // One model per mesh, built once; the second box is placed by its transform.
  const auto a = unit_box_model();
  const auto b = unit_box_model();
  const fcl::Transform3d at = fcl::Transform3d::Identity();

  struct Case {
    fcl::Vector3d offset;
    bool collides;
    double distance;  // checked when apart
  };
  // The gaps follow from the unit size: 1.5 - 1 = 0.5 in the face case, and 1.3 - 1 = 0.3 with 1.4
  // - 1 = 0.4 in the edge case. No offset moves the box in z, so z adds nothing to the distance.
  const Case cases[] = {
      {{0.5, 0.25, 0.0}, true, 0.0},
      {{1.5, 0.0, 0.0}, false, 0.5},  // face to face
      {{1.3, 1.4, 0.0}, false, 0.5},  // edge to edge across the diagonal: hypot(0.3, 0.4)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset.transpose());
    fcl::Transform3d bt = fcl::Transform3d::Identity();
    bt.translation() = c.offset;

    fcl::CollisionRequestd creq;
    fcl::CollisionResultd cres;
    fcl::collide(a.get(), at, b.get(), bt, creq, cres);
    EXPECT_EQ(cres.isCollision(), c.collides);

    // Overlapping meshes have no separation to measure, so the distance query runs for the two
    // apart cases only.
    if (!c.collides) {
      fcl::DistanceRequestd dreq;
      dreq.enable_nearest_points = true;
      fcl::DistanceResultd dres;
      fcl::distance(a.get(), at, b.get(), bt, dreq, dres);
      EXPECT_NEAR(dres.min_distance, c.distance, 1e-9);
      // Many pairs of points are equally near on parallel faces or edges, so only their separation
      // is checked. It also shows that both points share one frame: in each box's own frame the
      // face case would give 1 instead of 0.5.
      EXPECT_NEAR((dres.nearest_points[1] - dres.nearest_points[0]).norm(), c.distance, 1e-9);
    }
  }
}

TEST(deps, IcuRegexWholeInputMatchAndTimeLimit) {
  struct Case {
    const char* pattern;
    const char* input;  // UTF-8
    bool matches;
  };
  const Case cases[] = {
      {"[[A-Z]--[AEIOU]]+", "BCDF", true},
      {"[[A-Z]--[AEIOU]]+", "BCAD", false},  // a vowel is subtracted from the class
      {"[[A-Z]--[AEIOU]]+", "bcd", false},
      {"[[A-Z]--[AEIOU]]+", "BCD\n", false},  // whole input: no final line feed allowance
      {"\\p{Lu}\\w*", "\xC3\x84rger", true},  // Ärger
      {"\\p{Lu}\\w*", "\xC3\xA4rger", false},  // ärger
      {"[\\p{Lu}--[A-Z]]", "\xC3\x89", true},  // É: uppercase, outside A-Z
      {"[\\p{Lu}--[A-Z]]", "E", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " on " << c.input);
    UErrorCode status = U_ZERO_ERROR;
    UParseError perr;
    std::unique_ptr<icu::RegexPattern> p(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(c.pattern), 0, perr, status));
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    std::unique_ptr<icu::RegexMatcher> m(
        p->matcher(icu::UnicodeString::fromUTF8(c.input), status));
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(m->matches(status), c.matches);
    // A failed match call returns false as well, so without this check the cases that expect false
    // would pass on an engine error.
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  }

  // Exponential backtracking stops at the time limit with an error instead of hanging the call.
  UErrorCode status = U_ZERO_ERROR;
  UParseError perr;
  // The nested quantifiers let a run of 64 letters be split into groups in 2^63 ways, and the
  // closing b makes every split fail at the end anchor.
  std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile("(a+)+$", 0, perr, status));
  ASSERT_TRUE(U_SUCCESS(status));
  const icu::UnicodeString hostile = icu::UnicodeString::fromUTF8(std::string(64, 'a') + "b");
  std::unique_ptr<icu::RegexMatcher> m(p->matcher(hostile, status));
  // ICU counts this limit in engine steps that only roughly track milliseconds, so 20 is not an
  // exact wall-clock bound.
  m->setTimeLimit(20, status);
  ASSERT_TRUE(U_SUCCESS(status));
  // Running out of time and not matching both return false; the status is what tells them apart.
  EXPECT_FALSE(m->matches(status));
  EXPECT_EQ(status, U_REGEX_TIME_OUT) << u_errorName(status);
}

// State handed to the Expat callback through the user-data pointer. It holds the parser too,
// because the callback needs it to ask for the current byte position; spec_offset stays -1 if the
// element is never met.
struct ExpatSeen {
  XML_Parser parser = nullptr;
  std::vector<std::string> names;  // "uri|local" as Expat reports them
  long spec_offset = -1;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto* seen = static_cast<ExpatSeen*>(data);
  seen->names.emplace_back(name);
  // The separator in the suffix pins the whole local name, and the plural "specifications" does
  // not end this way, so only the inner element records an offset.
  if (std::string_view(name).ends_with("|specification"))
    seen->spec_offset = static_cast<long>(XML_GetCurrentByteIndex(seen->parser));
}

TEST(deps, ExpatNamespacesAndByteOffsets) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ids xmlns=\"http://standards.buildingsmart.org/IDS\""
      " xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
      "  <info><title>\xC3\x9C</title></info>\n"
      "  <specifications>\n"
      "    <specification name=\"walls\"><xs:restriction base=\"xs:string\"/></specification>\n"
      "  </specifications>\n"
      "</ids>\n";
  ExpatSeen seen;
  // The namespace-aware parser joins URI and local name with this character, so the prefix used in
  // the document does not show in the reported names.
  seen.parser = XML_ParserCreateNS(nullptr, '|');
  ASSERT_NE(seen.parser, nullptr);
  XML_SetUserData(seen.parser, &seen);
  XML_SetStartElementHandler(seen.parser, on_start);
  // The final argument marks this buffer as the last one, so an element left open would be
  // reported as an error rather than awaited.
  const XML_Status st = XML_Parse(seen.parser, doc.data(), static_cast<int>(doc.size()), 1);
  EXPECT_EQ(st, XML_STATUS_OK) << XML_ErrorString(XML_GetErrorCode(seen.parser));
  XML_ParserFree(seen.parser);

  const std::string ids = "http://standards.buildingsmart.org/IDS|";
  // Names come in the order of the start tags; the xmlns declarations and the attributes add no
  // entries.
  const std::vector<std::string> expected = {
      ids + "ids",           ids + "info",          ids + "title",
      ids + "specifications", ids + "specification",
      "http://www.w3.org/2001/XMLSchema|restriction"};
  EXPECT_EQ(seen.names, expected);
  // Offsets count bytes (the two-byte character before it included), pointing at the '<'.
  EXPECT_EQ(seen.spec_offset, static_cast<long>(doc.find("<specification ")));
}

TEST(deps, ZlibRawDeflateRoundTrip) {
  std::string input;
  while (input.size() < 200'000) input += "#12=IFCCARTESIANPOINT((0.,0.,0.));\n";
  // The standard fixes the output of mt19937 for a given seed, so the random half has the same
  // bytes on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 200'000; ++i) input.push_back(static_cast<char>(rng() & 0xFF));

  // Value-initialising clears the allocator fields, which makes zlib use its default allocation
  // functions.
  z_stream d{};
  // Negative window bits select raw DEFLATE with no header or checksum; 15 is the 32 KB window.
  ASSERT_EQ(deflateInit2(&d, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is asked for after initialisation, as it depends on the chosen settings. It leaves
  // room for the single Z_FINISH call below to end the stream; the string is then cut to
  // total_out.
  std::string packed(deflateBound(&d, input.size()), '\0');
  d.next_in = reinterpret_cast<Bytef*>(input.data());
  d.avail_in = static_cast<uInt>(input.size());
  d.next_out = reinterpret_cast<Bytef*>(packed.data());
  d.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
  packed.resize(d.total_out);
  deflateEnd(&d);
  // The text half compresses to almost nothing; the random half cannot shrink.
  EXPECT_LT(packed.size(), input.size() * 6 / 10);

  // Unpacks the whole stream in one call and hands back zlib's result, so the same bytes can be
  // tried with different header expectations.
  const auto inflate_all = [&](int window_bits, std::string& out) {
    z_stream s{};
    if (inflateInit2(&s, window_bits) != Z_OK) return Z_ERRNO;
    // The spare 16 bytes let a result longer than the input show up in the comparison instead of
    // being cut off at the right length.
    out.assign(input.size() + 16, '\0');
    s.next_in = reinterpret_cast<Bytef*>(packed.data());
    s.avail_in = static_cast<uInt>(packed.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&s, Z_FINISH);
    out.resize(s.total_out);
    inflateEnd(&s);
    return rc;
  };
  std::string out;
  ASSERT_EQ(inflate_all(-15, out), Z_STREAM_END);
  EXPECT_TRUE(out == input);
  // No zlib header was written: the stream is raw DEFLATE as ZIP entries carry it.
  EXPECT_NE(inflate_all(15, out), Z_STREAM_END);
}

TEST(deps, TbbReduceJsonFmtAbseil) {
  constexpr std::uint64_t n = 10'000'000;
  // The range body must add to the accumulator it is given, since one accumulator may be carried
  // through several subranges. Integer addition gives the same sum however the range is split.
  const std::uint64_t sum = tbb::parallel_reduce(
      tbb::blocked_range<std::uint64_t>(0, n), std::uint64_t{0},
      [](const tbb::blocked_range<std::uint64_t>& r, std::uint64_t acc) {
        for (std::uint64_t i = r.begin(); i != r.end(); ++i) acc += i;
        return acc;
      },
      [](std::uint64_t x, std::uint64_t y) { return x + y; });
  // The sum, 49,999,995,000,000, does not fit in 32 bits, so a narrowed accumulator would be
  // caught.
  EXPECT_EQ(sum, n * (n - 1) / 2);

  const auto j = nlohmann::json::parse(R"({"name":"Wall","dims":[0.25,3]})");
  EXPECT_EQ(fmt::format("{} {}x{}", j["name"].get<std::string>(), j["dims"][0].get<double>(),
                        j["dims"][1].get<int>()),
            "Wall 0.25x3");
  // The default JSON object keeps its keys sorted, so "dims" comes out before "name" although it
  // was parsed after it.
  EXPECT_EQ(j.dump(), R"({"dims":[0.25,3],"name":"Wall"})");

  absl::flat_hash_map<std::uint64_t, int> ids;
  for (std::uint64_t i = 0; i < 1000; ++i) ids[i * 7919] = static_cast<int>(i);
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(ids.at(999 * 7919), 999);
}

}  // namespace
