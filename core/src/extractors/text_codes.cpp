#include "extractors/text_codes.h"

#include <absl/hash/hash.h>

#include <algorithm>

namespace brenlow {

namespace {

// The coding in stretches: the cells in consecutive stretches, and the distinct texts in shards by their
// hash, each shard's texts looked up in a map of its own.
constexpr std::size_t kCodingShards = 16;
constexpr std::size_t kCellsPerStretch = std::size_t{1} << 14;
constexpr std::size_t kMaxCodingStretches = 64;
constexpr std::uint32_t kNoCell = UINT32_MAX;

// Codes as encode_text_cells does: a text's code is the number of distinct texts that appear
// first before its first cell. Each stretch marks the runs of one text among its cells and hands
// each run's first cell to the shard of its text; each shard finds, for each such cell, the first
// cell of the column with the same text, walking its cells in column order; a cell that finds
// itself is a text's first, and these are numbered stretch after stretch.
template <class Cell>
TextCodes encode_in_stretches(std::size_t n, const Cell& cell, const ParallelFor& parallel_for) {
  if (n >= TextCodes::kAbsent) throw InternalFault{"a text column too long to code"};
  const std::size_t stretches = std::clamp<std::size_t>(n / kCellsPerStretch, 1, kMaxCodingStretches);
  auto begin_of = [&](std::size_t p) { return n * p / stretches; };
  // run[i]: the first cell of the run of one text that cell i belongs to within its stretch, i for
  // that first cell itself; kNoCell for an absent cell.
  std::vector<std::uint32_t> run(n);
  // The first cells of the runs of each stretch, by the shard of their text: [stretch * shards + shard].
  std::vector<std::vector<std::uint32_t>> firsts(stretches * kCodingShards);
  parallel_for(stretches, [&](std::size_t p) {
    const absl::Hash<std::string_view> hash;
    bool have_last = false;
    std::string_view last;
    std::uint32_t last_first = 0;
    for (std::size_t i = begin_of(p); i < begin_of(p + 1); ++i) {
      const std::optional<std::string_view> s = cell(i);
      if (!s) {
        run[i] = kNoCell;
        continue;
      }
      if (have_last && *s == last) {
        run[i] = last_first;
        continue;
      }
      have_last = true;
      last = *s;
      last_first = static_cast<std::uint32_t>(i);
      run[i] = last_first;
      firsts[p * kCodingShards + hash(*s) % kCodingShards].push_back(last_first);
    }
  });
  // first[i], for the first cell i of a run: the first cell of the column with its text. And the
  // number of texts that appear first in each stretch, by shard: [shard * stretches + stretch].
  std::vector<std::uint32_t> first(n);
  std::vector<std::size_t> fresh(kCodingShards * stretches, 0);
  parallel_for(kCodingShards, [&](std::size_t s) {
    std::size_t cells = 0;
    for (std::size_t p = 0; p < stretches; ++p) cells += firsts[p * kCodingShards + s].size();
    HashMap<std::string_view, std::uint32_t> seen;
    seen.reserve(cells);
    for (std::size_t p = 0; p < stretches; ++p) {
      for (const std::uint32_t i : firsts[p * kCodingShards + s]) {
        const auto [it, added] = seen.try_emplace(*cell(i), i);
        first[i] = it->second;
        fresh[s * stretches + p] += added;
      }
      std::vector<std::uint32_t>().swap(firsts[p * kCodingShards + s]);
    }
  });
  // The code of each stretch's first new text.
  std::vector<std::uint32_t> base(stretches + 1, 0);
  for (std::size_t p = 0; p < stretches; ++p) {
    std::size_t k = 0;
    for (std::size_t s = 0; s < kCodingShards; ++s) k += fresh[s * stretches + p];
    base[p + 1] = base[p] + static_cast<std::uint32_t>(k);
  }
  TextCodes out;
  out.codes.resize(n);
  out.texts.resize(base[stretches]);
  // The texts' first cells numbered, then every other cell given the code of its text's first.
  parallel_for(stretches, [&](std::size_t p) {
    std::uint32_t code = base[p];
    for (std::size_t i = begin_of(p); i < begin_of(p + 1); ++i) {
      if (run[i] != i || first[i] != i) continue;
      out.codes[i] = code;
      out.texts[code] = *cell(i);
      ++code;
    }
  });
  parallel_for(stretches, [&](std::size_t p) {
    for (std::size_t i = begin_of(p); i < begin_of(p + 1); ++i) {
      const std::uint32_t r = run[i];
      if (r == kNoCell) {
        out.codes[i] = TextCodes::kAbsent;
      } else if (r != i) {
        out.codes[i] = out.codes[r];  // earlier in this stretch: coded already
      } else if (first[i] != i) {
        out.codes[i] = out.codes[first[i]];
      }
    }
  });
  return out;
}

// A column's first kSampleCells cells tell whether it has many distinct texts: at least
// kStretchedDistinct among them. Otherwise its coding goes on from there on this thread.
constexpr std::size_t kSampleCells = 4096;
constexpr std::size_t kStretchedDistinct = kSampleCells / 4;

template <class Cell>
TextCodes encode(std::size_t n, const Cell& cell, const ParallelFor& parallel_for) {
  if (!parallel_for || n < kStretchedCodingCells) return encode_text_cells(n, cell);
  TextCoder coder(n);
  coder.code(0, kSampleCells, cell);
  if (coder.distinct() >= kStretchedDistinct) return encode_in_stretches(n, cell, parallel_for);
  coder.code(kSampleCells, n, cell);
  return std::move(coder).take();
}

}  // namespace

TextCodes encode_texts(const TextColumn& col) { return encode_texts(col, ParallelFor()); }

TextCodes encode_texts(const OptTextColumn& col) { return encode_texts(col, ParallelFor()); }

TextCodes encode_texts(const TextColumn& col, const ParallelFor& parallel_for) {
  return encode(col.size(), [&](std::size_t i) { return std::optional<std::string_view>(col[i]); }, parallel_for);
}

TextCodes encode_texts(const OptTextColumn& col, const ParallelFor& parallel_for) {
  return encode(col.size(), [&](std::size_t i) { return col[i]; }, parallel_for);
}

}  // namespace brenlow
