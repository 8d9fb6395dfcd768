#pragma once
// The DATA section cut into pieces that are walked side by side. Each cut is moved to a guessed
// record start; a piece's walk stops at the first record starting at or after the next piece's
// start. The pieces are joined only where each walk stopped exactly where the next piece starts,
// so that the records seen, piece after piece, are those of one walk over the whole section.
// Otherwise (a guess that fell inside a record, a string or a comment) the caller walks the
// section again in one piece.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "lexer.h"

namespace brenlow {

// Sections under kMinPiecedBytes are walked in one piece: there, starting the workers would cost
// about as much as it saves. Larger ones are cut into pieces of about kPieceBytes, at most
// kMaxPieces of them.
inline constexpr std::size_t kMinPiecedBytes = std::size_t{2} << 20;
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 18;
inline constexpr std::size_t kMaxPieces = 64;

// The first offset in [from, to) that looks like the start of a record: a '#' at the start of a
// line whose last byte before the line's blanks is a ';'. Absent when there is none. Only a guess:
// the walk of the piece before checks it.
std::optional<std::size_t> record_start_guess(std::string_view src, std::size_t from, std::size_t to);

// The start offsets of the pieces of the section from `start` to the end of `src`, in order, the
// first being `start`. A single start means: walk it in one piece.
std::vector<std::size_t> plan_data_pieces(std::string_view src, std::size_t start);

// Where each piece's walk stops: the next piece's start, and no stop for the last one.
inline std::size_t piece_stop(const std::vector<std::size_t>& starts, std::size_t k) {
  return k + 1 < starts.size() ? starts[k + 1] : SIZE_MAX;
}

// How many pieces, from the first, make up the section when their walks ended as `ends` say: up
// to and including the first walk that ended on its own (its end is the section's end). Absent
// when a walk stopped anywhere but exactly at the next piece's start: the pieces do not join.
std::optional<std::size_t> joined_pieces(const std::vector<std::size_t>& starts,
                                         const std::vector<DataWalkStop>& ends);

}  // namespace brenlow
