#include "extractors/text_codes.h"

namespace brenlow {

TextCodes encode_texts(const TextColumn& col) {
  return encode_text_cells(col.size(), [&](std::size_t i) { return std::optional<std::string_view>(col[i]); });
}

TextCodes encode_texts(const OptTextColumn& col) {
  return encode_text_cells(col.size(), [&](std::size_t i) { return col[i]; });
}

}  // namespace brenlow
