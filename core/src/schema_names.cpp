/*
 * Answers questions about entity keywords from static arrays whose rows come from generated
 * includes or stand in this source. The build stops if one of those arrays breaks the shape
 * checked below. Most public functions look the keyword up in a hash table filled from an array on
 * first use, and turn a miss into nullopt or false. canonical_spelling goes further and works out
 * a spelling for a keyword its table lacks, while rel_descriptor scans its short array directly.
 */
#include "schema_names.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>

#include "lexer.h"
#include "util/hashing.h"

namespace brenlow {
namespace {

// The key must be the spelling in upper case, byte for byte; key_is_upper_spelling holds every row
// to that at build time.
struct NamePair {
  std::string_view key;
  std::string_view spelling;
};

struct TagPair {
  std::string_view key;
  std::uint64_t position;
};

constexpr NamePair kCanonicalNames[] = {
#include "generated/entity_names.inc"
};

constexpr TagPair kTagIndex[] = {
#include "generated/tag_index.inc"
};

struct PredefinedRow {
  std::string_view key;
  std::array<std::int16_t, 3> position;  // by SchemaVersion; -1 where the schema has none
};

constexpr PredefinedRow kPredefinedTypeIndex[] = {
#include "generated/predefined_type_index.inc"
};

constexpr std::string_view kRootedEntities[] = {
#include "generated/rooted_entities.inc"
};

// Keywords the index scan classifies besides the products, in insertion order.
constexpr std::pair<std::string_view, IndexKind> kNamedKinds[] = {
    {"IFCBUILDINGSTOREY", IndexKind::Storey},
    {"IFCSITE", IndexKind::Site},
    {"IFCBUILDING", IndexKind::Building},
    {"IFCPROJECT", IndexKind::Project},
    {"IFCSPACE", IndexKind::Space},
    {"IFCAPPLICATION", IndexKind::Application},
    {"IFCRELCONTAINEDINSPATIALSTRUCTURE", IndexKind::SpatialContainment},
    {"IFCSIUNIT", IndexKind::Unit},
    {"IFCCONVERSIONBASEDUNIT", IndexKind::Unit},
    {"IFCCONVERSIONBASEDUNITWITHOFFSET", IndexKind::Unit},
    {"IFCDERIVEDUNIT", IndexKind::Unit},
    {"IFCDERIVEDUNITELEMENT", IndexKind::Unit},
    {"IFCMONETARYUNIT", IndexKind::Unit},
    {"IFCCONTEXTDEPENDENTUNIT", IndexKind::Unit},
    {"IFCMEASUREWITHUNIT", IndexKind::Unit},
    {"IFCUNITASSIGNMENT", IndexKind::Unit},
    {"IFCDIMENSIONALEXPONENTS", IndexKind::Unit},
    {"IFCRELAGGREGATES", IndexKind::Aggregation},
    {"IFCRELVOIDSELEMENT", IndexKind::Voids},
    {"IFCRELDEFINESBYTYPE", IndexKind::DefinesByType},
    {"IFCRELNESTS", IndexKind::Nests},
    {"IFCRELASSIGNSTOGROUP", IndexKind::GroupAssignment},
    {"IFCRELASSIGNSTOGROUPBYFACTOR", IndexKind::GroupAssignment},
    {"IFCRELFILLSELEMENT", IndexKind::Fills},
    {"IFCPRODUCTDEFINITIONSHAPE", IndexKind::Representation},
    {"IFCPRODUCTREPRESENTATION", IndexKind::Representation},
    {"IFCSHAPEREPRESENTATION", IndexKind::Representation},
    {"IFCMAPPEDITEM", IndexKind::Representation},
    {"IFCREPRESENTATIONMAP", IndexKind::Representation},
};

// Compile-time checks of the tables' shape, so a regenerated table that drifts fails the build.
template <class T, std::size_t N, class Key>
constexpr bool strictly_sorted(const T (&rows)[N], Key key) {
  for (std::size_t i = 1; i < N; ++i) {
    // Equal neighbours fail as well as descending ones, so a duplicate key stops the build.
    // Otherwise the hash table built from the rows would quietly keep just one of the two.
    if (!(key(rows[i - 1]) < key(rows[i]))) return false;
  }
  return true;
}

// Folds the spelling to upper case and compares: for IFCWALL and IfcWall, 'f' becomes 'F' and all
// seven bytes match. The length test comes first so that row.key[i] stays in range.
constexpr bool key_is_upper_spelling(const NamePair& row) {
  if (row.key.size() != row.spelling.size()) return false;
  for (std::size_t i = 0; i < row.key.size(); ++i) {
    char c = row.spelling[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != row.key[i]) return false;
  }
  return true;
}

// These counts are fixed on purpose: adding or dropping a row means changing the number here too.
static_assert(std::size(kCanonicalNames) == 1006);
static_assert(std::size(kTagIndex) == 166);
static_assert(std::size(kNamedKinds) == 29);  // IFCPRODUCTREPRESENTATION included (IFC2X3 products may use it)
static_assert(strictly_sorted(kPredefinedTypeIndex, [](const PredefinedRow& r) { return r.key; }));
static_assert(strictly_sorted(kCanonicalNames, [](const NamePair& r) { return r.key; }));
static_assert(strictly_sorted(kTagIndex, [](const TagPair& r) { return r.key; }));
static_assert(std::ranges::all_of(kCanonicalNames, key_is_upper_spelling));
// Looks for the first neighbours where the left is greater than or equal to the right; finding
// none proves the list ascending without duplicates.
static_assert(std::ranges::adjacent_find(PRODUCT_TYPES, std::ranges::greater_equal{}) ==
              PRODUCT_TYPES.end());
static_assert(std::ranges::adjacent_find(kRootedEntities, std::ranges::greater_equal{}) ==
              std::end(kRootedEntities));

// The lazily built tables. Each is built on first use behind the function-local static's
// once-only guard and deliberately never freed, so worker threads still running at exit can
// keep reading it. Keys and values borrow the static texts above.

const HashMap<std::string_view, IndexKind>& index_kinds() {
  static const auto* table = [] {
    auto* m = new HashMap<std::string_view, IndexKind>();
    // At most 206 + 29 = 235 keys go in, so the reserved room is never outgrown.
    m->reserve(448);
    // Products go in first, and emplace leaves an existing key alone, so a keyword in both lists
    // would stay a Product.
    for (std::string_view key : PRODUCT_TYPES) m->emplace(key, IndexKind::Product);
    for (const auto& [key, kind] : kNamedKinds) m->emplace(key, kind);
    return m;
  }();
  return *table;
}

const HashSet<std::string_view>& product_type_set() {
  static const auto* table = [] {
    auto* s = new HashSet<std::string_view>();
    s->reserve(224);
    for (std::string_view key : PRODUCT_TYPES) s->insert(key);
    // A space therefore passes is_product_type although index_kind reports it as Space, not
    // Product.
    s->insert("IFCSPACE");
    return s;
  }();
  return *table;
}

const HashSet<std::string_view>& rooted_entity_set() {
  static const auto* table = [] {
    auto* s = new HashSet<std::string_view>();
    s->reserve(std::size(kRootedEntities));
    for (std::string_view key : kRootedEntities) s->insert(key);
    return s;
  }();
  return *table;
}

const HashMap<std::string_view, std::string_view>& canonical_names() {
  static const auto* table = [] {
    auto* m = new HashMap<std::string_view, std::string_view>();
    m->reserve(std::size(kCanonicalNames));
    for (const auto& row : kCanonicalNames) m->emplace(row.key, row.spelling);
    return m;
  }();
  return *table;
}

const HashMap<std::string_view, std::uint64_t>& tag_positions() {
  static const auto* table = [] {
    auto* m = new HashMap<std::string_view, std::uint64_t>();
    m->reserve(std::size(kTagIndex));
    for (const auto& row : kTagIndex) m->emplace(row.key, row.position);
    return m;
  }();
  return *table;
}

const HashMap<std::string_view, std::array<std::int16_t, 3>>& predefined_positions() {
  static const auto* table = [] {
    auto* m = new HashMap<std::string_view, std::array<std::int16_t, 3>>();
    m->reserve(std::size(kPredefinedTypeIndex));
    for (const auto& row : kPredefinedTypeIndex) m->emplace(row.key, row.position);
    return m;
  }();
  return *table;
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  // Read as unsigned bytes, since plain char may be signed and the comparisons with 0x80 and above
  // would then fail.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only begin an overlong form of an ASCII character;
    // like a stray continuation byte, they end in the final else.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // E0 followed by 80 to 9F would encode a value below U+0800, which fits in two bytes.
      if (b == 0xE0) lo = 0xA0;
      // ED A0 would begin the surrogates at U+D800.
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      // F0 followed by 80 to 8F would encode a value below U+10000, which fits in three bytes.
      if (b == 0xF0) lo = 0x90;
      // F4 90 would begin at U+110000, past the last code point.
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before p[1] is read: a sequence cut off by the end of the text is invalid.
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

// Appends byte `b` read as the Latin-1 character of the same code, in UTF-8.
void append_latin1(std::string& out, unsigned char b) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    // The top two bits go into the lead byte and the low six into the second: E9 gives C0 | 3 =
    // C3, then 80 | 29 = A9.
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

}  // namespace

bool is_product_type(std::string_view keyword) { return product_type_set().contains(keyword); }

bool is_rooted_entity(std::string_view keyword) {
  const HashSet<std::string_view>& rooted = rooted_entity_set();
  // An exact hit returns here without allocating; only a keyword with a lower-case letter pays for
  // the copy below.
  if (rooted.contains(keyword)) return true;
  // Keywords are written in upper case; one that is not is looked up in upper case.
  if (std::none_of(keyword.begin(), keyword.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  std::string upper(keyword);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return rooted.contains(upper);
}

std::optional<IndexKind> index_kind(std::string_view keyword) {
  const auto& table = index_kinds();
  auto it = table.find(keyword);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> tag_index(std::string_view keyword) {
  const auto& table = tag_positions();
  auto it = table.find(keyword);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

SchemaVersion schema_version_of(std::string_view file_schema) {
  // The whole name has to match here, while the next test compares just the first six bytes, so a
  // suffix after IFC4X3 is accepted.
  if (ascii_iequals(file_schema, "IFC2X3")) return SchemaVersion::Ifc2x3;
  if (file_schema.size() >= 6 && ascii_iequals(file_schema.substr(0, 6), "IFC4X3")) return SchemaVersion::Ifc4x3;
  return SchemaVersion::Ifc4;
}

std::optional<std::uint64_t> predefined_type_index(SchemaVersion schema, std::string_view keyword) {
  const auto& table = predefined_positions();
  auto it = table.find(keyword);
  if (it == table.end()) return std::nullopt;
  // The enum's values 0, 1 and 2 are the array positions, so SchemaVersion and the generated rows
  // must keep the same order.
  const std::int16_t p = it->second[static_cast<std::size_t>(schema)];
  // Tested before the cast, which would turn -1 into a huge unsigned position.
  if (p < 0) return std::nullopt;
  return static_cast<std::uint64_t>(p);
}

std::optional<std::string_view> canonical_name(std::string_view keyword) {
  const auto& table = canonical_names();
  auto it = table.find(keyword);
  if (it == table.end()) return std::nullopt;
  // The view points into the static table text, so it stays valid after the call.
  return it->second;
}

std::string canonical_spelling(std::string_view keyword) {
  if (auto known = canonical_name(keyword)) return std::string(*known);

  // The prefix test is case-sensitive: a keyword starting with "ifc" skips this branch. "IFC"
  // alone gives "Ifc", as the loop then has nothing to add.
  if (keyword.size() > 2 && keyword.starts_with("IFC")) {
    std::string out;
    out.reserve(keyword.size() + 8);
    out += "Ifc";
    for (std::size_t i = 3; i < keyword.size(); ++i) {
      auto b = static_cast<unsigned char>(keyword[i]);
      // Only the byte right after the prefix is raised, so an unknown IFCFOOBAR becomes IfcFoobar,
      // with no inner capitals.
      if (i == 3) {
        if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 'a' + 'A');
      } else if (b >= 'A' && b <= 'Z') {
        b = static_cast<unsigned char>(b - 'A' + 'a');
      }
      // Bytes from 0x80 up grow to two here, so the result can be longer than the keyword.
      append_latin1(out, b);
    }
    return out;
  }

  if (valid_utf8(keyword)) return std::string(keyword);
  return {};
}

const RelDescriptor* rel_descriptor(std::string_view keyword) {
  for (const auto& row : REL_DESCRIPTORS) {
    // The returned pointer refers to a static array, so the caller may keep it and must not free
    // it.
    if (row.name == keyword) return &row;  // sizes first, then bytes
  }
  return nullptr;
}

}  // namespace brenlow
