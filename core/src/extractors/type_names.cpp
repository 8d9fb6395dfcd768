#include "extractors/type_names.h"

#include <algorithm>
#include <cstddef>

#include "schema_names.h"

namespace brenlow {
namespace {

struct TypeName {
  std::string_view key;       // the spelling in ASCII upper case
  std::string_view spelling;  // as the schema writes it
};

// Sorted by key in byte order; searched in place.
constexpr TypeName kTypeNames[] = {
#include "generated/type_names.inc"
};

constexpr bool well_formed() {
  for (std::size_t i = 0; i < std::size(kTypeNames); ++i) {
    const TypeName& row = kTypeNames[i];
    if (i > 0 && !(kTypeNames[i - 1].key < row.key)) return false;
    if (row.key.size() != row.spelling.size()) return false;
    for (std::size_t j = 0; j < row.key.size(); ++j) {
      char c = row.spelling[j];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != row.key[j]) return false;
    }
  }
  return true;
}

constexpr std::size_t longest_key() {
  std::size_t n = 0;
  for (const TypeName& row : kTypeNames) n = std::max(n, row.key.size());
  return n;
}

static_assert(std::size(kTypeNames) == 409);
static_assert(well_formed());

constexpr std::size_t kLongestKey = longest_key();

constexpr bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string canonical_type_name(std::string_view keyword) {
  const std::string_view trimmed = trim_blanks(keyword);

  // Every key is ASCII of at most kLongestKey bytes, so a longer keyword cannot match and the
  // upper-cased probe fits a stack buffer. A byte outside ASCII never equals a key byte.
  if (!trimmed.empty() && trimmed.size() <= kLongestKey) {
    char buf[kLongestKey];
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
      char c = trimmed[i];
      buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view probe(buf, trimmed.size());
    const auto* end = std::end(kTypeNames);
    const auto* it = std::lower_bound(std::begin(kTypeNames), end, probe,
                                      [](const TypeName& row, std::string_view p) { return row.key < p; });
    if (it != end && it->key == probe) return std::string(it->spelling);
  }

  return canonical_spelling(trimmed);
}

}  // namespace brenlow
