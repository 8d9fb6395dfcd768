#pragma once
// Text columns of the extractors' row tables. A column owns all its texts in one contiguous
// buffer with an end offset per row, so appending a row is a copy into the buffer rather than an
// allocation per cell, and a reader gets each cell as a view into the column.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow {

class TextColumn {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  std::string_view operator[](std::size_t i) const {
    const std::size_t b = i == 0 ? 0 : static_cast<std::size_t>(ends_[i - 1]);
    return std::string_view(data_).substr(b, static_cast<std::size_t>(ends_[i]) - b);
  }

  void reserve(std::size_t rows, std::size_t text_bytes = 0) {
    ends_.reserve(rows);
    data_.reserve(text_bytes);
  }

  void push_back(std::string_view s) {
    data_.append(s);
    ends_.push_back(data_.size());
  }

  // A row written in pieces: any number of append_part calls, then end_row.
  void append_part(std::string_view s) { data_.append(s); }
  void append_part(char c) { data_.push_back(c); }
  void end_row() { ends_.push_back(data_.size()); }

  // Bytes of text held by the whole column.
  std::size_t text_bytes() const { return data_.size(); }

 private:
  std::string data_;
  std::vector<std::uint64_t> ends_;
};

// A text column whose cells may be absent (None in Python). An absent cell holds no bytes.
class OptTextColumn {
 public:
  std::size_t size() const { return present_.size(); }
  bool empty() const { return present_.empty(); }

  std::optional<std::string_view> operator[](std::size_t i) const {
    if (!present_[i]) return std::nullopt;
    return text_[i];
  }
  bool has(std::size_t i) const { return present_[i] != 0; }

  void reserve(std::size_t rows) {
    text_.reserve(rows);
    present_.reserve(rows);
  }

  void push_back(std::optional<std::string_view> s) {
    text_.push_back(s ? *s : std::string_view());
    present_.push_back(s ? 1 : 0);
  }
  void push_back(const std::optional<std::string>& s) {
    if (s) {
      push_back(std::string_view(*s));
    } else {
      push_absent();
    }
  }
  void push_absent() { push_back(std::optional<std::string_view>()); }

 private:
  TextColumn text_;
  std::vector<std::uint8_t> present_;
};

// Where a row's data comes from: the object's own definitions, or those of its type object.
enum class RowSource : std::uint8_t { Instance = 0, Type = 1 };

inline std::string_view row_source_text(RowSource s) {
  return s == RowSource::Instance ? std::string_view("instance") : std::string_view("type");
}

}  // namespace brenlow
