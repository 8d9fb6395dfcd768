#include "extractors/text_codes.h"

#include <optional>

#include "util/hashing.h"
#include "util/result.h"

namespace brenlow {
namespace {

// Codes cells 0..n-1; cell(i) gives the text of cell i, or nothing for an absent cell. Runs of
// one text over neighbouring rows are common, so each cell is first compared with the last
// present one and only looked up when it differs.
template <class Cell>
TextCodes encode(std::size_t n, Cell&& cell) {
  if (n >= TextCodes::kAbsent) throw InternalFault{"a text column too long to code"};
  TextCodes out;
  out.codes.resize(n);
  HashMap<std::string_view, std::uint32_t> seen;
  bool have_last = false;
  std::string_view last;
  std::uint32_t last_code = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<std::string_view> s = cell(i);
    if (!s) {
      out.codes[i] = TextCodes::kAbsent;
      continue;
    }
    if (!have_last || *s != last) {
      const auto [it, added] = seen.try_emplace(*s, static_cast<std::uint32_t>(out.texts.size()));
      if (added) out.texts.push_back(*s);
      last = *s;
      last_code = it->second;
      have_last = true;
    }
    out.codes[i] = last_code;
  }
  return out;
}

}  // namespace

TextCodes encode_texts(const TextColumn& col) {
  return encode(col.size(), [&](std::size_t i) { return std::optional<std::string_view>(col[i]); });
}

TextCodes encode_texts(const OptTextColumn& col) {
  return encode(col.size(), [&](std::size_t i) { return col[i]; });
}

}  // namespace brenlow
