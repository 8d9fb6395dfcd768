#pragma once
// Which cells of a text column hold the same text, worked out without the interpreter: the thread
// that then makes one str per distinct text, shared by its cells, neither hashes nor compares a
// text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "extractors/columns.h"

namespace brenlow {

// An absent cell's entry in same_cells.
inline constexpr std::uint32_t kAbsentCell = 0xffffffffu;

// A text column as same_cells reads it (the column outlives this).
class CellTexts {
 public:
  CellTexts(const TextColumn& c) : text_(&c), size_(c.size()) {}
  CellTexts(const OptTextColumn& c) : opt_(&c), size_(c.size()) {}
  CellTexts(const std::vector<std::string>& c) : strings_(&c), size_(c.size()) {}

  std::size_t size() const { return size_; }
  std::optional<std::string_view> operator[](std::size_t i) const {
    if (text_) return (*text_)[i];
    if (opt_) return (*opt_)[i];
    return std::string_view((*strings_)[i]);
  }

 private:
  const TextColumn* text_ = nullptr;
  const OptTextColumn* opt_ = nullptr;
  const std::vector<std::string>* strings_ = nullptr;
  std::size_t size_;
};

// For every cell of each column, the row of a cell of that column holding the same text, at or
// before the cell's own: the cell's own row only where its text is met first, kAbsentCell where
// the cell is absent. So a thread that walks the rows in order and keeps each row's str can give
// every cell the str of the first cell of its text. A text that came again in the last few
// cells points there; the others are hashed a piece of rows at a time and matched in disjoint
// sets of hashes, each walked in row order. The pieces and sets of all the columns run side by
// side through `parallel_for` when it is set. A column of kAbsentCell rows or more gets an empty
// list (its cells are then made one str each).
std::vector<std::vector<std::uint32_t>> same_cells(const std::vector<CellTexts>& columns,
                                                    const ParallelFor& parallel_for);

}  // namespace brenlow
