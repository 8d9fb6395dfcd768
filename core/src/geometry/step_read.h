#pragma once
// Record access shared by the geometry readers: fetch a record of an expected keyword, read one
// argument as a reference, a number or a list. Readers never fail loudly: anything absent,
// malformed or of another kind is "none".
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "geometry/geom.h"
#include "lexer.h"

namespace brenlow::mesh {

// Deepest nesting that any walk over model references (mapped items, composite curves, style
// assignments, representation items) follows; a branch past it is dropped.
inline constexpr int kMaxReferenceDepth = 64;

// The record #id when it exists and its keyword equals `keyword` ignoring ASCII case.
inline std::optional<RecordText> fetch_as(const EntityTable& t, StepId id, std::string_view keyword) {
  auto r = get_record(t, id);
  if (!r || !ascii_iequals(r->keyword, keyword)) return std::nullopt;
  return r;
}

// Argument `i` parsed, or Null when there are not that many arguments.
inline StepValue arg_value(const ArgList& a, std::size_t i) {
  return i < a.size() ? parse_value(a[i]) : StepValue();
}
inline std::optional<StepId> arg_ref(const ArgList& a, std::size_t i) {
  if (i >= a.size()) return std::nullopt;
  return parse_value(a[i]).as_ref();
}
inline std::optional<double> arg_real(const ArgList& a, std::size_t i) {
  if (i >= a.size()) return std::nullopt;
  return parse_value(a[i]).as_real();
}
// The inner text of argument `i` when it is a list.
inline std::optional<std::string_view> arg_list(const ArgList& a, std::size_t i) {
  if (i >= a.size()) return std::nullopt;
  StepValue v = parse_value(a[i]);
  if (!v.is_list()) return std::nullopt;
  return v.slice();
}
// True when argument `i` is the enumeration .T. exactly.
inline bool arg_is_true(const ArgList& a, std::size_t i) {
  if (i >= a.size()) return false;
  StepValue v = parse_value(a[i]);
  return v.is_enum() && v.slice() == "T";
}

// The numbers of a list's inner text, in order; every element that is not a number is skipped.
inline std::vector<double> list_reals(std::string_view inner) {
  std::vector<double> out;
  ArgList items = split_args(inner);
  out.reserve(items.size());
  for (std::string_view it : items) {
    StepValue v = parse_value(it);
    if (v.is_real()) out.push_back(v.real());
  }
  return out;
}

// double -> nearest float, explicitly: NaN stays NaN, values at or beyond the rounding boundary
// above the largest float become infinite (never an out-of-range conversion).
inline float to_f32(double v) {
  constexpr double kOverflow = 3.4028235677973366e38;  // FLT_MAX plus half an ulp
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// The first three numbers of a coordinate list as a 32-bit point, a missing one being 0.
inline Vec3f point_of(const std::vector<double>& c) {
  return {c.size() > 0 ? to_f32(c[0]) : 0.0f, c.size() > 1 ? to_f32(c[1]) : 0.0f,
          c.size() > 2 ? to_f32(c[2]) : 0.0f};
}

// An IFCCARTESIANPOINT as a 32-bit point (a 2D point gets z = 0); none for another record or a
// Coordinates attribute that is not a list.
inline std::optional<Vec3f> read_cartesian_point_f32(const EntityTable& t, StepId id) {
  auto r = fetch_as(t, id, "IFCCARTESIANPOINT");
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  auto inner = arg_list(a, 0);
  if (!inner) return std::nullopt;
  return point_of(list_reals(*inner));
}

}  // namespace brenlow::mesh
