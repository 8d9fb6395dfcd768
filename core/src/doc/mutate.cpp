/*
 * Applies a batch of edits to a STEP document through one EditState and returns the result for
 * writing only when every operation succeeds. The driver runs the operations in list order, so
 * each sees the changes of those before it, and it gathers failures instead of stopping at the
 * first. Setting a property finds the single matching set of the element, makes that set private
 * to the element if it is shared, then changes or adds the property in it. The text of a new value
 * comes from one rendering step, which takes the type wrapper from the caller or from the value
 * being replaced. Replaced records are only queued along the way; they are collected once, after
 * the last operation.
 */
#include "doc/mutate.h"

#include <fmt/format.h>

#include <cmath>

#include "doc/step_fmt.h"

namespace brenlow::doc {

namespace {

// Float and Int both map to Number, so an integer 3 can replace an authored IFCLENGTHMEASURE(2.5)
// without an explicit type.
ValueKind kind_of(const MutateValue& v) {
  switch (v.kind) {
    case MutateValue::Kind::Str: return ValueKind::Str;
    case MutateValue::Kind::Float:
    case MutateValue::Kind::Int: return ValueKind::Number;
    case MutateValue::Kind::Bool: return ValueKind::Boolish;
    case MutateValue::Kind::Null: return ValueKind::Null;
  }
  return ValueKind::Null;
}

std::string id_list_text(const std::vector<StepId>& ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

// The inner literal of a number written into an integer-typed wrapper.
Result<std::string> integer_literal(const MutateValue& v, std::string_view wrapper) {
  // An Int leaves real at its default 0.0, so it has to be answered from integer before real is
  // read.
  if (v.kind == MutateValue::Kind::Int) return std::to_string(v.integer);
  // A float with an integer-typed wrapper: a whole number within range is written as the
  // integer; anything else would make the value invalid for its type.
  const double x = v.real;
  // The upper bound is strict because 2^63 is exact as a double but one too large for int64, while
  // -2^63 fits. NaN fails the comparison with its own truncation and the infinities fail the
  // bounds, so the cast never gets a value it cannot represent.
  if (x == std::trunc(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
    return std::to_string(static_cast<std::int64_t>(x));
  }
  return fail(fmt::format("value {} is not a whole number, as {} requires", real_text(x), wrapper));
}

}  // namespace

const char* value_kind_name(ValueKind k) {
  switch (k) {
    case ValueKind::Str: return "Str";
    case ValueKind::Number: return "Number";
    case ValueKind::Boolish: return "Boolish";
    case ValueKind::Null: return "Null";
  }
  return "Null";
}

std::string MutateError::display() const {
  std::string s = fmt::format("{} op(s) failed:", failures.size());
  for (const auto& [i, msg] : failures) s += fmt::format(" [op {}] {};", i, msg);
  return s;
}

// ---- NominalValue rendering ------------------------------------------------------------------

std::optional<AuthoredWrapper> read_authored_wrapper(std::string_view text) {
  const std::string_view rest = trim_blanks_and_comments(text);
  // Missing text counts as $. This result differs from nullopt: a known null has no wrapper to
  // keep, whereas nullopt means the text could not be read, and render_new_value reports the two
  // differently.
  if (rest.empty() || rest == "$") return AuthoredWrapper{"", ValueKind::Null};
  const std::optional<TypedParam> typed = split_typed_param(rest);
  if (!typed) return std::nullopt;
  const std::string_view name = typed->keyword;
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    if (!is_ident_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  const std::string_view inner = typed->value;
  if (inner.empty()) return std::nullopt;
  const char c = inner[0];
  ValueKind kind;
  // The first character of the inner value alone decides the kind: IFCLABEL('abc') gives Str,
  // IFCREAL(-2.5) Number and IFCBOOLEAN(.T.) Boolish. A value that starts otherwise, such as a
  // list or a reference, has no kind and yields nullopt.
  if (c == '\'') {
    kind = ValueKind::Str;
  } else if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
    kind = ValueKind::Number;
  } else if (c == '.') {
    kind = ValueKind::Boolish;
  } else {
    return std::nullopt;
  }
  return AuthoredWrapper{std::string(name), kind};
}

// An explicit type wins; otherwise the authored wrapper is kept if its kind matches. For example,
// the float 3.0 over IFCINTEGER(7) gives IFCINTEGER(3), while 3.5 fails because the wrapper takes
// whole numbers and a string fails because the kinds differ.
Result<std::string> render_new_value(const MutateValue& value,
                                     const std::optional<std::string>& ifc_type,
                                     const std::optional<AuthoredWrapper>& authored) {
  // Null is written bare, whatever the type. Returning here also means the kind compared below is
  // never Null, so it cannot match an authored $ and pick up its empty wrapper name.
  if (value.kind == MutateValue::Kind::Null) return std::string("$");
  std::string wrapper;
  if (ifc_type) {
    std::string t(trim_blanks(*ifc_type));
    for (char& c : t) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
    // The name goes into the record text unquoted, so characters outside identifiers are refused.
    // Blanks at the ends and letter case are forgiven: " ifcLabel " becomes IFCLABEL.
    bool ok = t.size() >= 3 && t.compare(0, 3, "IFC") == 0;
    for (char c : t) ok = ok && is_ident_char(static_cast<unsigned char>(c));
    if (!ok) return fail(fmt::format("ifc_type '{}' is not an IFC type name", t));
    wrapper = std::move(t);
  } else {
    if (!authored) {
      return fail("new property needs an explicit ifc_type (e.g. IFCLABEL, IFCLENGTHMEASURE)");
    }
    const ValueKind vk = kind_of(value);
    if (vk == authored->kind) {
      wrapper = authored->name;
    } else if (authored->kind == ValueKind::Null) {
      return fail("authored value is $ (no wrapper to preserve) — pass ifc_type explicitly");
    } else {
      return fail(fmt::format(
          "value kind {} does not match authored wrapper {}({}) — pass ifc_type explicitly to retype",
          value_kind_name(vk), authored->name, value_kind_name(authored->kind)));
    }
  }

  // The uppercase copy serves the type lookup and messages; an authored wrapper is written back in
  // its own letter case.
  std::string upper_wrapper = wrapper;
  for (char& c : upper_wrapper) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
  const bool integer_typed = is_integer_type(upper_wrapper);
  std::string inner;
  switch (value.kind) {
    case MutateValue::Kind::Float: {
      if (!std::isfinite(value.real)) return fail(fmt::format("non-finite value {}", real_text(value.real)));
      if (integer_typed) {
        auto lit = integer_literal(value, upper_wrapper);
        if (!lit) return lit;
        inner = std::move(*lit);
      } else {
        inner = step_real(value.real);
      }
      break;
    }
    case MutateValue::Kind::Int:
      // In a wrapper that is not integer-typed, the integer is formatted as a real, just like a
      // float.
      inner = integer_typed ? std::to_string(value.integer) : step_real(static_cast<double>(value.integer));
      break;
    case MutateValue::Kind::Bool:
      inner = value.boolean ? ".T." : ".F.";
      break;
    case MutateValue::Kind::Str: {
      auto s = step_string(value.str);
      if (!s) return s;
      inner = std::move(*s);
      break;
    }
    case MutateValue::Kind::Null:
      break;
  }
  return fmt::format("{}({})", wrapper, inner);
}

// ---- rename ----------------------------------------------------------------------------------

Status rename(EditState& st, const RenameOp& op) {
  if (!op.name && !op.description) return fail("rename: at least one of name/description required");
  auto id = st.id_of_guid(op.guid);
  if (!id) return std::unexpected(id.error());
  // Arguments 2 and 3 are Name and Description of IfcRoot. If the description fails after the name
  // was set, the state stays half changed; mutate then returns the error and emits nothing.
  if (op.name) {
    auto enc = step_string(*op.name);
    if (!enc) return fail(fmt::format("rename name: {}", enc.error()));
    if (auto r = st.set_field(*id, 2, *enc); !r) return r;
  }
  if (op.description) {
    auto enc = step_string(*op.description);
    if (!enc) return fail(fmt::format("rename description: {}", enc.error()));
    if (auto r = st.set_field(*id, 3, *enc); !r) return r;
  }
  ++st.stats.renamed;
  return {};
}

// ---- set_property ----------------------------------------------------------------------------

namespace {

// One path from the element to a matching set: the relationship, the set it names, and all objects
// that relationship relates, the element among them.
struct PsetCandidate {
  StepId rel;
  StepId pset;
  std::vector<StepId> related;
};

// Copy-on-write of the property set: the set the element may change without affecting others.
Result<StepId> own_property_set(EditState& st, StepId element, const PsetCandidate& c) {
  // Either kind of sharing calls for a copy: several references to the set, or one relationship
  // covering several objects. Say #50 relates (#10,#11,#12) to set #60 and #10 is edited: #60 is
  // copied as #90, #50 keeps (#11,#12) with #60, and a new relationship #91 relates (#10) to #90.
  const bool shared = st.ref_count(c.pset) >= 2 || c.related.size() > 1;
  if (!shared) return c.pset;

  // The copy is a rooted record of its own, so it needs a fresh GlobalId in argument 0.
  auto guid = step_string(st.mint_global_id());
  if (!guid) return std::unexpected(guid.error());
  auto copy = st.clone_record(c.pset, {{0, *guid}});
  if (!copy) return copy;
  ++st.stats.psets_cloned;

  auto rel_defs = st.field_text(c.rel, 5);
  if (!rel_defs) return fail(fmt::format("#{} lost field @5", c.rel));
  // Only the reference to this set is replaced, since the field may name further definitions that
  // must stay.
  const std::string retargeted = rewrite_reference(*rel_defs, c.pset, *copy);

  if (c.related.size() < 2) {
    // The element is the relationship's only object: point the relationship at the copy.
    if (auto r = st.set_field(c.rel, 5, retargeted); !r) return std::unexpected(r.error());
    // The copy was made here because the set had at least two references, so it may still be in
    // use. It is therefore queued, not removed.
    st.gc_candidates.push_back(c.pset);
    return *copy;
  }

  // The relationship relates other objects too: they keep it, and the element gets a new
  // relationship of its own with the copy.
  std::string remainder = "(";
  bool first = true;
  // The separator depends on a flag, not on the index, because the skipped element may come first:
  // (#10,#11) without #10 must give (#11).
  for (StepId o : c.related) {
    if (o == element) continue;
    if (!first) remainder += ',';
    remainder += fmt::format("#{}", o);
    first = false;
  }
  remainder += ')';
  if (auto r = st.set_field(c.rel, 4, remainder); !r) return std::unexpected(r.error());
  auto rel_guid = step_string(st.mint_global_id());
  if (!rel_guid) return std::unexpected(rel_guid.error());
  auto rel_copy = st.clone_record(
      c.rel, {{0, *rel_guid}, {4, fmt::format("(#{})", element)}, {5, retargeted}});
  if (!rel_copy) return std::unexpected(rel_copy.error());
  ++st.stats.rels_cloned;
  return *copy;
}

Status add_property(EditState& st, StepId target, const SetPropertyOp& op) {
  // With no authored value to take a wrapper from, a new property needs an explicit type unless
  // its value is null.
  auto nominal = render_new_value(op.value, op.ifc_type, std::nullopt);
  if (!nominal) return fail(fmt::format("add '{}': {}", op.name, nominal.error()));
  auto name = step_string(op.name);
  if (!name) return fail(fmt::format("prop name: {}", name.error()));
  // The id is taken after the value and name have rendered, so a bad value or name uses up no id.
  auto id = st.take_id();
  if (!id) return std::unexpected(id.error());
  st.put_record_text(*id, fmt::format("#{}=IFCPROPERTYSINGLEVALUE({},$,{},$);\n", *id, *name, *nominal));
  ++st.stats.records_minted;

  auto props = st.field_text(target, 4);
  if (!props) return fail(fmt::format("#{} has no HasProperties", target));
  const std::size_t close = props->rfind(')');
  if (close == std::string::npos) return fail("field is not a list");
  const std::size_t open = props->find('(');
  // An empty list must not get a leading comma, and one holding only blanks or comments counts as
  // empty. With new id #90, (#5,#6) becomes (#5,#6,#90) and () becomes (#90).
  const bool has_items = open != std::string::npos && open < close &&
                         !trim_blanks_and_comments(std::string_view(*props).substr(open + 1, close - open - 1)).empty();
  std::string updated = props->substr(0, close);
  updated += has_items ? fmt::format(",#{}", *id) : fmt::format("#{}", *id);
  updated += props->substr(close);
  if (auto r = st.set_field(target, 4, updated); !r) return r;
  ++st.stats.props_added;
  return {};
}

Status change_property(EditState& st, StepId target, StepId prop, const SetPropertyOp& op) {
  auto current = st.field_text(prop, 2);
  if (!current) return fail(fmt::format("#{} has no NominalValue field", prop));
  const std::optional<AuthoredWrapper> authored = read_authored_wrapper(*current);
  auto nominal = render_new_value(op.value, op.ifc_type, authored);
  if (!nominal) return fail(fmt::format("set '{}': {}", op.name, nominal.error()));
  bool retyped = false;
  if (op.ifc_type && authored) {
    // Letter case does not count as a retype. An authored $ has an empty name, so giving it a type
    // does.
    retyped = !ascii_iequals(trim_blanks(*op.ifc_type), authored->name);
  }

  // A property can be shared because of this very operation: when own_property_set copies the set,
  // the copy lists the same properties as the original.
  if (st.ref_count(prop) <= 1) {
    if (auto r = st.set_field(prop, 2, *nominal); !r) return r;
  } else {
    // Other sets list the property too: change a copy that only this set lists.
    auto copy = st.clone_record(prop, {{2, *nominal}});
    if (!copy) return std::unexpected(copy.error());
    auto props = st.field_text(target, 4);
    if (!props) return fail(fmt::format("#{} has no HasProperties", target));
    if (auto r = st.set_field(target, 4, rewrite_reference(*props, prop, *copy)); !r) return r;
    st.gc_candidates.push_back(prop);
  }
  ++st.stats.props_set;
  if (retyped) ++st.stats.props_retyped;
  return {};
}

}  // namespace

Status set_property(EditState& st, const SetPropertyOp& op) {
  auto element = st.id_of_guid(op.guid);
  if (!element) return std::unexpected(element.error());

  std::vector<PsetCandidate> candidates;
  bool quantity_set = false;
  for (StepId rel : st.property_rels_of(*element)) {
    auto defs = st.field_text(rel, 5);
    if (!defs) continue;
    const std::vector<StepId> related = st.has_properties_refs(rel);
    // The definitions field may hold several references, so each is checked.
    for (StepId def : collect_refs(*defs)) {
      auto kw = st.entity_keyword(def);
      if (!kw) continue;
      if (*kw == "IFCPROPERTYSET" && st.name_equals(def, op.pset)) {
        candidates.push_back({rel, def, related});
      } else if (*kw == "IFCELEMENTQUANTITY" && st.name_equals(def, op.pset)) {
        quantity_set = true;
      }
    }
  }
  if (candidates.empty()) {
    if (quantity_set) {
      return fail(fmt::format(
          "'{}' on {} is an IfcElementQuantity, not an IfcPropertySet — quantity mutation is not supported",
          op.pset, op.guid));
    }
    return fail(fmt::format("element {} has no IfcPropertySet named '{}'", op.guid, op.pset));
  }
  // Candidates are counted per relationship, so one set reached through two relationships is also
  // refused as ambiguous.
  if (candidates.size() > 1) {
    std::vector<StepId> rels;
    for (const PsetCandidate& c : candidates) rels.push_back(c.rel);
    return fail(fmt::format("element {} has {} psets named '{}' (rels {}) — ambiguous", op.guid,
                            candidates.size(), op.pset, id_list_text(rels)));
  }

  // From here on the state may change, so the checks on the set come first. The properties are
  // then read from the returned set, which may be the copy. A later failure can leave that copy in
  // the state, which mutate discards with the batch.
  auto target = own_property_set(st, *element, candidates[0]);
  if (!target) return std::unexpected(target.error());

  std::vector<StepId> matches;
  std::optional<std::string> other_kind;
  for (StepId p : st.has_properties_refs(*target)) {
    auto name = st.field_text(p, 0);
    if (!name) continue;
    StepValue v = parse_value(*name);
    if (!v.is_text() || v.text() != op.name) continue;
    auto kw = st.entity_keyword(p);
    if (kw && *kw == "IFCPROPERTYSINGLEVALUE") {
      matches.push_back(p);
    } else if (kw) {
      // This matters only when no single value matches; it then stops a second property of the
      // same name from being added.
      other_kind = *kw;
    }
  }
  if (matches.size() > 1) {
    return fail(fmt::format("pset '{}' holds {} properties named '{}' — ambiguous", op.pset,
                            matches.size(), op.name));
  }
  if (matches.empty()) {
    if (other_kind) {
      return fail(fmt::format("property '{}' in '{}' is {} — only IfcPropertySingleValue can be set",
                              op.name, op.pset, *other_kind));
    }
    return add_property(st, *target, op);
  }
  return change_property(st, *target, matches[0], op);
}

// ---- driver ----------------------------------------------------------------------------------

Result<MutateOutput, MutateError> mutate(const EditableDoc& doc, const std::vector<MutateOp>& ops,
                                         std::optional<std::uint64_t> seed) {
  std::vector<std::string> guids;
  guids.reserve(ops.size());
  for (const MutateOp& op : ops) std::visit([&](const auto& o) { guids.push_back(o.guid); }, op);
  auto st = std::make_unique<EditState>(doc, seed, &guids);
  MutateError err;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // Each operation type in the variant needs its own branch: a type without one would run off
    // the end of the lambda with no Status returned.
    const Status r = std::visit(
        [&](const auto& op) -> Status {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, RenameOp>) return rename(*st, op);
          if constexpr (std::is_same_v<T, SetPropertyOp>) return set_property(*st, op);
          if constexpr (std::is_same_v<T, TranslateOp>) return translate(*st, op);
          if constexpr (std::is_same_v<T, RotateOp>) return rotate(*st, op);
        },
        ops[i]);
    // The loop goes on after a failure so that one run reports them all; the indices are
    // zero-based positions in ops.
    if (!r) err.failures.emplace_back(i, r.error());
  }
  if (!err.failures.empty()) return std::unexpected(std::move(err));
  st->stats.ops_applied = ops.size();
  // Collection comes before the count, so that removed records are not counted. Both precede the
  // output, whose constructor copies the stats and then gathers the pieces to write.
  st->collect_garbage();
  st->count_records_out();
  return MutateOutput(std::move(st));
}

}  // namespace brenlow::doc
