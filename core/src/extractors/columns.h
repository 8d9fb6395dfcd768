#pragma once
// Text columns of the extractors' row tables. A column owns all its texts in one contiguous
// buffer with an end offset per row, so appending a row is a copy into the buffer rather than an
// allocation per cell, and a reader gets each cell as a view into the column.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow {

// Reads a column's cells in order, each as its column's operator[] gives it.
template <class Column, class Value>
class CellIterator {
 public:
  CellIterator(const Column* column, std::size_t i) : column_(column), i_(i) {}
  Value operator*() const { return (*column_)[i_]; }
  CellIterator& operator++() {
    ++i_;
    return *this;
  }
  bool operator==(const CellIterator& other) const { return i_ == other.i_; }

 private:
  const Column* column_;
  std::size_t i_;
};

class TextColumn {
 public:
  using value_type = std::string_view;
  using const_iterator = CellIterator<TextColumn, std::string_view>;

  TextColumn() = default;
  TextColumn(TextColumn&&) noexcept = default;
  TextColumn& operator=(TextColumn&&) noexcept = default;
  TextColumn(const TextColumn& other) : used_(0), capacity_(0), ends_(other.ends_) {
    if (other.used_) {
      grow_to(other.used_);
      std::memcpy(data_.get(), other.data_.get(), other.used_);
      used_ = other.used_;
    }
  }
  TextColumn& operator=(const TextColumn& other) {
    if (this != &other) *this = TextColumn(other);
    return *this;
  }

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  std::string_view operator[](std::size_t i) const {
    const std::size_t b = i == 0 ? 0 : static_cast<std::size_t>(ends_[i - 1]);
    return std::string_view(data_.get() + b, static_cast<std::size_t>(ends_[i]) - b);
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  // Equal cell by cell.
  bool operator==(const TextColumn& other) const {
    return ends_ == other.ends_ && (used_ == 0 || std::memcmp(data_.get(), other.data_.get(), used_) == 0);
  }

  void reserve(std::size_t rows, std::size_t text_bytes = 0) {
    ends_.reserve(rows);
    if (text_bytes > capacity_) grow_to(text_bytes);
  }

  void push_back(std::string_view s) {
    append_part(s);
    end_row();
  }

  // A row written in pieces: any number of append_part calls, then end_row.
  void append_part(std::string_view s) {
    const std::size_t n = s.size();
    if (capacity_ - used_ < n) grow_to(std::max(2 * capacity_, used_ + n));
    copy_small(data_.get() + used_, s.data(), n);
    used_ += n;
  }
  void append_part(char c) {
    if (capacity_ == used_) grow_to(std::max<std::size_t>(2 * capacity_, 64));
    data_[used_++] = c;
  }
  void end_row() { ends_.push_back(used_); }

  // Bytes of text held by the whole column.
  std::size_t text_bytes() const { return used_; }

  // Appends the rows of `other` after this column's.
  void append(const TextColumn& other) {
    if (other.empty()) return;
    const std::uint64_t base = used_;
    if (other.used_) {
      if (capacity_ - used_ < other.used_) grow_to(std::max(2 * capacity_, used_ + other.used_));
      std::memcpy(data_.get() + used_, other.data_.get(), other.used_);
      used_ += other.used_;
    }
    ends_.reserve(ends_.size() + other.ends_.size());
    for (std::uint64_t end : other.ends_) ends_.push_back(base + end);
  }

  // A join of many columns side by side: extend() makes room for `rows` more rows of `bytes`
  // more bytes of text, which write_at() then fills with whole columns, each at its own first
  // row and text offset inside that room. Different columns may be written from different
  // threads; the column is read only once all of the room is written.
  void extend(std::size_t rows, std::size_t bytes) {
    if (capacity_ - used_ < bytes) grow_to(used_ + bytes);
    used_ += bytes;
    ends_.resize(ends_.size() + rows);
  }
  void write_at(std::size_t row, std::size_t at, const TextColumn& part) {
    if (part.used_) std::memcpy(data_.get() + at, part.data_.get(), part.used_);
    std::uint64_t* ends = ends_.data() + row;
    for (std::size_t i = 0; i < part.ends_.size(); ++i) ends[i] = at + part.ends_[i];
  }

 private:
  // Cells are short (names, GlobalIds, values): copied inline, without a library call, when
  // they fit 32 bytes. Every load and store stays inside the n bytes.
  static void copy_small(char* d, const char* s, std::size_t n) {
    if (n >= 8 && n <= 16) {
      std::uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + n - 8, 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + n - 8, &b, 8);
    } else if (n > 16 && n <= 32) {
      std::uint64_t a[2], b[2];
      std::memcpy(a, s, 16);
      std::memcpy(b, s + n - 16, 16);
      std::memcpy(d, a, 16);
      std::memcpy(d + n - 16, b, 16);
    } else if (n < 8) {
      for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
    } else {
      std::memcpy(d, s, n);
    }
  }

  void grow_to(std::size_t capacity) {
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (used_) std::memcpy(bigger.get(), data_.get(), used_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::vector<std::uint64_t> ends_;
};

// A text column whose cells may be absent (None in Python). An absent cell holds no bytes.
class OptTextColumn {
 public:
  using value_type = std::optional<std::string_view>;
  using const_iterator = CellIterator<OptTextColumn, std::optional<std::string_view>>;

  // A column of `rows` absent cells.
  static OptTextColumn absent(std::size_t rows) {
    OptTextColumn c;
    c.extend(rows, 0);
    return c;
  }

  std::size_t size() const { return present_.size(); }
  bool empty() const { return present_.empty(); }

  std::optional<std::string_view> operator[](std::size_t i) const {
    if (!present_[i]) return std::nullopt;
    return text_[i];
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  bool operator==(const OptTextColumn& other) const = default;
  bool has(std::size_t i) const { return present_[i] != 0; }

  void reserve(std::size_t rows, std::size_t text_bytes = 0) {
    text_.reserve(rows, text_bytes);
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

  std::size_t text_bytes() const { return text_.text_bytes(); }
  void append(const OptTextColumn& other) {
    text_.append(other.text_);
    present_.insert(present_.end(), other.present_.begin(), other.present_.end());
  }
  // As TextColumn::extend and write_at.
  void extend(std::size_t rows, std::size_t bytes) {
    text_.extend(rows, bytes);
    present_.resize(present_.size() + rows);
  }
  void write_at(std::size_t row, std::size_t at, const OptTextColumn& part) {
    text_.write_at(row, at, part.text_);
    std::copy(part.present_.begin(), part.present_.end(), present_.begin() + static_cast<std::ptrdiff_t>(row));
  }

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
