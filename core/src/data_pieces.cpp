/*
 * Splits a long section at evenly spaced offsets, each slid forward to a '#' that looks like a
 * record start, and later judges whether the walks of those pieces join. The starts planned here
 * set each walk's stop, and the ends the walks report come back to be compared with the same
 * starts.
 */
#include "data_pieces.h"

#include <algorithm>
#include <cstring>

namespace brenlow {

namespace {
// How far back from a '#' the blanks before it are followed to find the ';' of the record before.
constexpr std::size_t kMaxBlankRun = 64;
}  // namespace

std::optional<std::size_t> record_start_guess(std::string_view src, std::size_t from, std::size_t to) {
  const char* s = src.data();
  to = std::min(to, src.size());
  std::size_t p = from;
  while (p < to) {
    const void* hit = std::memchr(s + p, '#', to - p);
    if (!hit) return std::nullopt;
    p = static_cast<std::size_t>(static_cast<const char*>(hit) - s);
    if (p > 0 && s[p - 1] == '\n') {
      std::size_t q = p - 1;
      const std::size_t floor = q > kMaxBlankRun ? q - kMaxBlankRun : 0;
      while (q > floor && is_blank(static_cast<unsigned char>(s[q]))) --q;
      if (s[q] == ';') return p;
    }
    ++p;
  }
  return std::nullopt;
}

std::vector<std::size_t> plan_data_pieces(std::string_view src, std::size_t start) {
  std::vector<std::size_t> starts{start};
  const std::size_t section = src.size() >= start ? src.size() - start : 0;
  if (section < kMinPiecedBytes) return starts;
  // A section of 2 MiB gives 8 pieces; from 16 MiB up the number stays at 64 and the pieces grow.
  const std::size_t cuts = std::min(kMaxPieces, section / kPieceBytes);
  for (std::size_t k = 1; k < cuts; ++k) {
    const std::size_t from = start + section / cuts * k;
    const std::size_t to = start + section / cuts * (k + 1);
    if (from <= starts.back()) continue;
    // A guess lies below `to`, the next round's `from`, so the starts ascend. Without a guess the
    // piece before just runs on.
    if (auto guess = record_start_guess(src, from, to)) starts.push_back(*guess);
  }
  return starts;
}

std::optional<std::size_t> joined_pieces(const std::vector<std::size_t>& starts,
                                         const std::vector<DataWalkStop>& ends) {
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    if (!ends[k].reached) return k + 1;
    if (ends[k].next != starts[k + 1]) return std::nullopt;
  }
  return starts.size();
}

}  // namespace brenlow
