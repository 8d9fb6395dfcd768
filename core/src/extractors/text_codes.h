#pragma once
// Dictionary codes of a text column: one code per cell and the column's distinct texts in order
// of first appearance. A row table repeats its GlobalIds, set names, property names and value
// types over many rows; coded, each distinct text is handed on once and every cell is a number.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "entity_table.h"  // ParallelFor
#include "extractors/columns.h"
#include "util/hashing.h"
#include "util/result.h"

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
// The same codes, a column of kStretchedCodingCells cells or more with many distinct texts coded in
// stretches side by side through `parallel_for` (none: on this thread). A column of many distinct
// texts (GlobalIds) is the longest job of a result's coding, and one thread coding it alone holds
// up the lists; one of few (names, types, a model's repeated values) is coded faster by one
// thread, its runs and lookups cheap, than stretches could be started and joined.
inline constexpr std::size_t kStretchedCodingCells = std::size_t{1} << 16;
TextCodes encode_texts(const TextColumn& col, const ParallelFor& parallel_for);
TextCodes encode_texts(const OptTextColumn& col, const ParallelFor& parallel_for);

// Codes the cells of a column in order, a stretch at a time; cell(i) gives the text of cell i (a
// view that stays valid while the codes are used), or nothing for an absent cell. Runs of one
// text over neighbouring rows are common, so each cell is first compared with the last present
// one and only looked up when it differs.
class TextCoder {
 public:
  // For a column of n cells.
  explicit TextCoder(std::size_t n) {
    if (n >= TextCodes::kAbsent) throw InternalFault{"a text column too long to code"};
    out_.codes.resize(n);
  }
  // Codes cells [begin, end), which follow those coded before.
  template <class Cell>
  void code(std::size_t begin, std::size_t end, Cell&& cell) {
    // The last text in locals while the loop runs, which writes through the codes' memory.
    bool have_last = have_last_;
    std::string_view last = last_;
    std::uint32_t last_code = last_code_;
    std::uint32_t* codes = out_.codes.data();
    for (std::size_t i = begin; i < end; ++i) {
      const std::optional<std::string_view> s = cell(i);
      if (!s) {
        codes[i] = TextCodes::kAbsent;
        continue;
      }
      if (!have_last || *s != last) {
        const auto [it, added] = seen_.try_emplace(*s, static_cast<std::uint32_t>(out_.texts.size()));
        if (added) out_.texts.push_back(*s);
        last = *s;
        last_code = it->second;
        have_last = true;
      }
      codes[i] = last_code;
    }
    have_last_ = have_last;
    last_ = last;
    last_code_ = last_code;
  }
  // The distinct texts met so far.
  std::size_t distinct() const { return out_.texts.size(); }
  // The codes, once every cell is coded.
  TextCodes take() && { return std::move(out_); }

 private:
  TextCodes out_;
  HashMap<std::string_view, std::uint32_t> seen_;
  bool have_last_ = false;
  std::string_view last_;
  std::uint32_t last_code_ = 0;
};

// Codes cells 0..n-1 of any column, cell(i) as TextCoder takes it.
template <class Cell>
TextCodes encode_text_cells(std::size_t n, Cell&& cell) {
  TextCoder coder(n);
  coder.code(0, n, cell);
  return std::move(coder).take();
}

}  // namespace brenlow
