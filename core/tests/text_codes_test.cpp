// Coding a text column: every cell's code leads back to its text, absent cells get the reserved
// code, and the distinct texts come once each, in order of first appearance, as views of the
// column's own cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "extractors/columns.h"
#include "extractors/text_codes.h"

namespace brenlow {
namespace {

using Cells = std::vector<std::optional<std::string>>;

struct Case {
  const char* name;
  Cells cells;
};

// Each of n texts three times over, never next to itself, so that the lookup, not the check
// against the previous cell, finds them again after the map has grown many times.
Cells many_distinct(std::size_t n) {
  Cells out;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < n; ++i) out.push_back("text-" + std::to_string(i));
  }
  return out;
}

// Large enough to be coded in stretches: texts whose cells lie in several stretches, runs of one text
// across the stretches' bounds, and (with `absent`) absent cells between the cells of a run.
Cells in_stretches(bool absent) {
  Cells out;
  const std::size_t n = kStretchedCodingCells * 2;
  for (std::size_t i = 0; i < n; ++i) {
    if (absent && i % 7 == 3) {
      out.push_back(std::nullopt);
    } else if (i % 1000 < 300) {
      out.push_back("run-" + std::to_string(i / 1000));
    } else {
      // Neighbouring cells of different texts, each text met again 50021 cells on, in a later
      // stretch.
      out.push_back("t" + std::to_string((i * 37) % 50021));
    }
  }
  return out;
}

// A column long enough to be coded in stretches but of few texts, absent cells among them: coded on
// one thread, the first cells' coding gone on with.
Cells few_texts(std::size_t n) {
  Cells out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 13 == 5) {
      out.push_back(std::nullopt);
    } else {
      out.push_back("few-" + std::to_string((i / 3) % 97));
    }
  }
  return out;
}

std::vector<Case> cases() {
  const auto absent = std::nullopt;
  return {
      {"empty", {}},
      {"all equal", {"a", "a", "a", "a"}},
      {"alternating", {"a", "b", "a", "b", "a"}},
      {"absent interleaved", {"x", absent, "x", absent, absent, "y", "x", absent}},
      {"only absent", {absent, absent}},
      // "" first: the check against the previous cell must not take it for an earlier text.
      {"empty text and absent", {"", absent, "", absent, "e", "", absent, ""}},
      {"shared prefixes", {"ab", "a", "abc", "ab", "abcd", "a", "abc", "b"}},
      {"past map growth", many_distinct(5000)},
      {"coded in stretches", in_stretches(true)},
      {"coded in stretches, none absent", in_stretches(false)},
      {"long, of few texts", few_texts(kStretchedCodingCells * 2)},
  };
}


// The ways to code a column: on this thread, and in stretches through a loop that runs its bodies on
// threads of its own or one after another from the last (so that no stretch may count on an earlier
// stretch's being done unless the loop before it ended).
std::vector<std::pair<const char*, ParallelFor>> codings() {
  return {
      {"one thread", ParallelFor()},
      {"threads",
       [](std::size_t n, const std::function<void(std::size_t)>& body) {
         std::vector<std::thread> threads;
         for (std::size_t i = 0; i < n; ++i) threads.emplace_back([&body, i] { body(i); });
         for (std::thread& t : threads) t.join();
       }},
      {"backwards",
       [](std::size_t n, const std::function<void(std::size_t)>& body) {
         for (std::size_t i = n; i-- > 0;) body(i);
       }},
  };
}

// Checks the codes of `col`, whose cells are `cells`, against the cells themselves.
template <class Column>
void expect_round_trip(const Column& col, const Cells& cells, const ParallelFor& parallel_for) {
  const TextCodes c = encode_texts(col, parallel_for);
  std::vector<std::string> distinct;
  std::unordered_map<std::string, std::uint32_t> code_of;
  std::vector<std::size_t> first_row;  // the row where each distinct text first appears
  ASSERT_EQ(c.codes.size(), cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    SCOPED_TRACE(i);
    if (!cells[i]) {
      EXPECT_EQ(c.codes[i], TextCodes::kAbsent);
      continue;
    }
    const auto [it, added] =
        code_of.try_emplace(*cells[i], static_cast<std::uint32_t>(distinct.size()));
    if (added) {
      distinct.push_back(*cells[i]);
      first_row.push_back(i);
    }
    EXPECT_EQ(c.codes[i], it->second);
  }
  ASSERT_EQ(c.texts.size(), distinct.size());
  for (std::size_t k = 0; k < distinct.size(); ++k) {
    EXPECT_EQ(c.texts[k], distinct[k]);
    std::string_view cell;
    if constexpr (std::is_same_v<Column, TextColumn>) {
      cell = col[first_row[k]];
    } else {
      cell = *col[first_row[k]];
    }
    EXPECT_EQ(c.texts[k].data(), cell.data()) << "not a view of the column's cell";
  }
}

TEST(TextCodes, OptionalColumnsRoundTrip) {
  for (const Case& t : cases()) {
    SCOPED_TRACE(t.name);
    OptTextColumn col;
    for (const auto& cell : t.cells) col.push_back(cell);
    for (const auto& [how, parallel_for] : codings()) {
      SCOPED_TRACE(how);
      expect_round_trip(col, t.cells, parallel_for);
    }
  }
}

TEST(TextCodes, PlainColumnsRoundTrip) {
  for (const Case& t : cases()) {
    if (std::any_of(t.cells.begin(), t.cells.end(), [](const auto& c) { return !c; })) continue;
    SCOPED_TRACE(t.name);
    TextColumn col;
    for (const auto& cell : t.cells) col.push_back(*cell);
    for (const auto& [how, parallel_for] : codings()) {
      SCOPED_TRACE(how);
      expect_round_trip(col, t.cells, parallel_for);
    }
  }
}

}  // namespace
}  // namespace brenlow
