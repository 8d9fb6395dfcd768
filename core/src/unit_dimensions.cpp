/*
 * Works out which SI base quantities a unit measures, as seven exponents, and writes them as text.
 * unit_type_dimensions looks a type name up in a fixed table; unit_dimensions follows a record
 * through the UnitTable to SI unit names, looks up their types in the same table and adds the
 * results together for derived units. The recursion carries a depth and a shared step budget, so
 * reference cycles and wide fan-out come to an end. No result means the dimensions are unknown,
 * which differs from seven zeros.
 */
#include "unit_dimensions.h"

#include <fmt/format.h>

#include <cstdint>

#include "util/numfmt.h"

namespace brenlow {

namespace {

struct TypeDimensions {
  std::string_view unit_type;
  UnitDimensions d;  // m, kg, s, A, K, mol, cd
};

// Each row is in the order m, kg, s, A, K, mol, cd, so FORCEUNIT's 1, 1, -2 reads m·kg·s-2. Angles
// count as plain ratios with seven zeros, which is why LUMINOUSFLUXUNIT has the same row as
// LUMINOUSINTENSITYUNIT. Several types share a row, as torque and energy do, so dimensions cannot
// be turned back into one type.
constexpr TypeDimensions kTypeDimensions[] = {
    {"LENGTHUNIT", {{1, 0, 0, 0, 0, 0, 0}}},
    {"MASSUNIT", {{0, 1, 0, 0, 0, 0, 0}}},
    {"TIMEUNIT", {{0, 0, 1, 0, 0, 0, 0}}},
    {"ELECTRICCURRENTUNIT", {{0, 0, 0, 1, 0, 0, 0}}},
    {"THERMODYNAMICTEMPERATUREUNIT", {{0, 0, 0, 0, 1, 0, 0}}},
    {"AMOUNTOFSUBSTANCEUNIT", {{0, 0, 0, 0, 0, 1, 0}}},
    {"LUMINOUSINTENSITYUNIT", {{0, 0, 0, 0, 0, 0, 1}}},
    {"AREAUNIT", {{2, 0, 0, 0, 0, 0, 0}}},
    {"VOLUMEUNIT", {{3, 0, 0, 0, 0, 0, 0}}},
    {"PLANEANGLEUNIT", {{0, 0, 0, 0, 0, 0, 0}}},
    {"SOLIDANGLEUNIT", {{0, 0, 0, 0, 0, 0, 0}}},
    {"FREQUENCYUNIT", {{0, 0, -1, 0, 0, 0, 0}}},
    {"FORCEUNIT", {{1, 1, -2, 0, 0, 0, 0}}},
    {"PRESSUREUNIT", {{-1, 1, -2, 0, 0, 0, 0}}},
    {"ENERGYUNIT", {{2, 1, -2, 0, 0, 0, 0}}},
    {"POWERUNIT", {{2, 1, -3, 0, 0, 0, 0}}},
    {"ELECTRICCHARGEUNIT", {{0, 0, 1, 1, 0, 0, 0}}},
    {"ELECTRICVOLTAGEUNIT", {{2, 1, -3, -1, 0, 0, 0}}},
    {"ELECTRICCAPACITANCEUNIT", {{-2, -1, 4, 2, 0, 0, 0}}},
    {"ELECTRICRESISTANCEUNIT", {{2, 1, -3, -2, 0, 0, 0}}},
    {"ELECTRICCONDUCTANCEUNIT", {{-2, -1, 3, 2, 0, 0, 0}}},
    {"MAGNETICFLUXUNIT", {{2, 1, -2, -1, 0, 0, 0}}},
    {"MAGNETICFLUXDENSITYUNIT", {{0, 1, -2, -1, 0, 0, 0}}},
    {"INDUCTANCEUNIT", {{2, 1, -2, -2, 0, 0, 0}}},
    {"LUMINOUSFLUXUNIT", {{0, 0, 0, 0, 0, 0, 1}}},
    {"ILLUMINANCEUNIT", {{-2, 0, 0, 0, 0, 0, 1}}},
    {"RADIOACTIVITYUNIT", {{0, 0, -1, 0, 0, 0, 0}}},
    {"ABSORBEDDOSEUNIT", {{2, 0, -2, 0, 0, 0, 0}}},
    {"DOSEEQUIVALENTUNIT", {{2, 0, -2, 0, 0, 0, 0}}},
    // The derived unit types.
    {"ACCELERATIONUNIT", {{1, 0, -2, 0, 0, 0, 0}}},
    {"ANGULARVELOCITYUNIT", {{0, 0, -1, 0, 0, 0, 0}}},
    {"AREADENSITYUNIT", {{-2, 1, 0, 0, 0, 0, 0}}},
    {"COMPOUNDPLANEANGLEUNIT", {{0, 0, 0, 0, 0, 0, 0}}},
    {"CURVATUREUNIT", {{-1, 0, 0, 0, 0, 0, 0}}},
    {"DYNAMICVISCOSITYUNIT", {{-1, 1, -1, 0, 0, 0, 0}}},
    {"HEATFLUXDENSITYUNIT", {{0, 1, -3, 0, 0, 0, 0}}},
    {"HEATINGVALUEUNIT", {{2, 0, -2, 0, 0, 0, 0}}},
    {"INTEGERCOUNTRATEUNIT", {{0, 0, -1, 0, 0, 0, 0}}},
    {"ISOTHERMALMOISTURECAPACITYUNIT", {{3, -1, 0, 0, 0, 0, 0}}},
    {"KINEMATICVISCOSITYUNIT", {{2, 0, -1, 0, 0, 0, 0}}},
    {"LINEARFORCEUNIT", {{0, 1, -2, 0, 0, 0, 0}}},
    {"LINEARMOMENTUNIT", {{1, 1, -2, 0, 0, 0, 0}}},
    {"LINEARSTIFFNESSUNIT", {{0, 1, -2, 0, 0, 0, 0}}},
    {"LINEARVELOCITYUNIT", {{1, 0, -1, 0, 0, 0, 0}}},
    {"LUMINOUSINTENSITYDISTRIBUTIONUNIT", {{0, 0, 0, 0, 0, 0, 0}}},
    {"MASSDENSITYUNIT", {{-3, 1, 0, 0, 0, 0, 0}}},
    {"MASSFLOWRATEUNIT", {{0, 1, -1, 0, 0, 0, 0}}},
    {"MASSPERLENGTHUNIT", {{-1, 1, 0, 0, 0, 0, 0}}},
    {"MODULUSOFELASTICITYUNIT", {{-1, 1, -2, 0, 0, 0, 0}}},
    {"MODULUSOFLINEARSUBGRADEREACTIONUNIT", {{-1, 1, -2, 0, 0, 0, 0}}},
    {"MODULUSOFROTATIONALSUBGRADEREACTIONUNIT", {{1, 1, -2, 0, 0, 0, 0}}},
    {"MODULUSOFSUBGRADEREACTIONUNIT", {{-2, 1, -2, 0, 0, 0, 0}}},
    {"MOLECULARWEIGHTUNIT", {{0, 1, 0, 0, 0, -1, 0}}},
    {"MOMENTOFINERTIAUNIT", {{4, 0, 0, 0, 0, 0, 0}}},
    {"PLANARFORCEUNIT", {{-1, 1, -2, 0, 0, 0, 0}}},
    {"ROTATIONALFREQUENCYUNIT", {{0, 0, -1, 0, 0, 0, 0}}},
    {"ROTATIONALMASSUNIT", {{2, 1, 0, 0, 0, 0, 0}}},
    {"ROTATIONALSTIFFNESSUNIT", {{2, 1, -2, 0, 0, 0, 0}}},
    {"SECTIONAREAINTEGRALUNIT", {{5, 0, 0, 0, 0, 0, 0}}},
    {"SECTIONMODULUSUNIT", {{3, 0, 0, 0, 0, 0, 0}}},
    {"SHEARMODULUSUNIT", {{-1, 1, -2, 0, 0, 0, 0}}},
    {"SOUNDPOWERUNIT", {{2, 1, -3, 0, 0, 0, 0}}},
    {"SOUNDPRESSUREUNIT", {{-1, 1, -2, 0, 0, 0, 0}}},
    {"SPECIFICHEATCAPACITYUNIT", {{2, 0, -2, 0, -1, 0, 0}}},
    {"TEMPERATUREGRADIENTUNIT", {{-1, 0, 0, 0, 1, 0, 0}}},
    {"TEMPERATURERATEOFCHANGEUNIT", {{0, 0, -1, 0, 1, 0, 0}}},
    {"THERMALADMITTANCEUNIT", {{0, 1, -3, 0, -1, 0, 0}}},
    {"THERMALCONDUCTANCEUNIT", {{1, 1, -3, 0, -1, 0, 0}}},
    {"THERMALEXPANSIONCOEFFICIENTUNIT", {{0, 0, 0, 0, -1, 0, 0}}},
    {"THERMALRESISTANCEUNIT", {{0, -1, 3, 0, 1, 0, 0}}},
    {"THERMALTRANSMITTANCEUNIT", {{0, 1, -3, 0, -1, 0, 0}}},
    {"TORQUEUNIT", {{2, 1, -2, 0, 0, 0, 0}}},
    {"VOLUMETRICFLOWRATEUNIT", {{3, 0, -1, 0, 0, 0, 0}}},
    {"WARPINGCONSTANTUNIT", {{6, 0, 0, 0, 0, 0, 0}}},
    {"WARPINGMOMENTUNIT", {{3, 1, -2, 0, 0, 0, 0}}},
};

// Levels 0 to 8 are resolved; a unit that refers back to itself runs into this limit.
constexpr std::uint64_t kMaxDepth = 8;
// Steps allowed for one outside call: a derived unit may fan out at every level.
constexpr std::uint64_t kBudget = 1u << 16;

}  // namespace

// Scans the table and takes the first match. Callers that compare kinds take a missing result as
// nothing to compare with, not as a mismatch.
std::optional<UnitDimensions> unit_type_dimensions(std::string_view unit_type) {
  for (const TypeDimensions& t : kTypeDimensions) {
    if (ascii_iequals(t.unit_type, unit_type)) return t.d;
  }
  return std::nullopt;
}

// Starts a fresh budget for an outside call; code already inside a resolution uses the other
// overload to keep spending the same one.
std::optional<UnitDimensions> unit_dimensions(const UnitTable& table, StepId id) {
  std::uint64_t budget = kBudget;
  return unit_dimensions(table, id, 0, budget);
}

std::optional<UnitDimensions> unit_dimensions(const UnitTable& table, StepId id, std::uint64_t depth,
                                              std::uint64_t& budget) {
  // Tested before the lookup, so each visited id costs one step even when it has no record.
  if (depth > kMaxDepth || budget == 0) return std::nullopt;
  --budget;
  auto it = table.records.find(id);
  if (it == table.records.end()) return std::nullopt;
  const UnitRecord& rec = it->second;
  if (const auto* si = std::get_if<SiUnit>(&rec)) {
    // Goes by the unit's name; its declared type and its prefix play no part, so a millimetre and
    // a metre measure the same.
    const std::optional<std::string_view> measured = si_name_unit_type(si->name);
    return measured ? unit_type_dimensions(*measured) : std::nullopt;
  }
  if (const auto* cb = std::get_if<ConversionBasedUnit>(&rec)) {
    if (!cb->conversion_factor) return std::nullopt;
    auto mit = table.records.find(*cb->conversion_factor);
    const MeasureWithUnit* m = mit == table.records.end() ? nullptr : std::get_if<MeasureWithUnit>(&mit->second);
    // The factor's number does not matter here, only the unit it is counted in.
    if (!m || !m->unit) return std::nullopt;
    return unit_dimensions(table, *m->unit, depth + 1, budget);
  }
  if (const auto* d = std::get_if<DerivedUnit>(&rec)) {
    // An empty product would come out as seven zeros and pass for a dimensionless unit.
    if (d->elements.empty()) return std::nullopt;
    UnitDimensions sum;
    for (StepId el : d->elements) {
      auto eit = table.records.find(el);
      const DerivedUnitElement* de =
          eit == table.records.end() ? nullptr : std::get_if<DerivedUnitElement>(&eit->second);
      if (!de || !de->unit || !de->exponent) return std::nullopt;
      const std::optional<UnitDimensions> part = unit_dimensions(table, *de->unit, depth + 1, budget);
      if (!part) return std::nullopt;
      // Raising a unit to a power multiplies its exponents, and a product adds them. Watt (2, 1,
      // -3) to the power 1 and metre to the power -2 give 0, 1, -3, the row of
      // HEATFLUXDENSITYUNIT.
      for (std::size_t k = 0; k < sum.exponents.size(); ++k) sum.exponents[k] += part->exponents[k] * *de->exponent;
    }
    return sum;
  }
  return std::nullopt;
}

// Exponents of 0 are left out and an exponent of 1 is written as the bare symbol: 1, 1, -2 gives
// m·kg·s-2.
std::string dimensions_text(const UnitDimensions& d) {
  // Same order as the exponents array, as both are indexed by k.
  static constexpr std::string_view kSymbols[] = {"m", "kg", "s", "A", "K", "mol", "cd"};
  std::string out;
  for (std::size_t k = 0; k < d.exponents.size(); ++k) {
    const double e = d.exponents[k];
    if (e == 0.0) continue;
    if (!out.empty()) out += "·";
    out += kSymbols[k];
    if (e != 1.0) out += fmt_double_short(e);
  }
  return out.empty() ? std::string("1") : out;
}

}  // namespace brenlow
