#pragma once
// The IfcTester-shaped JSON report of one IDS document: the layout of the JSON reporter of the
// IfcTester checker, so that tools built around it can read brenlow's results. Keys the
// reference layout lacks begin with "brenlow_".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entity_table.h"
#include "ids/ir.h"
#include "ids/report.h"

namespace brenlow::ids {

// A JSON value. Object keys are fixed texts of the program, kept in insertion order.
struct J {
  // Raw and RawRef hold an already serialised value (RawRef: a view of text that outlives the
  // value, for texts repeated many times in one report).
  enum class Tag : uint8_t { Null, Bool, Int, Text, Array, Object, Raw, RawRef };
  Tag tag = Tag::Null;
  bool boolean = false;
  int64_t integer = 0;
  std::string text;  // Text, Raw
  std::string_view ref;  // RawRef
  // One key and its value, defined after J: inside J's own definition J is incomplete, and
  // only a vector (not a pair) may name an incomplete type. For the same reason the special
  // members, which need the complete element types, are defined after it.
  struct Member;
  std::vector<J> array;
  std::vector<Member> object;

  J();
  J(const J&);
  J(J&&) noexcept;
  J& operator=(const J&);
  J& operator=(J&&) noexcept;
  ~J();

  static J null() { return J{}; }
  static J of(bool b) {
    J j;
    j.tag = Tag::Bool;
    j.boolean = b;
    return j;
  }
  static J of(int64_t i) {
    J j;
    j.tag = Tag::Int;
    j.integer = i;
    return j;
  }
  static J of(std::string s) {
    J j;
    j.tag = Tag::Text;
    j.text = std::move(s);
    return j;
  }
  static J of(std::string_view s) { return of(std::string(s)); }
  static J of(const char* s) { return of(std::string(s)); }
  static J of(const std::optional<std::string>& s) { return s ? of(*s) : null(); }
  static J arr() {
    J j;
    j.tag = Tag::Array;
    return j;
  }
  static J obj() {
    J j;
    j.tag = Tag::Object;
    return j;
  }
  static J raw(std::string serialised) {
    J j;
    j.tag = Tag::Raw;
    j.text = std::move(serialised);
    return j;
  }
  static J raw_ref(std::string_view serialised) {
    J j;
    j.tag = Tag::RawRef;
    j.ref = serialised;
    return j;
  }
  J& add(std::string_view key, J value);
  J& push(J value) {
    array.push_back(std::move(value));
    return *this;
  }
};

struct J::Member {
  std::string_view key;
  J value;
};

inline J::J() = default;
inline J::J(const J&) = default;
inline J::J(J&&) noexcept = default;
inline J& J::operator=(const J&) = default;
inline J& J::operator=(J&&) noexcept = default;
inline J::~J() = default;

inline J& J::add(std::string_view key, J value) {
  object.push_back(Member{key, std::move(value)});
  return *this;
}

// Compact JSON text, keys in insertion order.
std::string write_report_json(const J& value);
void append_report_json(std::string& out, const J& value);
void append_json_string(std::string& out, std::string_view text);

// "#<id>=<IfcType>(<arguments>)", or null when the table has no such record.
J step_record_text(const EntityTable& table, StepId id);

J ifctester_value_json(const IdsValue& value);

// Everything one document's JSON needs besides the document itself.
struct JsonContext {
  const IdsReport& report;
  const EntityTable& table;
  IfcVersion version;
  std::string_view schema_text;  // the HEADER's FILE_SCHEMA, trimmed and upper-cased
  std::string_view date;
  std::optional<std::string_view> filepath;
};

// For every specs row, its half-open ranges of element rows and of failure rows.
struct RowRanges {
  std::vector<std::pair<size_t, size_t>> elements;
  std::vector<std::pair<size_t, size_t>> failures;
};
RowRanges spec_row_ranges(const IdsReport& report);

// The JSON text of one document; `first_row` is the specs row of its first specification.
std::string ifctester_document_text(const JsonContext& ctx, const IdsDocument& document,
                                    size_t ids_index, size_t first_row, const RowRanges& ranges);

// The final component of a file-system path, "" when it has none (a root, or ending in "..").
std::string path_file_name(std::string_view path);

}  // namespace brenlow::ids
