#pragma once
// Dictionary codes of a text column: one code per cell and the column's distinct texts in order
// of first appearance. A row table repeats its GlobalIds, set names, property names and value
// types over many rows; coded, each distinct text is handed on once and every cell is a number.
#include <cstdint>
#include <string_view>
#include <vector>

#include "extractors/columns.h"

namespace brenlow {

struct TextCodes {
  // The code of an absent cell of an OptTextColumn. No distinct text ever gets it.
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  std::vector<std::uint32_t> codes;     // one per cell: an index into texts, or kAbsent
  std::vector<std::string_view> texts;  // distinct texts, in order of first appearance
};

// The texts are views into the column's own buffer: the codes must not outlive the column, and
// the column must not change while they are in use. A column of kAbsent cells or more is an
// internal fault.
TextCodes encode_texts(const TextColumn& col);
TextCodes encode_texts(const OptTextColumn& col);

}  // namespace brenlow
