// The GLB writer's pure parts: quantisation, the rotation and scale of instance transforms, the
// grouping rules, the container's size limit and layout, JSON texts and materials.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "gltf/gltf.h"
#include "gltf/gltf_material.h"

namespace brenlow::mesh {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A coordinate maps to (p - min) / extent * 65535, rounded: 0.5 gives 32767.5 and so 32768. Values
// outside the range clamp to its ends, infinity included, NaN becomes 0, and an extent of 0 gives
// 0 instead of a division by zero.
TEST(GltfQuantise, Table) {
  struct Case {
    float p, min, extent;
    std::uint16_t q;
  } cases[] = {
      {0.0f, 0.0f, 1.0f, 0},        {1.0f, 0.0f, 1.0f, 65535},   {0.5f, 0.0f, 1.0f, 32768},  // half away
      {-1.0f, 0.0f, 1.0f, 0},       {2.0f, 0.0f, 1.0f, 65535},   {kNaN, 0.0f, 1.0f, 0},
      {kInf, 0.0f, 1.0f, 65535},    {3.0f, 3.0f, 0.0f, 0},       {5.0f, 3.0f, 0.0f, 0},  // flat axis
  };
  for (const Case& c : cases) EXPECT_EQ(quantise(c.p, c.min, c.extent), c.q) << c.p;
}

// Non-finite values are skipped one coordinate at a time, not by vertex: the third vertex has an
// infinite y, yet its x of 3 still counts, which makes the x extent 3 - (-1) = 4.
TEST(GltfQuantise, BoundsSkipNonFiniteAndFlatAxesKeepAnInvertibleStep) {
  const float v[] = {1, 5, 2, kNaN, 5, 2, 3, kInf, 2, -1, 5, 2};
  const Quantisation q = quantisation_of(v, 4);
  EXPECT_EQ(q.min[0], -1.0f);
  EXPECT_EQ(q.extent[0], 4.0f);
  EXPECT_EQ(q.step[0], 4.0f / 65535.0f);
  EXPECT_EQ(q.min[1], 5.0f);
  EXPECT_EQ(q.extent[1], 0.0f);
  EXPECT_EQ(q.step[1], 1.0f);  // flat: every value 0, and the node scale stays non-zero
  // With no vertices the bounds are plain zeros, not the infinities a running minimum and maximum
  // would start from.
  const Quantisation none = quantisation_of(v, 0);
  EXPECT_EQ(none.min[2], 0.0f);
  EXPECT_EQ(none.extent[2], 0.0f);
}

// Column-major 4 x 4 with the linear part given by rows.
Mat4f linear(std::array<std::array<float, 3>, 3> rows, std::array<float, 3> t = {0, 0, 0}) {
  // Starting from the identity keeps the bottom row 0, 0, 0, 1. The entry at row 0, column 2 lands
  // in m[8], and the translation in m[12] to m[14].
  Mat4f m = kIdentityF;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[4 * c + r] = rows[r][c];
    m[12 + r] = t[r];
  }
  return m;
}

// q applied to v as glTF defines it (the rotation of a node).
std::array<double, 3> rotate(const std::array<float, 4>& q, const std::array<double, 3>& v) {
  // The quaternion is stored as x, y, z, w and must have unit length, since the matrix below does
  // not normalise it.
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  const double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                          {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                          {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  std::array<double, 3> out{};
  for (int r = 0; r < 3; ++r) out[r] = R[r][0] * v[0] + R[r][1] * v[1] + R[r][2] * v[2];
  return out;
}

// R * S * v equals M * v for every decomposable M: rotations about each axis (all four branches
// of the quaternion extraction), mirrors, non-uniform scales, random rotations.
TEST(GltfRotationAndScale, ReproducesTheMatrix) {
  std::vector<Mat4f> ms = {
      kIdentityF,
      linear({{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}}),  // 180 deg about x
      linear({{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}),  // 180 deg about y
      linear({{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}),  // 180 deg about z
      linear({{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}}),   // 90 deg about z
      linear({{{-2, 0, 0}, {0, 3, 0}, {0, 0, 0.5f}}}),  // mirror with scale
      linear({{{0, 0, 1.5f}, {0, -1, 0}, {1, 0, 0}}}),  // mirror mixed with a turn
  };
  // The fixed seed repeats the same matrices on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::normal_distribution<double> n(0, 1);
  for (int k = 0; k < 50; ++k) {
    // Four independent normal values, scaled to unit length, give rotations spread evenly over all
    // directions.
    double q[4] = {n(rng), n(rng), n(rng), n(rng)};
    const double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const std::array<float, 4> u{float(q[0] / l), float(q[1] / l), float(q[2] / l), float(q[3] / l)};
    Mat4f m = kIdentityF;
    // For k = 1 the scales are 1.5, 1 and -2. Odd k makes z negative, so half of the random
    // matrices are mirrors.
    const std::array<double, 3> s{0.5 + k % 3, 1.0, k % 2 ? -2.0 : 2.0};
    for (int c = 0; c < 3; ++c) {
      // Column c of R * S is R applied to the c-th axis vector stretched by s[c].
      std::array<double, 3> e{0, 0, 0};
      e[c] = s[c];
      const auto col = rotate(u, e);
      for (int r = 0; r < 3; ++r) m[4 * c + r] = float(col[r]);
    }
    ms.push_back(m);
  }
  for (const Mat4f& m : ms) {
    auto rs = rotation_and_scale(m);
    ASSERT_TRUE(rs.has_value());
    const auto& [q, s] = *rs;
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-6);
    const double det = m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) +
                       m[8] * (m[1] * m[6] - m[5] * m[2]);
    // A mirror always comes back as a negative x scale, even where the input was mirrored along z;
    // the rotation makes up the difference. The returned scales can therefore differ from those
    // put in, and the test compares rebuilt columns instead.
    EXPECT_EQ(s[0] < 0, det < 0);
    for (int c = 0; c < 3; ++c) {
      std::array<double, 3> e{0, 0, 0};
      e[c] = s[c];
      const auto got = rotate(q, e);
      for (int r = 0; r < 3; ++r) EXPECT_NEAR(got[r], m[4 * c + r], 1e-5) << c << "," << r;
    }
  }
}

// In the first matrix the x and y columns have a dot product of 0.5, which no rotation times axis
// scales can give. The second has a zero column, which leaves no direction to recover, and the
// third holds a NaN.
TEST(GltfRotationAndScale, RefusesShearAndDegenerateMatrices) {
  EXPECT_FALSE(rotation_and_scale(linear({{{1, 0.5f, 0}, {0, 1, 0}, {0, 0, 1}}})));
  EXPECT_FALSE(rotation_and_scale(linear({{{1, 0, 0}, {0, 0, 0}, {0, 0, 1}}})));
  EXPECT_FALSE(rotation_and_scale(linear({{{kNaN, 0, 0}, {0, 1, 0}, {0, 0, 1}}})));
}

// The node transform puts template vertex (min + step * q) where W * T puts it, in shifted metres.
TEST(GltfInstanceTransform, LandsTheTemplateWhereTheMemberIs) {
  ItemInstance inst;
  inst.vertices = {0, 0, 0, 1, 2, 3, -1, 0.5f, 2};
  inst.transform = linear({{{0, 0, 2}, {0, -1, 0}, {1, 0, 0}}});  // mirrored, scaled
  const Mat4f world = linear({{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}}, {1000, 2000, 30});
  // The origin differs on purpose from the matrix translation of 1000, 2000, 30. Code that took
  // the translation from the matrix would miss by 3 mm in x, far beyond the tolerance.
  inst.origin = {1003.0, 2001.0, 31.0};
  const Quantisation q = quantisation_of(inst.vertices.data(), 3);
  const double unit = 0.001;  // millimetres
  const std::array<double, 3> shift_m{1.0, 2.0, 0.0};
  auto xf = instance_transform(world, inst, q, unit, float(unit), shift_m);
  ASSERT_TRUE(xf.has_value());
  const Mat4f m = mat4_mul_f32(world, inst.transform);
  for (int i = 0; i < 3; ++i) {
    std::array<double, 3> qi, local;
    for (int k = 0; k < 3; ++k) {
      qi[k] = quantise(inst.vertices[3 * i + k], q.min[k], q.extent[k]);
      // The expected position starts from the decoded vertex, not the original one, so the
      // quantisation error is on both sides and a tolerance of 1e-6 m can hold.
      local[k] = q.min[k] + q.step[k] * qi[k];
    }
    std::array<double, 3> scaled;
    // The node scale multiplies the raw integers from 0 to 65535, so it has to contain the
    // quantisation step and the unit as well as the scale of the matrix.
    for (int k = 0; k < 3; ++k) scaled[k] = qi[k] * xf->scale[k];
    const auto rotated = rotate(xf->rotation, scaled);
    for (int r = 0; r < 3; ++r) {
      const double want = unit * (inst.origin[r] + m[r] * local[0] + m[4 + r] * local[1] + m[8 + r] * local[2]) - shift_m[r];
      EXPECT_NEAR(xf->translation[r] + rotated[r], want, 1e-6) << i << "," << r;
    }
  }
}

// Builds a product of one triangle with one item and one matching segment. The vertices are copied
// into the mesh before they are moved into the item, and that order must stay.
ProductMesh single_item(StepId item, std::vector<float> v = {0, 0, 0, 1, 0, 0, 0, 1, 0}) {
  ProductMesh m;
  m.global_id = "g" + std::to_string(item);
  m.entity = "IfcWall";
  m.vertices = v;
  m.indices = {0, 1, 2};
  ItemInstance i;
  i.item_id = item;
  i.vertices = std::move(v);
  i.indices = {0, 1, 2};
  i.index_count = 3;
  m.item_instances.push_back(i);
  m.segments.push_back({"extrusion", 0, 3});
  return m;
}

// Only meshes 2 and 4 share. Meshes 0 and 1 are equal but have item id 0, which does not count as
// a real item; 3 and 5 have the same id but different vertices; 6 differs in colour; 7 has two
// items. Each mesh ends up either in a group or in baked.
TEST(GltfGrouping, SharesOnlyRealItemsWithTheSameGeometryAndColour) {
  std::vector<ProductMesh> meshes = {single_item(0), single_item(0), single_item(7), single_item(9),
                                     single_item(7), single_item(9, {0, 0, 0, 2, 0, 0, 0, 2, 0}), single_item(7),
                                     single_item(5)};
  meshes[6].colour = Rgba{1, 0, 0, 1};  // same item, another colour
  meshes[7].item_instances.push_back(meshes[7].item_instances.front());  // two items
  const GltfLayout l = group_gltf_meshes(meshes, true);
  ASSERT_EQ(l.groups.size(), 1u);
  EXPECT_EQ(l.groups[0].item_id, 7u);
  EXPECT_EQ(l.groups[0].members, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(l.baked, (std::vector<std::uint32_t>{0, 1, 3, 5, 6, 7}));
  // With false, sharing is off and every mesh is baked.
  const GltfLayout cut = group_gltf_meshes(meshes, false);
  EXPECT_TRUE(cut.groups.empty());
  EXPECT_EQ(cut.baked.size(), meshes.size());
}

// With 65535 vertices the highest index is 65534 and 16 bits are enough; one vertex more needs
// index 65535 and so 32 bits. Seven indices make two triangles, and the last index is dropped.
TEST(GltfBinary, IndexWidthAndAlignment) {
  for (std::size_t nv : {std::size_t{65535}, std::size_t{65536}}) {
    ProductMesh m;
    m.vertices.assign(3 * nv, 0.0f);
    for (std::size_t i = 0; i < nv; ++i) m.vertices[3 * i] = float(i);
    m.indices = {0, static_cast<std::uint32_t>(nv - 1), 1, 2, 3, 4, 5};  // a partial triangle is dropped
    std::vector<ProductMesh> ms;
    ms.push_back(std::move(m));
    const GltfLayout l = group_gltf_meshes(ms, true);
    const GltfBinary b = build_gltf_binary(ms, l, 1.0, 1.0f, {0, 0, 0});
    ASSERT_EQ(b.baked.size(), 1u);
    const GltfMeshEntry& e = b.baked[0];
    // 65535 would be the primitive-restart value of 16-bit indices.
    EXPECT_EQ(e.index_component_type, nv <= 65535 ? kComponentU16 : kComponentU32);
    // Three 16-bit coordinates take 6 bytes, padded to 8 because glTF wants vertex attributes
    // aligned to 4.
    EXPECT_EQ(e.positions.byte_length, nv * 8);
    EXPECT_EQ(e.indices.byte_offset % 4, 0u);
    EXPECT_EQ(e.indices.byte_length, 6 * (nv <= 65535 ? 2u : 4u));
    EXPECT_EQ(b.bytes.size() % 4, 0u);
    // The size worked out beforehand must equal what is built, since the file size limit can be
    // tested on it before any buffer exists.
    EXPECT_EQ(b.bytes.size(), gltf_binary_size(ms, l));
    EXPECT_EQ(e.quantised_max[0], 65535u);
    EXPECT_EQ(e.quantised_max[1], 0u);
  }
}

TEST(GltfContainer, RefusesFilesOf4GiBOrMore) {
  // The file header takes 12 bytes and each chunk header 8, and chunk contents are padded to a
  // multiple of 4, so 5 bytes of JSON count as 8.
  EXPECT_EQ(glb_file_size(5, 0).value(), 12u + 8 + 8);
  EXPECT_EQ(glb_file_size(8, 6).value(), 12u + 8 + 8 + 8 + 8);
  const std::uint64_t json = 1000;
  const std::uint64_t fits = kMaxGlbBytes - 36 - json;  // a 4-byte multiple: 4294966259 is not
  EXPECT_TRUE(glb_file_size(json, fits & ~std::uint64_t{3}).has_value());
  EXPECT_FALSE(glb_file_size(json, kMaxGlbBytes - 30).has_value());
  // Cut to 32 bits, the sizes 1 << 32 and 1 << 33 would both be 0 and pass as tiny files, so the
  // sum has to be made in 64 bits.
  EXPECT_FALSE(glb_file_size(0, std::uint64_t{1} << 32).has_value());
  EXPECT_FALSE(glb_file_size(std::uint64_t{1} << 33, 4).has_value());
  EXPECT_NE(glb_file_size(0, std::uint64_t{5} << 30).error().find("4 GiB"), std::string::npos);
}

// Copying with memcpy avoids a misaligned read. The value is in host byte order, which matches the
// little-endian GLB fields on a little-endian host.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// The 7 bytes of JSON are padded with a space to 8 and the 10 binary bytes count as 12, for a
// total of 48. The head ends after the binary chunk's header; the binary bytes are not part of it.
TEST(GltfContainer, HeaderAndChunkLayout) {
  const std::string h = glb_head("{\"a\":1}", 10);
  EXPECT_EQ(h.substr(0, 4), "glTF");
  EXPECT_EQ(u32_at(h, 4), 2u);
  EXPECT_EQ(u32_at(h, 8), 12u + 8 + 8 + 8 + 12);
  EXPECT_EQ(u32_at(h, 12), 8u);
  EXPECT_EQ(h.substr(16, 4), "JSON");
  EXPECT_EQ(h.substr(20, 8), "{\"a\":1} ");
  EXPECT_EQ(u32_at(h, 28), 12u);
  // The explicit length keeps the trailing zero byte, which a plain C string conversion would
  // drop.
  EXPECT_EQ(h.substr(32, 4), std::string("BIN\0", 4));
  EXPECT_EQ(glb_head("{}  ", 0).size(), 24u);  // no binary chunk for an empty buffer
}

// Floats print as the shortest text that reads back to the same float, without an exponent. NaN
// and infinity become 0, as JSON has no text for them. In strings, control characters are escaped,
// while the slash, DEL and UTF-8 bytes pass unchanged.
TEST(GltfJson, NumberAndStringTexts) {
  struct F {
    float v;
    const char* text;
  } floats[] = {{1.0f, "1"}, {0.85f, "0.85"}, {1e-7f, "0.0000001"}, {-0.0f, "-0"}, {kNaN, "0"}, {-kInf, "0"},
                {250000.0f, "250000"}, {-0.70710677f, "-0.70710677"}};
  for (const F& f : floats) {
    std::string s;
    push_json_f32(s, f.v);
    EXPECT_EQ(s, f.text);
  }
  std::string d;
  push_json_f64(d, 0.1);
  EXPECT_EQ(d, "0.1");
  std::string s;
  push_json_string(s, std::string("a\"b\\c\nd\re\tf\x1f/\x7f\xc3\xa9", 16));
  EXPECT_EQ(s, std::string("\"a\\\"b\\\\c\\nd\\re\\tf\\u001f/\x7f\xc3\xa9\""));
}

// Class names match in any letter case, with or without the Ifc prefix, and the StandardCase
// suffix falls back to the base class. Other names get grey.
TEST(GltfMaterials, ClassColoursAndSharedNames) {
  const Rgba wall{0.88f, 0.85f, 0.78f, 1.0f}, grey{0.75f, 0.75f, 0.75f, 1.0f};
  for (const char* n : {"IFCWALLSTANDARDCASE", "IfcWallStandardCase", "wallstandardcase", "IfcWall"}) {
    EXPECT_EQ(class_colour(n), wall) << n;
  }
  for (const char* n : {"IFCWALLELEMENTEDCASE", "Wa", "", "Ifc"}) EXPECT_EQ(class_colour(n), grey) << n;
  EXPECT_EQ(class_colour("IFCOPENINGELEMENT").a, 0.22f);

  SharedMaterials m;
  EXPECT_EQ(material_for_colour(wall, m), 0u);
  EXPECT_EQ(m.list[0].name, "#e0d9c7");
  // Colours are compared after rounding, so tiny differences reuse a material instead of adding
  // one.
  EXPECT_EQ(material_for_colour(Rgba{0.88f, 0.85f, 0.780001f, 1.0f}, m), 0u);  // same key
  // An alpha of 0.9996 rounds to 255, so the name has no alpha part; 0.5 below rounds to 128 and
  // adds 80.
  EXPECT_EQ(material_for_colour(Rgba{1, 1, 1, 0.9996f}, m), 1u);
  EXPECT_EQ(m.list[1].name, "#ffffff");
  EXPECT_EQ(material_for_colour(Rgba{0, 0, 0, 0.5f}, m), 2u);
  EXPECT_EQ(m.list[2].name, "#00000080");
  EXPECT_EQ(material_for_colour(Rgba{1.5f, -1, kNaN, 1}, m), 3u);
  EXPECT_EQ(m.list[3].name, "#ff0000");
  EXPECT_EQ(m.list[3].colour.r, 1.5f);  // kept unclamped
}

TEST(GltfMaterials, PrimitivesPerSegmentOrWhole) {
  ProductMesh m = single_item(3);
  m.global_id = "G";
  // The new indices go up to 3, so a fourth vertex is needed.
  m.vertices.resize(12, 0.0f);
  m.indices = {0, 1, 2, 1, 2, 3, 0, 2, 3};
  m.item_instances.resize(3, m.item_instances[0]);
  m.item_instances[1].colour = Rgba{1, 0, 0, 1};
  // Segments pair with items by position. The red item belongs to the empty segment b, so red does
  // not appear among the materials.
  m.segments = {{"a", 0, 3}, {"b", 3, 0}, {"c", 3, 6}};
  std::vector<ProductMesh> ms = {m};
  MaterialPlan p = plan_materials(ms, {0}, {false}, {}, true);
  ASSERT_EQ(p.primitives[0].size(), 2u);  // the empty segment gets neither primitive nor material
  // Segment c starts at index 3, and with 2 bytes per index that is byte 6.
  EXPECT_EQ(p.primitives[0][1].index_byte_offset, 6u);
  EXPECT_EQ(p.materials.size(), 2u);
  EXPECT_EQ(p.materials[1].name, "G#1");
  // Two items cannot be paired with three segments, so all 9 indices become one primitive. Item 0
  // has no colour, which makes item 1's red the first one found.
  ms[0].item_instances.pop_back();  // counts differ: one whole primitive, first coloured item
  p = plan_materials(ms, {0}, {true}, {}, false);
  ASSERT_EQ(p.primitives[0].size(), 1u);
  EXPECT_EQ(p.primitives[0][0].index_count, 9u);
  EXPECT_EQ(p.materials[0].name, "#ff0000");
}

}  // namespace
}  // namespace brenlow::mesh
