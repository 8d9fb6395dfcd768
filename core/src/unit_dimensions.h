#pragma once
// What a unit measures, as the exponents of the seven SI base quantities: a unit of a
// user-defined type says nothing of its kind by its type, and is told by what it is made of.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "units.h"

namespace brenlow {

// Exponents of length, mass, time, electric current, thermodynamic temperature, amount of
// substance and luminous intensity (the order of IfcDimensionalExponents). Plane and solid
// angles are ratios, as in SI: a radian has no dimension. Exponents are kept as doubles, so
// crafted exponents multiplied through nested units never overflow.
struct UnitDimensions {
  std::array<double, 7> exponents{};
  bool operator==(const UnitDimensions&) const = default;
};

// The dimensions of a unit type (compared ignoring ASCII case); nothing for USERDEFINED, for a
// type of no fixed dimensions (a level in decibels, pH) and for an unknown text.
std::optional<UnitDimensions> unit_type_dimensions(std::string_view unit_type);

// The dimensions of a unit record: its declared type's, or for a unit of a user-defined type (or
// of none) those of what it is made of (a derived unit's elements, each to its exponent; a
// conversion-based unit's unit). Nothing when some part has none (a context-dependent or
// monetary unit, a broken reference, definitions nested too deeply).
std::optional<UnitDimensions> unit_dimensions(const UnitTable& table, StepId id);

// The dimensions in SI base unit symbols, as "m2·kg·s-3"; "1" for none.
std::string dimensions_text(const UnitDimensions& d);

}  // namespace brenlow
