// Text columns of the row tables: every cell reads back as written, whatever its length and
// however the column grew; and the pairing of cells that hold the same text.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "extractors/columns.h"
#include "extractors/shared_cells.h"
#include "parallel_fixture.h"

namespace brenlow {
namespace {

// Cells of every length from 0 to 70 bytes (short copies take their own path up to 32 bytes),
// each with different bytes so that a copy from the wrong place shows.
std::vector<std::string> cells() {
  std::vector<std::string> out;
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('!' + (n * 7 + i) % 90));
    out.push_back(s);
  }
  return out;
}

TEST(TextColumn, CellsOfEveryLengthReadBackAsWritten) {
  const std::vector<std::string> texts = cells();
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{1}, std::size_t{100000}}) {
    SCOPED_TRACE(reserved);
    TextColumn col;
    col.reserve(reserved, reserved);
    for (const std::string& t : texts) col.push_back(t);
    // A row written in pieces: the cells of lengths 0 to 40, one after another, then one byte.
    std::string joined;
    for (std::size_t n = 0; n <= 40; ++n) {
      col.append_part(texts[n]);
      joined += texts[n];
    }
    col.append_part('.');
    col.end_row();
    joined += '.';
    ASSERT_EQ(col.size(), texts.size() + 1);
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(col[i], texts[i]) << i;
    EXPECT_EQ(col[texts.size()], joined);
    std::size_t bytes = joined.size();
    for (const std::string& t : texts) bytes += t.size();
    EXPECT_EQ(col.text_bytes(), bytes);

    const TextColumn copy = col;
    TextColumn moved = std::move(col);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(copy[i], texts[i]);
      EXPECT_EQ(moved[i], texts[i]);
    }
    EXPECT_NE(copy[5].data(), moved[5].data());  // a copy owns its own bytes
  }
}

TEST(TextColumn, AbsentCellsHoldNothing) {
  OptTextColumn col;
  col.reserve(4, 16);
  col.push_back(std::optional<std::string_view>("abc"));
  col.push_absent();
  col.push_back(std::optional<std::string>(""));
  col.push_back(std::optional<std::string>());
  ASSERT_EQ(col.size(), 4u);
  EXPECT_EQ(col[0], std::optional<std::string_view>("abc"));
  EXPECT_FALSE(col[1].has_value());
  EXPECT_EQ(col[2], std::optional<std::string_view>(""));
  EXPECT_FALSE(col.has(3));
}

// Columns joined side by side: room made once, then each part written into its place in any
// order, after rows the column already held; empty parts and empty cells included.
TEST(TextColumn, PartsWrittenIntoTheirPlacesReadBackInOrder) {
  const std::vector<std::string> texts = cells();
  std::vector<TextColumn> parts(5);
  std::vector<OptTextColumn> opt_parts(5);
  std::vector<std::optional<std::string>> expected_opt;
  std::vector<std::string> expected = {"head"};
  for (std::size_t p = 0; p < parts.size(); ++p) {
    if (p == 2) continue;  // an empty part
    for (std::size_t i = p; i < texts.size(); i += 3) {
      parts[p].push_back(texts[i]);
      expected.push_back(texts[i]);
      const bool absent = i % 4 == 0;
      opt_parts[p].push_back(absent ? std::optional<std::string>() : std::optional<std::string>(texts[i]));
      expected_opt.push_back(absent ? std::optional<std::string>() : std::optional<std::string>(texts[i]));
    }
  }
  TextColumn col;
  col.push_back("head");
  OptTextColumn opt;
  std::size_t rows = 0, bytes = 0, opt_bytes = 0;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    rows += parts[p].size();
    bytes += parts[p].text_bytes();
    opt_bytes += opt_parts[p].text_bytes();
  }
  col.extend(rows, bytes);
  opt.extend(rows, opt_bytes);
  std::size_t row = rows, at = bytes, opt_at = opt_bytes;
  for (std::size_t p = parts.size(); p-- > 0;) {  // the last part first
    row -= parts[p].size();
    at -= parts[p].text_bytes();
    opt_at -= opt_parts[p].text_bytes();
    col.write_at(1 + row, 4 + at, parts[p]);
    opt.write_at(row, opt_at, opt_parts[p]);
  }
  ASSERT_EQ(col.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(col[i], expected[i]) << i;
  EXPECT_EQ(col.text_bytes(), 4 + bytes);
  ASSERT_EQ(opt.size(), expected_opt.size());
  for (std::size_t i = 0; i < expected_opt.size(); ++i) {
    EXPECT_EQ(opt[i].has_value(), expected_opt[i].has_value()) << i;
    if (expected_opt[i]) {
      EXPECT_EQ(*opt[i], *expected_opt[i]) << i;
    }
  }
}

// Every cell must point at a cell of the same text at or before its own, at its own row only where
// its text is met first, and an absent cell (not the same as an empty text) at none; however the
// pieces and sets are run. The columns span several pieces, with texts that come again in runs
// (found among the last few), a few thousand rows apart, only in another piece, or never.
TEST(SameCells, PointAtAnEarlierCellOfTheSameText) {
  constexpr std::size_t kRows = 30000;
  std::vector<std::optional<std::string>> cells;
  for (std::size_t i = 0; i < kRows; ++i) {
    if (i % 97 == 5) {
      cells.push_back(std::nullopt);
    } else if (i % 89 == 3) {
      cells.push_back(std::string());
    } else if (i % 3 == 0) {
      cells.push_back("beam " + std::to_string(i % 7));  // few distinct, next to each other
    } else if (i % 3 == 1) {
      cells.push_back("column " + std::to_string(i % 4500));  // again 4,500 rows on
    } else if (i % 1000 == 2) {
      cells.push_back("far " + std::to_string(i % 20000));  // again only 20,000 rows on, if at all
    } else {
      cells.push_back("member " + std::to_string(i));  // once
    }
  }
  OptTextColumn opt;
  TextColumn plain;
  std::vector<std::string> strings;
  for (const auto& c : cells) {
    opt.push_back(c);
    plain.push_back(c ? *c : std::string("(none)"));
    strings.push_back(c ? *c : std::string("(none)"));
  }
  const OptTextColumn empty;
  auto check = [](const std::vector<std::optional<std::string>>& expected, const std::vector<std::uint32_t>& same) {
    ASSERT_EQ(same.size(), expected.size());
    std::map<std::string, std::size_t> first_row;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!expected[i]) {
        ASSERT_EQ(same[i], kAbsentCell) << i;
        continue;
      }
      const auto [it, met_first] = first_row.try_emplace(*expected[i], i);
      ASSERT_LE(same[i], i) << i;
      ASSERT_EQ(same[i] == i, met_first) << i;
      ASSERT_EQ(expected[same[i]], expected[i]) << i;
    }
  };
  std::vector<std::optional<std::string>> as_plain;
  for (const auto& c : cells) as_plain.push_back(c ? *c : std::string("(none)"));
  // A class column: runs of a few texts, mostly found among the last few, some absent.
  std::vector<std::optional<std::string>> kinds;
  OptTextColumn kind_column;
  for (std::size_t i = 0; i < kRows; ++i) {
    kinds.push_back(i % 211 == 7 ? std::nullopt : std::optional<std::string>("kind " + std::to_string(i / 40 % 6)));
    kind_column.push_back(kinds.back());
  }
  for (const ParallelFor& pf : {ParallelFor(), ParallelFor(testing::threads_for), ParallelFor(testing::reversed_for)}) {
    const std::vector<std::vector<std::uint32_t>> same = same_cells({opt, plain, empty, strings, kind_column}, pf);
    ASSERT_EQ(same.size(), 5u);
    check(cells, same[0]);
    check(as_plain, same[1]);
    EXPECT_TRUE(same[2].empty());
    check(as_plain, same[3]);
    check(kinds, same[4]);
  }
}

}  // namespace
}  // namespace brenlow
