/*
 * Turns the unit records of a model into factors to SI units and decides which length and
 * plane-angle units the geometry may use. build_unit_table gathers the records through
 * visit_unit_record into a UnitTable; resolve walks them down to SI units; the functions built on
 * it check the unit's kind and scale and put failures into words. A usable unit gives a number,
 * while a broken one gives a warning and a refusal text. For each EntityTable the chosen units are
 * computed once and kept in its slots.
 */
#include "units.h"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <new>

#include "entity_table.h"
#include "unit_dimensions.h"
#include "util/numfmt.h"

namespace brenlow {

namespace {

// A unit is resolved through levels 0 to 8; anything deeper, a cycle included, ends as TooDeep.
constexpr std::uint64_t kMaxDepth = 8;
// Resolution steps allowed for one outside call: derived units may fan out at every level, and
// a crafted file must not turn eight levels into an exponential walk.
constexpr std::uint64_t kResolveBudget = 1u << 16;

// How one IfcSIUnitName converts: the SI value is the number times factor times the prefix raised
// to prefix_power, plus offset.
struct SiName {
  std::string_view name;
  std::string_view unit_type;
  // The value of the unit without a prefix. GRAM has 0.001 because the SI base unit is the
  // kilogram, so KILO GRAM comes to 1000 * 0.001 = 1.
  double factor;
  // The prefix belongs to the length inside the unit: MILLI SQUARE_METRE is 0.001 squared, 1e-6
  // square metres, and not 0.001.
  int prefix_power;
  // Added after scaling, in SI units; only DEGREE_CELSIUS has one, 273.15 to reach kelvin.
  double offset;
};

constexpr SiName kSiNames[] = {
    {"METRE", "LENGTHUNIT", 1, 1, 0},
    {"METER", "LENGTHUNIT", 1, 1, 0},
    {"SQUARE_METRE", "AREAUNIT", 1, 2, 0},
    {"CUBIC_METRE", "VOLUMEUNIT", 1, 3, 0},
    {"GRAM", "MASSUNIT", 0.001, 1, 0},
    {"SECOND", "TIMEUNIT", 1, 1, 0},
    {"AMPERE", "ELECTRICCURRENTUNIT", 1, 1, 0},
    {"KELVIN", "THERMODYNAMICTEMPERATUREUNIT", 1, 1, 0},
    {"DEGREE_CELSIUS", "THERMODYNAMICTEMPERATUREUNIT", 1, 1, 273.15},
    {"MOLE", "AMOUNTOFSUBSTANCEUNIT", 1, 1, 0},
    {"CANDELA", "LUMINOUSINTENSITYUNIT", 1, 1, 0},
    {"RADIAN", "PLANEANGLEUNIT", 1, 1, 0},
    {"STERADIAN", "SOLIDANGLEUNIT", 1, 1, 0},
    {"HERTZ", "FREQUENCYUNIT", 1, 1, 0},
    {"NEWTON", "FORCEUNIT", 1, 1, 0},
    {"PASCAL", "PRESSUREUNIT", 1, 1, 0},
    {"JOULE", "ENERGYUNIT", 1, 1, 0},
    {"WATT", "POWERUNIT", 1, 1, 0},
    {"COULOMB", "ELECTRICCHARGEUNIT", 1, 1, 0},
    {"VOLT", "ELECTRICVOLTAGEUNIT", 1, 1, 0},
    {"FARAD", "ELECTRICCAPACITANCEUNIT", 1, 1, 0},
    {"OHM", "ELECTRICRESISTANCEUNIT", 1, 1, 0},
    {"SIEMENS", "ELECTRICCONDUCTANCEUNIT", 1, 1, 0},
    {"WEBER", "MAGNETICFLUXUNIT", 1, 1, 0},
    {"TESLA", "MAGNETICFLUXDENSITYUNIT", 1, 1, 0},
    {"HENRY", "INDUCTANCEUNIT", 1, 1, 0},
    {"LUMEN", "LUMINOUSFLUXUNIT", 1, 1, 0},
    {"LUX", "ILLUMINANCEUNIT", 1, 1, 0},
    {"BECQUEREL", "RADIOACTIVITYUNIT", 1, 1, 0},
    {"GRAY", "ABSORBEDDOSEUNIT", 1, 1, 0},
    {"SIEVERT", "DOSEEQUIVALENTUNIT", 1, 1, 0},
};

// Names are matched exactly, case included. The result points into the constant table, so it and
// the views in it stay valid for the whole run.
const SiName* find_si_name(std::string_view name) {
  for (const SiName& s : kSiNames) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

enum class UnitKeyword : std::uint8_t {
  None, Si, ConversionBased, ConversionBasedWithOffset, Derived, DerivedElement, Monetary,
  ContextDependent, MeasureWithUnit, Assignment, DimensionalExponents,
};

// A new keyword has to go under the case of its own length, or it is never compared; two keywords
// share the length 23.
UnitKeyword unit_keyword(std::string_view kw) {
  // A length test first, then the bytes.
  switch (kw.size()) {
    case 9:
      if (ascii_iequals(kw, "IFCSIUNIT")) return UnitKeyword::Si;
      break;
    case 14:
      if (ascii_iequals(kw, "IFCDERIVEDUNIT")) return UnitKeyword::Derived;
      break;
    case 15:
      if (ascii_iequals(kw, "IFCMONETARYUNIT")) return UnitKeyword::Monetary;
      break;
    case 17:
      if (ascii_iequals(kw, "IFCUNITASSIGNMENT")) return UnitKeyword::Assignment;
      break;
    case 18:
      if (ascii_iequals(kw, "IFCMEASUREWITHUNIT")) return UnitKeyword::MeasureWithUnit;
      break;
    case 21:
      if (ascii_iequals(kw, "IFCDERIVEDUNITELEMENT")) return UnitKeyword::DerivedElement;
      break;
    case 22:
      if (ascii_iequals(kw, "IFCCONVERSIONBASEDUNIT")) return UnitKeyword::ConversionBased;
      break;
    case 23:
      if (ascii_iequals(kw, "IFCCONTEXTDEPENDENTUNIT")) return UnitKeyword::ContextDependent;
      if (ascii_iequals(kw, "IFCDIMENSIONALEXPONENTS")) return UnitKeyword::DimensionalExponents;
      break;
    case 32:
      if (ascii_iequals(kw, "IFCCONVERSIONBASEDUNITWITHOFFSET"))
        return UnitKeyword::ConversionBasedWithOffset;
      break;
    default:
      break;
  }
  return UnitKeyword::None;
}

std::optional<StepId> ref_arg(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return std::nullopt;
  return parse_value(args[i]).as_ref();
}

std::string text_arg(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return {};
  StepValue v = parse_value(args[i]);
  return v.is_text() ? std::move(v.text()) : std::string();
}

// A decimal number with an optional sign, or the words for infinity and not-a-number in any case.
std::optional<double> parse_decimal_or_word(std::string_view t) {
  double v;
  // Ordinary numbers are settled here. The words below let an infinite or undefined factor through
  // as a number, and the later scale checks then refuse it as not finite.
  if (parse_double(t, v)) return v;
  std::string_view w = t;
  double sign = 1.0;
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
    sign = w[0] == '-' ? -1.0 : 1.0;
    w.remove_prefix(1);
  }
  if (ascii_iequals(w, "inf") || ascii_iequals(w, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (ascii_iequals(w, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  return std::nullopt;
}

// base^exp by repeated multiplication (a negative exponent takes the reciprocal). Exponents past
// 64 in magnitude square instead, so a crafted exponent cannot cost a million steps.
double int_power(double base, std::int64_t exp) {
  // The negation cannot overflow for the exponents used here: prefix powers are 1 to 3, and
  // visit_unit_record keeps only element exponents below a million in magnitude.
  const std::uint64_t n = exp < 0 ? static_cast<std::uint64_t>(-exp) : static_cast<std::uint64_t>(exp);
  double r = 1.0;
  if (n <= 64) {
    for (std::uint64_t k = 0; k < n; ++k) r *= base;
  } else {
    double b = base;
    // Takes one bit of n per turn while b runs through base, base^2, base^4 and so on. For n = 65
    // the bits for 1 and 64 are set, so r becomes base * base^64 after seven turns.
    for (std::uint64_t k = n; k; k >>= 1) {
      if (k & 1) r *= b;
      b *= b;
    }
  }
  // 10 to the power -2 is 1 / 100. When r has underflowed to 0 the result is infinite, which the
  // scale checks refuse.
  return exp < 0 ? 1.0 / r : r;
}

// The exponents of the IFCDIMENSIONALEXPONENTS record `id` refers to, when it holds them.
std::optional<UnitDimensions> written_dimensions(const UnitTable& table, std::optional<StepId> id) {
  if (!id) return std::nullopt;
  auto it = table.records.find(*id);
  if (it == table.records.end()) return std::nullopt;
  const auto* d = std::get_if<DimensionalExponents>(&it->second);
  if (!d || !d->exponents) return std::nullopt;
  return UnitDimensions{*d->exponents};
}

// Sets only the kind and the record id. The caller fills in text, message or unit_type, whichever
// describe() prints for that kind.
UnitError make_error(UnitError::Kind kind, StepId id) {
  UnitError e;
  e.kind = kind;
  e.id = id;
  return e;
}

// Gives scale and offset so that the SI value is scale * x + offset. An SI unit is answered from
// the table; conversion-based and derived units call back for the units they are made of, one
// level deeper. budget is shared by the whole walk, including the calls to unit_dimensions, so
// branches cannot each spend a full allowance. An error keeps the id of the record where it arose,
// which may not be the unit first asked for.
Result<ResolvedUnit, UnitError> resolve(const UnitTable& table, StepId id, std::uint64_t depth,
                                        std::uint64_t& budget) {
  if (depth > kMaxDepth || budget == 0) return std::unexpected(make_error(UnitError::Kind::TooDeep, id));
  --budget;
  auto it = table.records.find(id);
  if (it == table.records.end()) return std::unexpected(make_error(UnitError::Kind::NotAUnit, id));
  const UnitRecord& rec = it->second;

  if (const auto* si = std::get_if<SiUnit>(&rec)) {
    const SiName* name = find_si_name(si->name);
    if (!name) {
      UnitError e = make_error(UnitError::Kind::UnknownSiName, id);
      e.text = si->name;
      return std::unexpected(std::move(e));
    }
    if (!ascii_iequals(si->unit_type, name->unit_type)) {
      UnitError e = make_error(UnitError::Kind::TypeMismatch, id);
      e.unit_type = si->unit_type;
      e.message = fmt::format("IfcSIUnitName {} measures {}", si->name, name->unit_type);
      return std::unexpected(std::move(e));
    }
    std::optional<double> prefix = si_prefix_factor(si->prefix);
    if (!prefix) {
      UnitError e = make_error(UnitError::Kind::UnknownPrefix, id);
      e.text = si->prefix;
      return std::unexpected(std::move(e));
    }
    return ResolvedUnit{name->factor * int_power(*prefix, name->prefix_power), name->offset};
  }

  if (const auto* cb = std::get_if<ConversionBasedUnit>(&rec)) {
    auto broken = [&](std::string_view what, UnitError::Kind kind = UnitError::Kind::BrokenDefinition) {
      UnitError e = make_error(kind, id);
      e.message = fmt::format("IfcConversionBasedUnit {}: {}", cb->name, what);
      return std::unexpected(std::move(e));
    };
    // BrokenFactor marks a fault in this unit's own factor; unresolved_unit_text looks for that
    // kind together with a matching id to choose its wording.
    constexpr UnitError::Kind kChain = UnitError::Kind::BrokenFactor;
    if (!cb->conversion_factor) return broken("no ConversionFactor", kChain);
    auto mit = table.records.find(*cb->conversion_factor);
    const MeasureWithUnit* m =
        mit == table.records.end() ? nullptr : std::get_if<MeasureWithUnit>(&mit->second);
    if (!m) return broken("ConversionFactor is not an IfcMeasureWithUnit", kChain);
    if (!m->value) return broken("ValueComponent is not a number", kChain);
    if (!m->unit) return broken("UnitComponent is not a unit ref", kChain);
    auto mismatch = [&](std::string message) {
      UnitError e = make_error(UnitError::Kind::TypeMismatch, id);
      e.unit_type = cb->unit_type;
      e.message = std::move(message);
      return std::unexpected(std::move(e));
    };
    // A unit of a user-defined type measures what its factor measures, and its Dimensions, when
    // they are written, must say that kind. Any other measures the kind of its type, and so must
    // its factor: by the factor's declared type, and by what the factor is made of, whatever it is
    // declared as.
    if (ascii_iequals(cb->unit_type, "USERDEFINED")) {
      if (const std::optional<UnitDimensions> said = written_dimensions(table, cb->dimensions)) {
        // Nothing in have means some part is unknown, which is not a contradiction; resolve below
        // names what is wrong with it.
        const std::optional<UnitDimensions> have = unit_dimensions(table, *m->unit, depth + 1, budget);
        if (have && *have != *said)
          return mismatch(fmt::format("ConversionFactor unit #{} measures {}, not {} as its Dimensions say",
                                      *m->unit, dimensions_text(*have), dimensions_text(*said)));
      }
    } else {
      auto uit = table.records.find(*m->unit);
      // A derived unit's declared type is not held against it; only its dimensions are compared,
      // further down.
      if (uit != table.records.end() && !std::holds_alternative<DerivedUnit>(uit->second)) {
        // Type names are compared as well as dimensions, because kinds can share dimensions: hertz
        // declared as a FREQUENCYUNIT is refused as the factor of a RADIOACTIVITYUNIT.
        if (auto declared = declared_unit_type(table, *m->unit);
            declared && !ascii_iequals(*declared, "USERDEFINED") && !ascii_iequals(*declared, cb->unit_type))
          return mismatch(fmt::format("ConversionFactor unit #{} is a {}", *m->unit, *declared));
      }
      if (const std::optional<UnitDimensions> want = unit_type_dimensions(cb->unit_type)) {
        const std::optional<UnitDimensions> have = unit_dimensions(table, *m->unit, depth + 1, budget);
        if (have && *have != *want)
          return mismatch(fmt::format("ConversionFactor unit #{} measures {}", *m->unit, dimensions_text(*have)));
      }
    }
    auto inner = resolve(table, *m->unit, depth + 1, budget);
    if (!inner) return inner;
    const double own_offset = cb->offset.value_or(0.0);
    // visit_unit_record stores NaN for an offset it could not read, and this is where that is
    // refused.
    if (cb->offset && !std::isfinite(*cb->offset)) return broken("ConversionOffset is not a number");
    // The offset is counted in the factor's unit, so it is scaled by inner->scale and not by the
    // factor's number. With a factor of 25.4 and an offset of 10 over a millimetre, the scale is
    // 25.4 * 0.001 = 0.0254 and the offset 10 * 0.001 = 0.01.
    return ResolvedUnit{*m->value * inner->scale, inner->offset + own_offset * inner->scale};
  }

  if (const auto* d = std::get_if<DerivedUnit>(&rec)) {
    if (d->elements.empty()) {
      UnitError e = make_error(UnitError::Kind::BrokenDefinition, id);
      e.message = "IfcDerivedUnit without elements";
      return std::unexpected(std::move(e));
    }
    // Each part contributes its scale to the power of its exponent. Kilometres to the 1 and an
    // hour of 3600 s to the -1 give 1000 * (1 / 3600), about 0.2778 m/s.
    double product = 1.0;
    for (StepId el : d->elements) {
      auto eit = table.records.find(el);
      const DerivedUnitElement* de =
          eit == table.records.end() ? nullptr : std::get_if<DerivedUnitElement>(&eit->second);
      if (!de) return std::unexpected(make_error(UnitError::Kind::NotAUnit, el));
      if (!de->unit || !de->exponent) {
        UnitError e = make_error(UnitError::Kind::BrokenDefinition, el);
        e.message = "IfcDerivedUnitElement without Unit or Exponent";
        return std::unexpected(std::move(e));
      }
      auto inner = resolve(table, *de->unit, depth + 1, budget);
      if (!inner) return inner;
      // A product has no place for an offset: degrees Celsius per metre would depend on where the
      // scale starts. The error names the part, not the derived unit.
      if (inner->offset != 0.0) return std::unexpected(make_error(UnitError::Kind::OffsetInDerived, *de->unit));
      product *= int_power(inner->scale, *de->exponent);
    }
    return ResolvedUnit{product, 0.0};
  }

  if (std::holds_alternative<MonetaryUnit>(rec)) {
    UnitError e = make_error(UnitError::Kind::Unsupported, id);
    e.text = "IfcMonetaryUnit";
    return std::unexpected(std::move(e));
  }
  if (std::holds_alternative<ContextDependentUnit>(rec)) {
    UnitError e = make_error(UnitError::Kind::Unsupported, id);
    e.text = "IfcContextDependentUnit";
    return std::unexpected(std::move(e));
  }
  // Measures, derived-unit elements and dimensional exponents sit in the same map, so a reference
  // can reach one of them although it is no unit in itself.
  return std::unexpected(make_error(UnitError::Kind::NotAUnit, id));
}

}  // namespace

std::string UnitError::describe() const {
  switch (kind) {
    case Kind::NotAUnit:
      return fmt::format("#{} is not a unit", id);
    case Kind::UnknownSiName:
      return fmt::format("#{}: unknown IfcSIUnitName {}", id, text);
    case Kind::TypeMismatch:
      return fmt::format("#{} ({}): {}", id, unit_type, message);
    case Kind::UnknownPrefix:
      return fmt::format("#{}: unknown IfcSIPrefix {}", id, text);
    case Kind::BrokenDefinition:
    case Kind::BrokenFactor:
      return fmt::format("#{}: {}", id, message);
    case Kind::Unsupported:
      return fmt::format("#{}: {} is not supported", id, text);
    case Kind::OffsetInDerived:
      return fmt::format("#{}: a unit with an offset inside an IfcDerivedUnit", id);
    case Kind::TooDeep:
      return fmt::format("#{}: unit definitions nested too deeply", id);
  }
  return {};
}

bool is_unit_entity(std::string_view keyword) { return unit_keyword(keyword) != UnitKeyword::None; }

std::optional<std::string> enum_arg(const ArgList& args, std::size_t index) {
  if (index >= args.size()) return std::nullopt;
  StepValue v = parse_value(args[index]);
  if (!v.is_enum() || !is_valid_utf8(v.slice())) return std::nullopt;
  return std::string(v.slice());
}

// Stores one record in the form resolve reads. Bad or absent arguments are not reported here: they
// leave a field empty or NaN, and the functions that use the field deal with it later. A repeated
// id replaces the earlier record.
void visit_unit_record(UnitTable& table, StepId id, std::string_view keyword, const ArgList& args) {
  const UnitKeyword k = unit_keyword(keyword);
  auto enum_or_empty = [&](std::size_t i) { return enum_arg(args, i).value_or(std::string()); };
  switch (k) {
    case UnitKeyword::None:
      return;
    case UnitKeyword::Assignment:
      // The first assignment that lists units is kept, so later ones change nothing; an empty list
      // does not block the next.
      if (table.assignment_units.empty()) table.assignment_units = arg_refs(args, 0, true);
      return;
    case UnitKeyword::Si:
      // Argument 0 is passed over; the type, prefix and name follow it. An absent prefix is stored
      // as an empty string, which si_prefix_factor counts as 1.
      table.records[id] = SiUnit{enum_or_empty(1), enum_or_empty(2), enum_or_empty(3)};
      return;
    case UnitKeyword::ConversionBased:
    case UnitKeyword::ConversionBasedWithOffset: {
      ConversionBasedUnit u;
      u.dimensions = ref_arg(args, 0);
      u.conversion_factor = ref_arg(args, 3);
      if (k == UnitKeyword::ConversionBasedWithOffset) {
        std::optional<double> off = args.size() > 4 ? parse_number_token(args[4]) : std::nullopt;
        // NaN and not an empty offset: an empty one means the unit has none and counts as 0 in
        // resolve, which would hide an offset that cannot be read.
        u.offset = off.value_or(std::numeric_limits<double>::quiet_NaN());
      }
      u.unit_type = enum_or_empty(1);
      u.name = text_arg(args, 2);
      table.records[id] = std::move(u);
      return;
    }
    case UnitKeyword::Derived: {
      DerivedUnit u;
      u.unit_type = enum_or_empty(1);
      if (!args.empty()) {
        StepValue v = parse_value(args[0]);
        if (v.is_list()) u.elements = parse_ref_list(v.slice());
      }
      table.records[id] = std::move(u);
      return;
    }
    case UnitKeyword::DerivedElement: {
      DerivedUnitElement u;
      u.unit = ref_arg(args, 0);
      if (args.size() > 1) {
        StepValue v = parse_value(args[1]);
        // Only whole exponents below a million in magnitude are kept, so the cast to 32 bits
        // cannot overflow. An exponent of 0.5 leaves the field empty, and the derived unit is then
        // refused.
        if (v.is_real() && std::fabs(v.real()) < 1000000.0 && std::trunc(v.real()) == v.real())
          u.exponent = static_cast<std::int32_t>(v.real());
      }
      table.records[id] = u;
      return;
    }
    case UnitKeyword::Monetary:
      table.records[id] = MonetaryUnit{};
      return;
    case UnitKeyword::DimensionalExponents: {
      DimensionalExponents u;
      // All seven must be present and whole, or none is stored; half-read dimensions would be
      // taken for a contradiction in resolve.
      if (args.size() == 7) {
        std::array<double, 7> e{};
        bool whole = true;
        for (std::size_t k = 0; k < 7 && whole; ++k) {
          StepValue v = parse_value(args[k]);
          whole = v.is_real() && std::fabs(v.real()) < 1000000.0 && std::trunc(v.real()) == v.real();
          if (whole) e[k] = v.real();
        }
        if (whole) u.exponents = e;
      }
      table.records[id] = u;
      return;
    }
    case UnitKeyword::ContextDependent:
      table.records[id] = ContextDependentUnit{enum_or_empty(1)};
      return;
    case UnitKeyword::MeasureWithUnit: {
      MeasureWithUnit u;
      if (!args.empty()) u.value = parse_number_token(args[0]);
      u.unit = ref_arg(args, 1);
      table.records[id] = u;
      return;
    }
  }
}

UnitTable build_unit_table(const EntityTable& table) { return build_unit_table(table, ParallelFor()); }

UnitTable build_unit_table(const EntityTable& table, const ParallelFor& parallel) {
  const std::vector<std::string_view>& keywords = table.keywords();
  std::vector<char> unit(keywords.size(), 0);
  bool any = false;
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    unit[k] = is_unit_entity(keywords[k]) ? 1 : 0;
    any = any || unit[k];
  }
  UnitTable units;
  // No unit keyword at all gives an empty table without a pass over the records; find_length_scale
  // then reports the length unit as undeclared.
  if (!any) return units;
  // A model has a few dozen unit records among millions: the pieces only note where they are, and
  // the records are read in file order after.
  constexpr std::size_t kPositionsPerPiece = std::size_t{1} << 16;
  const std::size_t n = table.size();
  // Rounds up: 70000 records make (70000 + 65535) / 65536 = 2 pieces, and the second ends at n.
  std::vector<std::vector<std::size_t>> found((n + kPositionsPerPiece - 1) / kPositionsPerPiece);
  // Each piece writes only to its own found[p], so pieces can run at the same time without a lock.
  const auto find = [&](std::size_t p) {
    const std::size_t end = std::min(n, (p + 1) * kPositionsPerPiece);
    for (std::size_t i = p * kPositionsPerPiece; i < end; ++i) {
      if (unit[table.keyword_index(i)]) found[p].push_back(i);
    }
  };
  if (parallel) {
    parallel(found.size(), find);
  } else {
    for (std::size_t p = 0; p < found.size(); ++p) find(p);
  }
  ArgList args = new_arg_list(12);
  // Going through the pieces by index restores file order, whatever order they were searched in.
  // visit_unit_record depends on it, since the first assignment with units and the last record of
  // an id win.
  for (const std::vector<std::size_t>& piece : found) {
    for (std::size_t i : piece) {
      const RecordText r = table.record_at(i);
      split_args_into(r.args, args);
      visit_unit_record(units, table.ids[i], r.keyword, args);
    }
  }
  return units;
}

Result<ResolvedUnit, UnitError> resolve_unit(const UnitTable& table, StepId id, std::uint64_t depth) {
  std::uint64_t budget = kResolveBudget;
  return resolve(table, id, depth, budget);
}

// The view points into the record in table and lasts only as long as that record. Nothing means
// the record has no declared type at all, as with a monetary unit; a type that was left out is an
// empty text.
std::optional<std::string_view> declared_unit_type(const UnitTable& table, StepId id) {
  auto it = table.records.find(id);
  if (it == table.records.end()) return std::nullopt;
  const UnitRecord& r = it->second;
  if (const auto* u = std::get_if<SiUnit>(&r)) return std::string_view(u->unit_type);
  if (const auto* u = std::get_if<ConversionBasedUnit>(&r)) return std::string_view(u->unit_type);
  if (const auto* u = std::get_if<DerivedUnit>(&r)) return std::string_view(u->unit_type);
  if (const auto* u = std::get_if<ContextDependentUnit>(&r)) return std::string_view(u->unit_type);
  return std::nullopt;
}

namespace {

// The first length unit of the assignment that gives a sound scale; `refused` (when given) takes
// the first unit refused for its scale.
std::optional<double> find_length_scale(const UnitTable& table, std::vector<std::string>& warnings,
                                        std::optional<std::string>* refused);

bool is_length(std::optional<std::string_view> unit_type) {
  return unit_type && ascii_iequals(*unit_type, "LENGTHUNIT");
}

// A number that single precision holds in full: finite, and not below the least normal float.
bool normal_float(double x) {
  // NaN, zero and negative numbers fail the first comparison. 1e-39 fails too: a float could hold
  // it only with fewer digits.
  return x >= static_cast<double>(std::numeric_limits<float>::min()) &&
         x <= static_cast<double>(std::numeric_limits<float>::max());
}

// The unit record as the refusal texts name it.
std::string unit_label(const UnitTable& table, StepId id) {
  auto it = table.records.find(id);
  if (it == table.records.end()) return fmt::format("#{}", id);
  const UnitRecord& r = it->second;
  if (const auto* cb = std::get_if<ConversionBasedUnit>(&r))
    return fmt::format("IfcConversionBasedUnit ({}, name={}, #{})", cb->unit_type, cb->name, id);
  if (const auto* si = std::get_if<SiUnit>(&r)) {
    if (si->prefix.empty()) return fmt::format("IfcSIUnit ({}, name={}, #{})", si->unit_type, si->name, id);
    return fmt::format("IfcSIUnit ({}, prefix={}, name={}, #{})", si->unit_type, si->prefix, si->name, id);
  }
  if (const auto* d = std::get_if<DerivedUnit>(&r)) return fmt::format("IfcDerivedUnit ({}, #{})", d->unit_type, id);
  if (const auto* c = std::get_if<ContextDependentUnit>(&r))
    return fmt::format("IfcContextDependentUnit ({}, #{})", c->unit_type, id);
  if (std::holds_alternative<MonetaryUnit>(r)) return fmt::format("IfcMonetaryUnit (#{})", id);
  return fmt::format("#{}", id);
}

// Why a unit that does not resolve is refused: a conversion-based unit whose own factor is
// missing or malformed in those words, any other unit (a conversion-based one whose factor leads
// to a unit that does not resolve included) by what is wrong where it fails.
std::string unresolved_unit_text(const UnitTable& table, StepId id, const UnitError& error) {
  const std::string_view scale =
      is_length(declared_unit_type(table, id)) ? "a metres-per-unit scale" : "a scale in SI units";
  // The id has to match as well: a BrokenFactor from a unit further down the chain is described by
  // its own record in the general text below.
  if (error.kind == UnitError::Kind::BrokenFactor && error.id == id) {
    return fmt::format(
        "{} could not be resolved to {}; its ConversionFactor → IfcMeasureWithUnit → IfcSIUnit chain is "
        "missing or malformed",
        unit_label(table, id), scale);
  }
  return fmt::format("{} could not be resolved to {}: {}", unit_label(table, id), scale, error.describe());
}

// Why a unit whose scale is unsound (`why`, from unsound_unit_scale) is refused.
std::string unsound_unit_text(const UnitTable& table, StepId id, double scale, std::string_view why) {
  return fmt::format("{} resolves to {} {} per unit, which is {}", unit_label(table, id), fmt_double_short(scale),
                     is_length(declared_unit_type(table, id)) ? "m" : "SI units", why);
}

}  // namespace

// resolve_geometry_units compares whole warnings to avoid saying one twice, so the wording must
// come from here in both places.
std::string refused_length_unit_warning(std::string_view why) {
  return fmt::format("{}; the unit is REFUSED. unit_scale is left unset, and the geometry calls refuse the model.",
                     why);
}

std::optional<std::string_view> unsound_unit_scale(std::string_view unit_type, double scale) {
  if (!(std::isfinite(scale) && scale > 0.0)) return "not a finite positive number";
  if (!is_length(unit_type)) {
    if (normal_float(scale)) return std::nullopt;
    return "finite and positive but outside the single-precision range (about 1.2E-38 to 3.4E38)";
  }
  // A cubic unit's volume in cubic metres, cubed as the quantities cube the scale, must neither
  // overflow nor lose its digits.
  if (normal_float(scale)) {
    // The cube is formed in float, as overflow or underflow there is what is being tested. 0.001
    // gives 1e-9 and passes; 1e-13 is a normal float itself, but its cube of 1e-39 is not.
    const float s = static_cast<float>(scale);
    const float s2 = s * s;
    if (normal_float(static_cast<double>(s2 * s))) return std::nullopt;
  }
  return "finite and positive but outside the single-precision range that the geometry works in "
         "(about 2.3E-13 to 6.9E12, where a cubic unit's volume in m3 stays a normal number)";
}

std::string_view unsound_scale_reason(double scale) {
  return unsound_unit_scale("LENGTHUNIT", scale).value_or(std::string_view());
}

bool sound_length_scale(double scale) { return !unsound_unit_scale("LENGTHUNIT", scale); }

// Resolves a unit and makes sure it measures unit_type. The declared type is compared first, then
// the record is resolved, then its dimensions are compared, so a wrong declaration and wrong parts
// are both found. Callers get ready-made text on failure.
Result<ResolvedUnit, std::string> resolve_unit_as(const UnitTable& table, StepId id, std::string_view unit_type) {
  // A unit of a user-defined type says nothing of its kind by its type: its parts tell it below.
  const std::optional<std::string_view> declared = declared_unit_type(table, id);
  if (declared && !declared->empty() && !ascii_iequals(*declared, unit_type) &&
      !ascii_iequals(*declared, "USERDEFINED")) {
    return std::unexpected(fmt::format("{} measures {}, not {}", unit_label(table, id), *declared, unit_type));
  }
  auto r = resolve_unit(table, id, 0);
  // Whatever its declared type, a unit measures what its parts measure. A conversion-based unit
  // whose factor measures another kind than its type does not resolve (resolve refuses it for
  // every caller); what it measures is what is wrong with it, and is said so.
  const std::optional<UnitDimensions> want = unit_type_dimensions(unit_type);
  // A unit_type without fixed dimensions leaves both empty, and an unknown result for the unit
  // does not count as another kind.
  const std::optional<UnitDimensions> have = want ? unit_dimensions(table, id) : std::nullopt;
  const bool other_kind = have && *have != *want;
  if (!r) {
    const UnitError& e = r.error();
    auto it = table.records.find(id);
    // True when this unit itself is conversion-based and its factor has the wrong kind. A
    // LENGTHUNIT with a factor in kilograms is then reported below as measuring kg, and not
    // through the general text for unresolved units.
    const bool factor_of_other_kind = other_kind && e.kind == UnitError::Kind::TypeMismatch && e.id == id &&
                                      it != table.records.end() &&
                                      std::holds_alternative<ConversionBasedUnit>(it->second);
    if (!factor_of_other_kind) return std::unexpected(unresolved_unit_text(table, id, e));
  }
  if (other_kind) {
    return std::unexpected(
        fmt::format("{} measures {}, not {}", unit_label(table, id), dimensions_text(*have), unit_type));
  }
  // r holds a value here: a failed r either returned above or had other_kind set and returned just
  // before.
  return *r;
}

// Holds the unit to its own declared type and also requires a scale that fits single precision.
// The offset is not looked at, so a caller that cannot use one has to test it.
Result<ResolvedUnit, std::string> resolve_usable_unit(const UnitTable& table, StepId id) {
  const std::string_view unit_type = declared_unit_type(table, id).value_or(std::string_view());
  auto r = resolve_unit_as(table, id, unit_type);
  if (!r) return r;
  if (auto why = unsound_unit_scale(unit_type, r->scale))
    return std::unexpected(unsound_unit_text(table, id, r->scale, *why));
  return *r;
}

// Looser on the scale than resolve_usable_unit and stricter on the offset: 1e-40 passes here,
// being finite and positive in double precision, while an infinite offset is refused.
Result<ResolvedUnit, std::string> resolve_value_unit(const UnitTable& table, StepId id, std::string_view unit_type) {
  auto r = resolve_unit_as(table, id, unit_type);
  if (!r) return r;
  if (!(std::isfinite(r->scale) && r->scale > 0.0))
    return std::unexpected(unsound_unit_text(table, id, r->scale, "not a finite positive number"));
  if (!std::isfinite(r->offset)) {
    return std::unexpected(fmt::format("{} has an offset of {}, which is not a finite number", unit_label(table, id),
                                       fmt_double_short(r->offset)));
  }
  return *r;
}

// Takes the first plane-angle unit of the assignment that resolves with a usable scale and no
// offset. Failures before it are dropped without a warning, and refused is cleared. If none will
// do, the first failure becomes both the warning and the refusal; with no plane-angle unit listed
// there is no warning and refused ends empty.
std::optional<double> resolve_plane_angle_unit(const UnitTable& table, std::vector<std::string>& warnings,
                                               std::optional<std::string>* refused) {
  std::optional<std::string> first;
  for (StepId id : table.assignment_units) {
    const std::optional<std::string_view> type = declared_unit_type(table, id);
    if (!type || *type != "PLANEANGLEUNIT") continue;
    auto r = resolve_usable_unit(table, id);
    if (r && r->offset == 0.0) {
      if (refused) refused->reset();
      return r->scale;
    }
    if (first) continue;
    if (r) {
      first = fmt::format("{} resolves to {} SI units per unit with an offset of {} SI units, which has no "
                          "scale to turn by",
                          unit_label(table, id), fmt_double_short(r->scale), fmt_double_short(r->offset));
    } else {
      first = std::move(r.error());
    }
  }
  if (first) warnings.push_back(refused_unit_warning(RefusedUnit{"plane-angle", *first}));
  if (refused) *refused = std::move(first);
  return std::nullopt;
}

std::string refused_unit_warning(const RefusedUnit& unit) {
  if (unit.kind == "length") return refused_length_unit_warning(unit.why);
  return fmt::format("{}; the unit is REFUSED, and the geometry calls refuse the model.", unit.why);
}

std::string refused_unit_error(std::string_view path, const RefusedUnit& unit) {
  return fmt::format("brenlow: refusing a model whose {} unit is broken ({}): {}", unit.kind, path, unit.why);
}

// Settles both units the geometry needs and returns the length scale. Warnings are added for
// either, but refused takes one reason, and a length refusal goes before an angle one. A missing
// assignment gives no scale and yet no refusal.
std::optional<double> resolve_geometry_units(const UnitTable& table, std::vector<std::string>& warnings,
                                             std::optional<RefusedUnit>* refused) {
  std::optional<std::string> length_refused;
  std::optional<std::string> angle_refused;
  std::optional<double> scale = resolve_length_unit(table, warnings, &length_refused);
  if (length_refused) {
    // An ignored unit was warned of in its own words; that the geometry refuses it is said too.
    std::string warning = refused_length_unit_warning(*length_refused);
    // find_length_scale may have pushed this very text already, so it is added only if absent.
    if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) warnings.push_back(std::move(warning));
  }
  resolve_plane_angle_unit(table, warnings, &angle_refused);
  if (refused) {
    refused->reset();
    if (length_refused) {
      *refused = RefusedUnit{"length", std::move(*length_refused)};
    } else if (angle_refused) {
      *refused = RefusedUnit{"plane-angle", std::move(*angle_refused)};
    }
  }
  return scale;
}

std::optional<double> resolve_length_unit(const UnitTable& table, std::vector<std::string>& warnings) {
  return resolve_length_unit(table, warnings, nullptr);
}

std::optional<double> resolve_length_unit(const UnitTable& table, std::vector<std::string>& warnings,
                                          std::optional<std::string>* refused) {
  std::optional<double> scale = find_length_scale(table, warnings, refused);
  // A unit refused earlier in the list no longer matters once a later one gives a scale, though
  // its warning stays.
  if (scale && refused) refused->reset();
  return scale;
}

namespace {

// Walks the assignment in order and returns the scale of the first sound length unit. With a foot
// whose factor is missing followed by MILLI METRE, the foot is warned of and put in refused, and
// 0.001 is returned; resolve_length_unit then clears refused. Units of other types and ids without
// a record are passed over.
std::optional<double> find_length_scale(const UnitTable& table, std::vector<std::string>& warnings,
                                        std::optional<std::string>* refused) {
  // No assignment is an undeclared unit and not a broken one, so refused is left alone.
  if (table.assignment_units.empty()) {
    warnings.push_back(
        "no IfcUnitAssignment (or an empty one) was found in this file: the project's length unit "
        "is UNDECLARED. unit_scale is left unset; consumers that default to metres will be wrong by "
        "1000× on a millimetre-authored file.");
    return std::nullopt;
  }
  auto refuse = [&](std::string why) {
    warnings.push_back(refused_length_unit_warning(why));
    if (refused && !*refused) *refused = std::move(why);
  };
  // An ignored unit is refused to the geometry as a broken one (meshing in metres instead would
  // be as wrong). Each unit is warned of once: when no unit gives a scale, the warning of the unit
  // refused says so in place of the one that said it was ignored.
  std::optional<std::size_t> ignored_at;
  // Has to be called right after the warning for the same unit is pushed, because ignored_at takes
  // the last index. why is a callable, so its text is built only when it is going to be kept.
  auto ignored = [&](auto&& why) {
    if (refused && !*refused) {
      *refused = why();
      ignored_at = warnings.size() - 1;
    }
  };
  for (StepId id : table.assignment_units) {
    auto it = table.records.find(id);
    if (it == table.records.end()) continue;
    const UnitRecord& r = it->second;
    if (const auto* cb = std::get_if<ConversionBasedUnit>(&r)) {
      if (!is_length(cb->unit_type)) continue;
      auto res = resolve_unit_as(table, id, cb->unit_type);
      if (!res) {
        // A factor that is missing, or of another kind, is as broken as one of 0: measuring in
        // metres instead would be wrong by the factor, so the unit is refused alike.
        refuse(std::move(res.error()));
        continue;
      }
      if (res->offset == 0.0) {
        if (auto why = unsound_unit_scale(cb->unit_type, res->scale)) {
          refuse(unsound_unit_text(table, id, res->scale, *why));
          continue;
        }
        return res->scale;
      }
      warnings.push_back(fmt::format(
          "IfcConversionBasedUnit (LENGTHUNIT, name={}, #{}) resolves to {} m per unit with an "
          "offset of {} m; a length unit with an offset has no metres-per-unit scale and is IGNORED.",
          cb->name, id, fmt_double(res->scale), fmt_double(res->offset)));
      ignored([&] {
        return fmt::format("{} resolves to {} m per unit with an offset of {} m, which has no metres-per-unit scale",
                           unit_label(table, id), fmt_double_short(res->scale), fmt_double_short(res->offset));
      });
      continue;
    }
    if (const auto* si = std::get_if<SiUnit>(&r)) {
      if (!is_length(si->unit_type)) continue;
      if (si->name == "METRE" || si->name == "METER") {
        if (auto f = si_prefix_factor(si->prefix)) {
          // Prefixes at the ends of the range fail here: PETA is 1e15 and its cube of 1e45 is
          // beyond a float, while TERA passes with 1e36.
          if (auto why = unsound_unit_scale(si->unit_type, *f)) {
            refuse(unsound_unit_text(table, id, *f, *why));
            continue;
          }
          return *f;
        }
        warnings.push_back(fmt::format(
            "IfcSIUnit #{} declares LENGTHUNIT with an unrecognised IfcSIPrefix {} (name {}); it "
            "cannot be converted to metres and is IGNORED rather than treated as the un-prefixed "
            "base unit (which would be wrong by a power of ten).",
            id, si->prefix, si->name));
        ignored([&] {
          return fmt::format("{} has an unrecognised IfcSIPrefix {}, which cannot be converted to metres",
                             unit_label(table, id), si->prefix);
        });
        continue;
      }
      warnings.push_back(fmt::format(
          "IfcSIUnit #{} declares UnitType LENGTHUNIT but an IfcSIUnitName of {}, which is not a "
          "length unit; the declaration is inconsistent and is IGNORED.",
          id, si->name));
      ignored([&] {
        if (si->name.empty()) return fmt::format("{} has no IfcSIUnitName, so it is not a length unit", unit_label(table, id));
        // A name that no SI unit has (a prefix written as the name) is named as such.
        if (!si_name_unit_type(si->name)) return unresolved_unit_text(table, id, resolve_unit(table, id, 0).error());
        return fmt::format("{} has an IfcSIUnitName of {}, which is not a length unit", unit_label(table, id), si->name);
      });
      continue;
    }
    // A derived unit declared a length unit measures by its elements (they must make a length);
    // a context-dependent one has no scale in metres and is refused, as measuring in metres
    // instead would be wrong.
    if (std::holds_alternative<DerivedUnit>(r) || std::holds_alternative<ContextDependentUnit>(r)) {
      if (!is_length(declared_unit_type(table, id))) continue;
      // A derived unit that resolves has offset 0 and a context-dependent one never resolves, so
      // the scale can be returned without a test of the offset.
      auto res = resolve_usable_unit(table, id);
      if (!res) {
        refuse(std::move(res.error()));
        continue;
      }
      return res->scale;
    }
  }
  if (refused && *refused) {
    // The refused unit's warning says that unit_scale is left unset.
    if (ignored_at) warnings[*ignored_at] = refused_length_unit_warning(**refused);
    return std::nullopt;
  }
  warnings.push_back(fmt::format(
      "the IfcUnitAssignment lists {} unit(s) but none of them resolved to a LENGTHUNIT "
      "metres-per-unit scale. unit_scale is left unset; consumers that default to metres may be "
      "wrong.",
      table.assignment_units.size()));
  return std::nullopt;
}

}  // namespace

std::optional<double> project_unit_scale(const EntityTable& table) {
  UnitTable units = build_unit_table(table);
  std::vector<std::string> discarded;
  return resolve_length_unit(units, discarded);
}

// Takes the first assignment visited even if its list is empty, unlike visit_unit_record, which
// passes on to one that lists units.
std::optional<StepId> find_unit_assignment(const EntityTable& table) {
  std::optional<StepId> first;
  visit_records_by_keyword(
      table, [](std::string_view keyword) { return ascii_iequals(keyword, "IFCUNITASSIGNMENT"); },
      [&](std::size_t, StepId id, const RecordText&, bool) {
        if (!first) first = id;
      });
  return first;
}

namespace {

// The table slots (EntityTable::derived_value) that hold this code's first-use values.
constexpr std::size_t kScaleSlot = 0;
constexpr std::size_t kAssignmentSlot = 1;
static_assert(kAssignmentSlot < EntityTable::kDerivedValues);

// The computation may fail for want of memory: it runs under a once-only flag of ours, never inside
// the C library's, so its exception reaches the caller, and the next request computes it again.
template <class T, class Compute>
const T& derived_once(const EntityTable& table, std::size_t slot, Compute compute) {
  // T has to be the same for each use of a slot: any_cast gives a null pointer for another type,
  // and the return dereferences it.
  EntityTable::DerivedValue& d = table.derived_value(slot);
  d.once.run([&] { d.value = T(compute(table)); });
  return *std::any_cast<T>(&d.value);
}

// The length unit as the table keeps it: the scale, or why it was refused.
// The plane-angle unit is kept beside it: both come from one unit table.
struct TableLengthUnit {
  // Metres per unit in double precision; set together with scale or not at all.
  std::optional<double> factor;
  std::optional<float> scale;
  // Empty together with factor means no length unit was found to judge, which is not a refusal.
  std::optional<std::string> refused;
  // SI units per plane-angle unit; both angle fields stay empty when the assignment lists none.
  std::optional<double> angle_factor;
  std::optional<std::string> angle_refused;
};

TableLengthUnit length_unit_of(const UnitTable& units) {
  TableLengthUnit out;
  std::vector<std::string> discarded;
  if (std::optional<double> s = resolve_length_unit(units, discarded, &out.refused)) {
    out.factor = *s;
    // The cast gives a normal float, since each scale returned has passed unsound_unit_scale as a
    // length.
    out.scale = static_cast<float>(*s);
  }
  out.angle_factor = resolve_plane_angle_unit(units, discarded, &out.angle_refused);
  return out;
}

TableLengthUnit init_length_unit(const EntityTable& table) { return length_unit_of(build_unit_table(table)); }

const TableLengthUnit& table_length_unit(const EntityTable& table) {
  return derived_once<TableLengthUnit>(table, kScaleSlot, init_length_unit);
}

}  // namespace

std::optional<float> table_unit_scale(const EntityTable& table) { return table_length_unit(table).scale; }

// Fills the slot from a unit table that has already been built, which saves building it a second
// time. It must run before anything else asks for these units, as a filled slot is not computed
// again, and units must come from the same table.
void settle_table_units(const EntityTable& table, const UnitTable& units) {
  derived_once<TableLengthUnit>(table, kScaleSlot, [&units](const EntityTable&) { return length_unit_of(units); });
}

std::optional<double> table_length_factor(const EntityTable& table) { return table_length_unit(table).factor; }

std::optional<std::string> table_length_unit_refusal(const EntityTable& table) {
  return table_length_unit(table).refused;
}

std::optional<double> table_plane_angle_factor(const EntityTable& table) {
  return table_length_unit(table).angle_factor;
}

std::optional<std::string> table_plane_angle_refusal(const EntityTable& table) {
  return table_length_unit(table).angle_refused;
}

// The stored T is itself an optional, so finding no assignment is remembered too and the records
// are not searched again.
std::optional<StepId> table_unit_assignment(const EntityTable& table) {
  return derived_once<std::optional<StepId>>(table, kAssignmentSlot, find_unit_assignment);
}

std::optional<std::string_view> si_name_unit_type(std::string_view name) {
  const SiName* s = find_si_name(name);
  if (!s) return std::nullopt;
  return s->unit_type;
}

// An empty prefix means none and gives 1, while an unknown one gives nothing, so a misspelt prefix
// is never taken for the bare unit. Matching is exact, case included.
std::optional<double> si_prefix_factor(std::string_view p) {
  struct Prefix {
    std::string_view name;
    double factor;
  };
  static constexpr Prefix kPrefixes[] = {
      {"", 1.0},        {"EXA", 1e18},    {"PETA", 1e15},  {"TERA", 1e12},  {"GIGA", 1e9},
      {"MEGA", 1e6},    {"KILO", 1e3},    {"HECTO", 100.0}, {"DECA", 10.0},  {"DECI", 0.1},
      {"CENTI", 0.01},  {"MILLI", 1e-3},  {"MICRO", 1e-6}, {"NANO", 1e-9},  {"PICO", 1e-12},
      {"FEMTO", 1e-15}, {"ATTO", 1e-18},
  };
  for (const Prefix& x : kPrefixes) {
    if (x.name == p) return x.factor;
  }
  return std::nullopt;
}

// Tries the token as a bare number first and then as a typed value, so 25.4 and
// IFCLENGTHMEASURE(25.4) give the same result. A typed value may also be infinity or not-a-number
// in words.
std::optional<double> parse_number_token(std::string_view token) {
  StepValue v = parse_value(token);
  if (v.is_real()) return v.real();
  const std::optional<TypedParam> typed = split_typed_param(token);
  if (!typed) return std::nullopt;
  const std::string_view inner = typed->value;
  if (!is_valid_utf8(inner)) return std::nullopt;
  return parse_decimal_or_word(trim_unicode_whitespace(inner));
}

}  // namespace brenlow
