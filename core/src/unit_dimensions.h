#pragma once
// What a unit measures, as the exponents of the seven SI base quantities, worked out from what
// the unit is made of: its declared type may say another kind than its parts, and a unit of a
// user-defined type says nothing of its kind by its type.
#include <array>
#include <cstdint>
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

// The dimensions of a unit record from what it is made of, whatever its declared type: an SI
// unit's by its name, a conversion-based unit's by its ConversionFactor's unit, a derived unit's
// by its elements, each to its exponent. Nothing when some part has none (a context-dependent or
// monetary unit, neither of which converts; an unknown SI name; a broken reference; definitions
// nested too deeply).
std::optional<UnitDimensions> unit_dimensions(const UnitTable& table, StepId id);
// The same, `depth` levels below a unit being resolved, each record visited taken from `budget`
// (nothing once it is spent).
std::optional<UnitDimensions> unit_dimensions(const UnitTable& table, StepId id, std::uint64_t depth,
                                              std::uint64_t& budget);

// The dimensions in SI base unit symbols, as "m2·kg·s-3"; "1" for none.
std::string dimensions_text(const UnitDimensions& d);

}  // namespace brenlow
