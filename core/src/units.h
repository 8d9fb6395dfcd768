#pragma once
// Project units: a model's unit records gathered into a UnitTable, any unit resolved to its
// factor and offset against SI base units, and the project's length unit as metres per native
// length unit (the unit scale applied to lengths everywhere).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "entity_table.h"
#include "lexer.h"
#include "util/hashing.h"
#include "util/result.h"

namespace brenlow {

struct EntityTable;

// IFCSIUNIT. Each text is empty when its argument is missing or not an enumeration.
struct SiUnit {
  std::string unit_type;  // argument 1
  std::string prefix;     // argument 2
  std::string name;       // argument 3
};

// IFCCONVERSIONBASEDUNIT and IFCCONVERSIONBASEDUNITWITHOFFSET.
struct ConversionBasedUnit {
  std::optional<StepId> dimensions;         // argument 0 when a reference
  std::optional<StepId> conversion_factor;  // argument 3 when a reference
  // Absent for IFCCONVERSIONBASEDUNIT; for the variant with offset always present: argument 4
  // as a number, or NaN when it is missing or not a number.
  std::optional<double> offset;
  std::string unit_type;  // argument 1 when an enumeration
  std::string name;       // argument 2 when a string
};

// IFCDERIVEDUNIT.
struct DerivedUnit {
  std::string unit_type;        // argument 1 when an enumeration
  std::vector<StepId> elements;  // the references of argument 0 when a list
};

// IFCDERIVEDUNITELEMENT.
struct DerivedUnitElement {
  std::optional<StepId> unit;            // argument 0 when a reference
  std::optional<std::int32_t> exponent;  // argument 1 when a whole number below 1e6 in magnitude
};

// IFCMONETARYUNIT.
struct MonetaryUnit {};

// IFCCONTEXTDEPENDENTUNIT.
struct ContextDependentUnit {
  std::string unit_type;  // argument 1 when an enumeration
};

// IFCMEASUREWITHUNIT.
struct MeasureWithUnit {
  std::optional<double> value;  // argument 0 read by parse_number_token
  std::optional<StepId> unit;   // argument 1 when a reference
};

// IFCDIMENSIONALEXPONENTS: the seven exponents (length, mass, time, electric current,
// thermodynamic temperature, amount of substance, luminous intensity) when each argument is a
// whole number below 1e6 in magnitude; absent otherwise.
struct DimensionalExponents {
  std::optional<std::array<double, 7>> exponents;
};

using UnitRecord = std::variant<SiUnit, ConversionBasedUnit, DerivedUnit, DerivedUnitElement,
                                MonetaryUnit, ContextDependentUnit, MeasureWithUnit, DimensionalExponents>;

struct UnitTable {
  // The units of the first IFCUNITASSIGNMENT (file order) whose Units list holds at least one
  // reference, as written; empty when there is none.
  std::vector<StepId> assignment_units;
  // One entry per unit record; a later record with the same id replaces the earlier.
  HashMap<StepId, UnitRecord> records;
};

// A value v in the unit is v * scale + offset in SI base units.
struct ResolvedUnit {
  double scale = 1.0;
  double offset = 0.0;
};

struct UnitError {
  enum class Kind : std::uint8_t {
    NotAUnit,          // id
    UnknownSiName,     // text = the name, id
    TypeMismatch,      // unit_type = the declared type, message, id
    UnknownPrefix,     // text = the prefix, id
    BrokenDefinition,  // message, id of the record at fault
    BrokenFactor,      // message, id of the conversion-based unit whose ConversionFactor chain is missing or malformed
    Unsupported,       // text = "IfcMonetaryUnit" or "IfcContextDependentUnit"
    OffsetInDerived,   // id of the element's unit
    TooDeep,           // id
  };
  Kind kind = Kind::NotAUnit;
  StepId id = 0;
  std::string text;
  std::string unit_type;
  std::string message;

  // A readable one-line description.
  std::string describe() const;
};

// True for the nine unit keywords and IFCDIMENSIONALEXPONENTS, compared ignoring ASCII case.
bool is_unit_entity(std::string_view keyword);

// Adds one unit record to the table (keyword compared ignoring ASCII case; other keywords are
// ignored). An IFCUNITASSIGNMENT only fills assignment_units, once.
void visit_unit_record(UnitTable& table, StepId id, std::string_view keyword, const ArgList& args);

// Every unit record of the table, in file order.
UnitTable build_unit_table(const EntityTable& table);
// The same, the table's unit records found side by side through `parallel` (an empty one: as above).
UnitTable build_unit_table(const EntityTable& table, const ParallelFor& parallel);

// Resolves one unit (depth 0 for every outside caller).
Result<ResolvedUnit, UnitError> resolve_unit(const UnitTable& table, StepId id, std::uint64_t depth = 0);

// The unit_type of the id's SI, conversion-based, derived or context-dependent unit record.
std::optional<std::string_view> declared_unit_type(const UnitTable& table, StepId id);
inline std::optional<std::string_view> unit_name(const UnitTable& table, StepId id) {
  return declared_unit_type(table, id);
}

// Metres per native length unit from the assigned units; every problem met is appended to
// `warnings`. A conversion-based length unit, or an SI one with a prefix, is refused when its
// scale is not sound (sound_length_scale), and a conversion-based one when it does not resolve
// (its factor missing or broken): measuring in metres instead would be as wrong. A unit that is
// ignored (an unknown prefix, a name that is no length, an offset) is refused to the geometry
// alike: `refused` takes it too, though its warning says that it is ignored.
std::optional<double> resolve_length_unit(const UnitTable& table, std::vector<std::string>& warnings);
// The same; when no length unit gives a scale and one was refused, `refused` takes the text that
// names that unit record and why (the first such unit), else it is cleared. The warnings then
// name each unit once: the refused one by the words of refused_length_unit_warning (also when it
// was ignored), with no further warning that none resolved.
std::optional<double> resolve_length_unit(const UnitTable& table, std::vector<std::string>& warnings,
                                          std::optional<std::string>* refused);

// The warning that reports a refused length unit (`why`: the text naming it and the reason).
std::string refused_length_unit_warning(std::string_view why);

// The model's plane-angle unit as radians per unit: the first assigned unit whose UnitType is
// PLANEANGLEUNIT (exact case) that resolves to a sound scale without an offset (resolve_usable_unit).
// When none does and one was refused, its warning is appended and `refused` (when given) takes
// the text naming that unit and why (the first such unit); else `refused` is cleared.
std::optional<double> resolve_plane_angle_unit(const UnitTable& table, std::vector<std::string>& warnings,
                                               std::optional<std::string>* refused);

// A unit the geometry cannot measure with, for which the geometry calls refuse the model: its
// kind ("length" or "plane-angle") and the text that names its record and why.
struct RefusedUnit {
  std::string_view kind;
  std::string why;
};

// The warning that reports a refused unit, in the words of refused_length_unit_warning.
std::string refused_unit_warning(const RefusedUnit& unit);

// The error text of a geometry call over a model whose unit is refused.
std::string refused_unit_error(std::string_view path, const RefusedUnit& unit);

// The units of a model as the geometry reads them: the length scale (resolve_length_unit), and
// in `refused` the unit the geometry calls refuse the model for: the length unit when no length
// unit gives a scale and one was refused or ignored, else the plane-angle unit when it is refused
// (resolve_plane_angle_unit); cleared when neither is.
std::optional<double> resolve_geometry_units(const UnitTable& table, std::vector<std::string>& warnings,
                                             std::optional<RefusedUnit>* refused);

// Why values in a unit of `unit_type` cannot be converted with this scale (SI units per unit):
// "not a finite positive number", or that it is one outside the single-precision range. Any
// unit's scale must be a normal single-precision number; a length unit's cube must be one too,
// since the geometry measures lengths, areas and volumes in metres in single precision. Nothing
// when the scale is sound.
std::optional<std::string_view> unsound_unit_scale(std::string_view unit_type, double scale);

// True when a length scale (metres per native unit) is sound (unsound_unit_scale).
bool sound_length_scale(double scale);

// Why sound_length_scale refuses a scale (empty for a sound one).
std::string_view unsound_scale_reason(double scale);

// Resolves a unit to measure values of `unit_type` with: the unit, or the text that names its
// record and why it cannot: it is declared as a unit of another type, it does not resolve (a
// conversion factor of another kind included), or what it is made of measures another kind
// (unit_dimensions; a unit of a user-defined type is told by that alone). The geometry's length
// and plane-angle units, index_ifc and IDS all decide by it.
Result<ResolvedUnit, std::string> resolve_unit_as(const UnitTable& table, StepId id, std::string_view unit_type);

// Resolves a unit to convert values with: the unit, or the text that names its record and why it
// is refused (resolve_unit_as refuses it for its declared unit type, or its scale is unsound for
// that type), in the words resolve_length_unit uses for a refused length unit.
Result<ResolvedUnit, std::string> resolve_usable_unit(const UnitTable& table, StepId id);

// Resolves a value's own unit, for a value of a measure of `unit_type`: the unit, or the text
// that names its record and why it is refused: resolve_unit_as refuses it, or its scale or offset
// is not a finite number (the scale also positive). No range of scales is imposed: the value is
// converted in double precision and never meshed.
Result<ResolvedUnit, std::string> resolve_value_unit(const UnitTable& table, StepId id, std::string_view unit_type);

// Why the geometry calls refuse the model: the length unit refused (see
// resolve_length_unit), when no other length unit gives one. Computed on the first request for a
// table, once, and kept with the table; safe to ask for concurrently.
std::optional<std::string> table_length_unit_refusal(const EntityTable& table);

// The model's plane-angle unit in radians per unit (resolve_plane_angle_unit), or why it is
// refused. Computed on the first request for a table, once, and kept with the table; safe to ask
// for concurrently.
std::optional<double> table_plane_angle_factor(const EntityTable& table);
std::optional<std::string> table_plane_angle_refusal(const EntityTable& table);

// The model's length unit in metres per unit, in double precision (table_unit_scale narrows it).
// Computed with table_unit_scale, once per table.
std::optional<double> table_length_factor(const EntityTable& table);

// build_unit_table + resolve_length_unit, the warnings discarded.
std::optional<double> project_unit_scale(const EntityTable& table);

// Metres per native length unit (nearest 32-bit float); absent when the model declares no
// length unit or it cannot be resolved. Computed on the first request for a table, once, and kept
// with the table; safe to ask for concurrently.
std::optional<float> table_unit_scale(const EntityTable& table);
// Gives the table the units that table_unit_scale and the other table_* unit requests compute
// on their first request, made from `units`, which must be build_unit_table(table): a reader that
// has built them already spares the first request reading the table again. Nothing happens when
// the table has them already.
void settle_table_units(const EntityTable& table, const UnitTable& units);
// The first record (file order) whose keyword is IFCUNITASSIGNMENT in any case. Computed on the
// first request for a table, once, and kept with the table; safe to ask for concurrently.
std::optional<StepId> table_unit_assignment(const EntityTable& table);

// The computation behind table_unit_assignment, run on every call.
std::optional<StepId> find_unit_assignment(const EntityTable& table);

// The unit type an IfcSIUnitName measures (exact upper case); absent for an unknown name.
std::optional<std::string_view> si_name_unit_type(std::string_view name);

// The factor of an SI prefix (exact upper case; "" is 1); absent for anything else.
std::optional<double> si_prefix_factor(std::string_view prefix);

// A number token, or the number written between the first '(' and the last ')' of a typed
// value such as IFCLENGTHMEASURE(0.3048).
std::optional<double> parse_number_token(std::string_view token);

// Argument `index` when it is an enumeration: its text between the dots (absent when that is
// not valid UTF-8, when the index is past the end, or for any other kind of value).
std::optional<std::string> enum_arg(const ArgList& args, std::size_t index);

}  // namespace brenlow
