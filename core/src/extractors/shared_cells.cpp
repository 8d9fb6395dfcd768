#include "extractors/shared_cells.h"

#include <absl/hash/hash.h>

#include <algorithm>
#include <array>

#include "extractors/set_walk.h"
#include "util/hashing.h"

namespace brenlow {
namespace {

constexpr std::size_t kRowsPerPiece = 8192;
// Sets of hashes matched side by side: the top bits of a text's hash choose its set. A column of
// one piece is matched in one set.
constexpr unsigned kSetBits = 6;
constexpr std::size_t kSets = std::size_t{1} << kSetBits;

// A cell's text is kept beside its hash: the sets take the cells in an order far from the rows',
// where reading the text from the column would cost a few more misses a cell.
struct Cell {
  HashedText text;
  std::uint32_t row;
};

// A piece's present cells, grouped by set, each set's in row order: set s at [at[s], at[s + 1]).
struct Piece {
  std::vector<Cell> cells;
  std::array<std::uint32_t, kSets + 1> at{};
};

struct Column {
  std::size_t rows = 0;
  std::size_t sets = 1;
  std::size_t first_piece = 0;  // in the list of all columns' pieces
  std::size_t pieces = 0;
};

}  // namespace

std::vector<std::vector<std::uint32_t>> same_cells(const std::vector<CellTexts>& columns,
                                                    const ParallelFor& parallel_for) {
  std::vector<std::vector<std::uint32_t>> first(columns.size());
  std::vector<Column> plan(columns.size());
  // Every column's pieces, then every column's sets, as (column, piece or set) pairs.
  std::vector<std::pair<std::size_t, std::size_t>> piece_of, set_of;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::size_t n = columns[c].size();
    if (n >= kAbsentCell) continue;
    first[c].resize(n);
    Column& col = plan[c];
    col.rows = n;
    col.pieces = (n + kRowsPerPiece - 1) / kRowsPerPiece;
    col.sets = col.pieces > 1 ? kSets : 1;
    col.first_piece = piece_of.size();
    for (std::size_t k = 0; k < col.pieces; ++k) piece_of.emplace_back(c, k);
    for (std::size_t s = 0; s < col.sets; ++s) set_of.emplace_back(c, s);
  }
  std::vector<Piece> pieces(piece_of.size());
  const absl::Hash<std::string_view> hash;
  set_walk::run_parts(parallel_for, piece_of.size(), [&](std::size_t p) {
    const auto [c, k] = piece_of[p];
    const CellTexts& texts = columns[c];
    const Column& col = plan[c];
    std::uint32_t* out = first[c].data();
    const std::size_t begin = k * kRowsPerPiece, end = std::min(col.rows, begin + kRowsPerPiece);
    const unsigned shift = col.sets > 1 ? sizeof(std::size_t) * 8 - kSetBits : 0;
    std::vector<Cell> hashed;
    hashed.reserve(end - begin);
    std::array<std::uint32_t, kSets + 1> count{};
    // The last texts hashed in this piece and their rows: a column of few distinct texts (a
    // class, an enumeration) mostly finds its text here, without a hash.
    constexpr std::size_t kRecent = 4;
    std::string_view recent_text[kRecent];
    std::uint32_t recent_row[kRecent];
    std::size_t recent = 0, next = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const std::optional<std::string_view> text = texts[i];
      if (!text) {
        out[i] = kAbsentCell;
        continue;
      }
      std::size_t r = 0;
      while (r < recent && recent_text[r] != *text) ++r;
      if (r < recent) {
        out[i] = recent_row[r];
        continue;
      }
      recent_text[next] = *text;
      recent_row[next] = static_cast<std::uint32_t>(i);
      next = (next + 1) % kRecent;
      recent = std::min(recent + 1, kRecent);
      const std::size_t h = hash(*text);
      hashed.push_back({HashedText{h, *text}, static_cast<std::uint32_t>(i)});
      ++count[shift ? (h >> shift) + 1 : 1];
    }
    Piece& piece = pieces[p];
    for (std::size_t s = 0; s < kSets; ++s) count[s + 1] += count[s];
    piece.at = count;
    piece.cells.resize(hashed.size());
    for (const Cell& cell : hashed) piece.cells[count[shift ? cell.text.hash >> shift : 0]++] = cell;
  });
  set_walk::run_parts(parallel_for, set_of.size(), [&](std::size_t q) {
    const auto [c, s] = set_of[q];
    const Column& col = plan[c];
    std::uint32_t* out = first[c].data();
    HashedTextMap<std::uint32_t> seen;
    for (std::size_t k = 0; k < col.pieces; ++k) {
      const Piece& piece = pieces[col.first_piece + k];
      for (std::uint32_t j = piece.at[s]; j < piece.at[s + 1]; ++j) {
        const Cell& cell = piece.cells[j];
        out[cell.row] = seen.try_emplace(cell.text, cell.row).first->second;
      }
    }
  });
  return first;
}

}  // namespace brenlow
