/*
 * Builds the JSON report of one document bottom-up from the columns of the evaluation report. Rows
 * are first cut into ranges per specification; for each specification DocumentWriter then joins
 * its elements with its failures, serialises the result at once and passes the counts up through a
 * SpecSummary, from which the document totals are summed. Serialised parts are embedded as raw
 * text, so they are neither built nor escaped twice. Some of that raw text is only a view, which
 * must be written out while the strings behind it are still alive.
 */
#include "ids/ifctester_json.h"

#include <fmt/format.h>

#include "extractors/type_names.h"
#include "ids/attrs.h"
#include "ids/labels.h"
#include "ids/schema_tables.h"

namespace brenlow::ids {

namespace {

// Indexed by the numeric value of the facet's kind(), so the order here has to follow that
// enumeration.
constexpr std::string_view kFacetTypes[6] = {"Entity",         "Attribute", "Property",
                                             "Classification", "Material",  "PartOf"};

// Whole percent, rounded down: 2 of 3 gives 66, and 100 appears only when everything passed. With
// nothing to count the result is the text "N/A" instead of a number, so readers of these keys must
// accept both types.
J percent(int64_t passes, int64_t total) {
  if (total <= 0) return J::of("N/A");
  return J::of(passes * 100 / total);
}

// A value that is absent, or a simple value with an empty text, counts as absent.
const IdsValue* present(const IdsValue* v) {
  // Callers rely on the null result to choose a label or leave out a part, so an empty text in the
  // document reads the same as a missing one. A restriction is kept whatever it contains.
  if (!v) return nullptr;
  if (const std::string* s = v->simple(); s && s->empty()) return nullptr;
  return v;
}
const IdsValue* present(const std::optional<IdsValue>& v) { return present(v ? &*v : nullptr); }

// Gives an empty text for a value without a representation, including the null that present()
// returns, so label code can pass its result straight in.
std::string repr(const IdsValue* v) { return restriction_python_repr(v).value_or(std::string()); }

J value_list_json(const std::vector<std::string>& texts) {
  J out = J::arr();
  for (const std::string& t : texts) out.push(J::obj().add("@value", J::of(t)));
  return out;
}

// Lengths are written as JSON numbers, unlike the enumeration, pattern and bound values, which
// stay texts.
J length_json(uint32_t n) {
  return J::arr().push(J::obj().add("@value", J::of(int64_t(n))));
}

// Each caller places this call where the two keys belong among its own, because J keeps insertion
// order.
void add_common(J& meta, const Requirement& req) {
  meta.add("@cardinality", J::of(name_of(req.cardinality)));
  if (req.instructions) meta.add("@instructions", J::of(*req.instructions));
}

J entity_metadata(const EntityFacet& e) {
  J m = J::obj();
  m.add("name", ifctester_value_json(e.name));
  if (e.predefined_type) m.add("predefinedType", ifctester_value_json(*e.predefined_type));
  return m;
}

// Keys are added in the order in which they appear in the output, and that order differs between
// facets, so moving a line changes the report. Absent optional parts leave their key out rather
// than writing null.
J metadata(const Requirement& req) {
  const Facet& f = req.facet;
  // An entity facet returns early because its metadata carries no "@cardinality"; only the
  // instructions are shared with the other facets.
  if (const auto* e = f.as<EntityFacet>()) {
    J m = entity_metadata(*e);
    if (req.instructions) m.add("@instructions", J::of(*req.instructions));
    return m;
  }
  J m = J::obj();
  if (const auto* a = f.as<AttributeFacet>()) {
    m.add("name", ifctester_value_json(a->name));
    if (a->value) m.add("value", ifctester_value_json(*a->value));
    add_common(m, req);
  } else if (const auto* p = f.as<PropertyFacet>()) {
    m.add("propertySet", ifctester_value_json(p->property_set));
    m.add("baseName", ifctester_value_json(p->base_name));
    if (p->value) m.add("value", ifctester_value_json(*p->value));
    if (p->data_type) {
      std::string upper = *p->data_type;
      // Only ASCII letters are raised, independent of the locale: "IfcLabel" becomes "IFCLABEL"
      // and other bytes stay as they are.
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      m.add("@dataType", J::of(std::move(upper)));
    }
    if (p->uri) m.add("@uri", J::of(*p->uri));
    add_common(m, req);
  } else if (const auto* c = f.as<ClassificationFacet>()) {
    if (c->value) m.add("value", ifctester_value_json(*c->value));
    m.add("system", ifctester_value_json(c->system));
    if (c->uri) m.add("@uri", J::of(*c->uri));
    add_common(m, req);
  } else if (const auto* mat = f.as<MaterialFacet>()) {
    if (mat->value) m.add("value", ifctester_value_json(*mat->value));
    if (mat->uri) m.add("@uri", J::of(*mat->uri));
    add_common(m, req);
  } else if (const auto* po = f.as<PartOfFacet>()) {
    if (po->relation) m.add("@relation", J::of(name_of(*po->relation)));
    add_common(m, req);
    m.add("entity", entity_metadata(po->entity));
  }
  return m;
}

// The entity facet's label value: repr(name), and ".repr(predefinedType)" when there is one.
std::string entity_value(const EntityFacet& e) {
  std::string v = repr(&e.name);
  if (const IdsValue* pt = present(e.predefined_type)) {
    v += '.';
    v += repr(pt);
  }
  return v;
}

// Gives the label as JSON, since it can be null, and the value as plain text, since it is at worst
// empty. The present() checks here treat empty texts as absent, while metadata() still writes
// them.
std::pair<J, std::string> label_and_value(const Facet& f) {
  if (const auto* e = f.as<EntityFacet>()) {
    return {J::of(present(e->predefined_type) ? "IFC Class / Predefined Type" : "IFC Class"),
            entity_value(*e)};
  }
  if (const auto* a = f.as<AttributeFacet>())
    return {J::of(repr(&a->name)), repr(present(a->value))};
  if (const auto* p = f.as<PropertyFacet>())
    return {J::of(repr(&p->property_set) + "." + repr(&p->base_name)), repr(present(p->value))};
  if (const auto* c = f.as<ClassificationFacet>()) {
    const IdsValue* system = present(&c->system);
    const IdsValue* value = present(c->value);
    if (system && value) return {J::of("System / Reference"), repr(system) + " / " + repr(value)};
    if (system) return {J::of("System"), repr(system)};
    if (value) return {J::of("Reference"), repr(value)};
    return {J::null(), std::string()};
  }
  if (const auto* m = f.as<MaterialFacet>())
    return {J::of("Name / Category"), repr(present(m->value))};
  // Part-of is the last kind left, so the pointer is dereferenced without a test; a new facet kind
  // needs its own branch above this line.
  const auto& po = *f.as<PartOfFacet>();
  return {po.relation ? J::of(name_of(*po.relation)) : J::null(), entity_value(po.entity)};
}

// Holds references only, so the context and the ranges must outlive the writer.
class DocumentWriter {
 public:
  DocumentWriter(const JsonContext& ctx, const RowRanges& ranges) : ctx_(ctx), ranges_(ranges) {}

  // The serialised entity object of an elements row, with or without its failure.
  std::string entity_text(size_t row, std::optional<size_t> failure) const {
    const ElementsTable& el = ctx_.report.elements;
    J e = J::obj();
    // The failure adds two keys, the reason first and the code last; between them the object is
    // the same for passed and failed elements.
    if (failure) e.add("reason", J::of(ctx_.report.failures.reason[*failure]));
    J element = step_record_text(ctx_.table, StepId(el.step_id[row]));
    J element_type;
    // An element that is itself a type object is reported as its own type. Otherwise the linked
    // type record is used, and without a link the value stays null. The copy has to be taken
    // before element is moved into the object below.
    if (schema_tables(ctx_.version).type_objects().contains(el.entity[row]))
      element_type = element;
    else if (el.type_step_id[row])
      element_type = step_record_text(ctx_.table, StepId(*el.type_step_id[row]));
    e.add("element", std::move(element));
    e.add("element_type", std::move(element_type));
    e.add("class", J::of(canonical_type_name(el.entity[row])));
    e.add("predefined_type", J::of(el.predefined_type[row]));
    e.add("name", J::of(el.name[row]));
    e.add("description", J::of(el.description[row]));
    // The record id as it is written: unsigned, #9223372036854775808 and above included.
    e.add("id", J::raw(fmt::format("{}", static_cast<std::uint64_t>(el.step_id[row]))));
    e.add("global_id", J::of(el.guid[row]));
    e.add("tag", J::of(el.tag[row]));
    if (failure) e.add("brenlow_reason_code", J::of(ctx_.report.failures.reason_code[*failure]));
    return write_report_json(e);
  }

  struct SpecSummary {
    J status;
    int64_t requirements = 0;
    int64_t requirements_pass = 0;
    int64_t checks = 0;
    int64_t checks_pass = 0;
  };

  // Serialises one specification and fills summary for the document totals. The row selects both
  // the report columns and the ranges, so it must be a valid specs row; a row beyond the ranges is
  // treated as having no elements and no failures.
  std::string spec_text(const Specification& spec, size_t row, SpecSummary& summary) const {
    const IdsReport& report = ctx_.report;
    using Range = std::pair<size_t, size_t>;
    const auto [e0, e1] = row < ranges_.elements.size() ? ranges_.elements[row] : Range{0, 0};
    const auto [f0, f1] = row < ranges_.failures.size() ? ranges_.failures[row] : Range{0, 0};
    const std::string_view row_status = report.specs.status[row];
    const bool evaluated = row_status == status::kPass || row_status == status::kFail;
    const bool prohibited = spec.cardinality == Cardinality::Prohibited;

    // (step id, requirement) -> failure row, the later row winning; step ids with a failure.
    HashMap<std::pair<int64_t, uint16_t>, size_t> failure_of;
    HashSet<int64_t> failing;
    for (size_t f = f0; f < f1; ++f) {
      // Keyed by step id and requirement, so each element below finds its failure by one lookup
      // instead of a scan for every requirement.
      failure_of[{report.failures.step_id[f], report.failures.requirement_index[f]}] = f;
      failing.insert(report.failures.step_id[f]);
    }
    // Each element is serialised once without a failure and then referenced by view from every
    // requirement it passes and from the applicable list. The vector gets its full size here and
    // must not change after the loop, and the views stay valid because the specification is
    // written out before this function returns.
    std::vector<std::string> passed_texts(e1 - e0);
    for (size_t i = e0; i < e1; ++i) passed_texts[i - e0] = entity_text(i, std::nullopt);

    const int64_t applicable = int64_t(e1 - e0);
    J requirements = J::arr();
    int64_t checks = 0, checks_pass = 0;
    for (size_t r = 0; r < spec.requirements.size(); ++r) {
      const Requirement& req = spec.requirements[r];
      J passed = J::arr(), failed = J::arr();
      int64_t n_failed = 0;
      // Walking the element rows, not the failure rows, keeps both lists in element order. Failed
      // elements need their own text, as it carries the reason of this particular requirement.
      for (size_t i = e0; i < e1; ++i) {
        // The index is clamped to 65535 before narrowing, so a large one cannot wrap round to a
        // small one and pick up another requirement's failure.
        auto it = failure_of.find(
            {report.elements.step_id[i], uint16_t(std::min<size_t>(r, UINT16_MAX))});
        if (it != failure_of.end()) {
          failed.push(J::raw(entity_text(i, it->second)));
          ++n_failed;
        } else if (!prohibited) {
          // Under a prohibited specification an element without a failure goes into neither list,
          // but it still counts in total_pass, which is computed by subtraction.
          passed.push(J::raw_ref(passed_texts[i - e0]));
        }
      }
      // Stays null unless the specification was evaluated. With no applicable elements there are
      // no failures either, so the cardinality decides: a required specification gives false, an
      // optional or prohibited one true.
      J status;
      if (evaluated)
        status = J::of(n_failed == 0 && (applicable > 0 || spec.cardinality != Cardinality::Required));
      auto [label, value] = label_and_value(req.facet);
      const int64_t pass = applicable - n_failed;
      J o = J::obj();
      o.add("facet_type", J::of(kFacetTypes[size_t(req.facet.kind())]));
      o.add("metadata", metadata(req));
      o.add("label", std::move(label));
      o.add("value", J::of(std::move(value)));
      o.add("description", J::of(describe_facet(req.facet, LabelContext::Requirement,
                                                req.cardinality, spec.cardinality)));
      // Must read status before the next line moves it away.
      if (status.tag == J::Tag::Bool && status.boolean) ++summary.requirements_pass;
      o.add("status", std::move(status));
      o.add("passed_entities", std::move(passed));
      o.add("failed_entities", std::move(failed));
      o.add("total_applicable", J::of(applicable));
      o.add("total_pass", J::of(pass));
      o.add("total_fail", J::of(n_failed));
      o.add("percent_pass", percent(pass, applicable));
      requirements.push(std::move(o));
      // One check is one element against one requirement. Three elements and two requirements with
      // a single failure give 6 checks, 5 of them passed, which is reported as 83 percent.
      checks += applicable;
      checks_pass += pass;
    }
    summary.requirements = int64_t(spec.requirements.size());
    summary.checks = checks;
    summary.checks_pass = checks_pass;

    int64_t applicable_fail = 0;
    J applicable_entities = J::arr();
    for (size_t i = e0; i < e1; ++i) {
      // Counts elements, not failures: an element that fails two requirements adds one here but
      // two to the failed checks.
      if (failing.contains(report.elements.step_id[i])) ++applicable_fail;
      applicable_entities.push(J::raw_ref(passed_texts[i - e0]));
    }
    bool is_ifc_version = false;
    for (IfcVersion v : spec.ifc_version)
      is_ifc_version = is_ifc_version || name_of(v) == ctx_.schema_text;
    J applicability = J::arr();
    for (const Facet& f : spec.applicability)
      applicability.push(J::of(describe_facet(f, LabelContext::Applicability, Cardinality::Required,
                                              spec.cardinality)));

    // A status other than pass or fail becomes null here; its exact text is still given under
    // "brenlow_status". The summary takes a copy because the value itself is moved into the object
    // further down.
    J status = row_status == status::kPass   ? J::of(true)
               : row_status == status::kFail ? J::of(false)
                                             : J::null();
    summary.status = status;
    J s = J::obj();
    s.add("name", J::of(spec.name));
    s.add("description", J::of(spec.description.value_or(std::string())));
    s.add("instructions", J::of(spec.instructions.value_or(std::string())));
    s.add("status", std::move(status));
    // No checks means that no element applied or that there are no requirements; only an optional
    // specification counts as skipped then.
    s.add("is_skipped", J::of(spec.cardinality == Cardinality::Optional && checks == 0));
    s.add("is_ifc_version", J::of(is_ifc_version));
    s.add("total_applicable", J::of(applicable));
    s.add("total_applicable_pass", J::of(applicable - applicable_fail));
    s.add("total_applicable_fail", J::of(applicable_fail));
    s.add("applicable_entities", std::move(applicable_entities));
    s.add("percent_applicable_pass", percent(applicable - applicable_fail, applicable));
    s.add("total_checks", J::of(checks));
    s.add("total_checks_pass", J::of(checks_pass));
    s.add("total_checks_fail", J::of(checks - checks_pass));
    s.add("percent_checks_pass", percent(checks_pass, checks));
    s.add("cardinality", J::of(name_of(spec.cardinality)));
    s.add("applicability", std::move(applicability));
    s.add("requirements", std::move(requirements));
    s.add("brenlow_spec_index", J::of(int64_t(report.specs.spec_index[row])));
    s.add("brenlow_status", J::of(row_status));
    s.add("brenlow_unsupported_feature", J::of(report.specs.unsupported_feature[row]));
    return write_report_json(s);
  }

 private:
  const JsonContext& ctx_;
  const RowRanges& ranges_;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the characters not yet written
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // would be taken for control characters. As it is they pass through, so UTF-8 text stays
    // unescaped.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain characters before the one to escape and starts the next run behind it, so
    // unescaped stretches are copied in one piece.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// Appends to one shared buffer and recurses into arrays and objects, so the stack depth follows
// the nesting of the value. Raw and RawRef are copied unchecked: they must hold complete JSON
// already, and the text behind a RawRef must still exist at this point.
void append_report_json(std::string& out, const J& v) {
  switch (v.tag) {
    case J::Tag::Null:
      out += "null";
      return;
    case J::Tag::Bool:
      out += v.boolean ? "true" : "false";
      return;
    case J::Tag::Int:
      out += fmt::format("{}", v.integer);
      return;
    case J::Tag::Text:
      append_json_string(out, v.text);
      return;
    case J::Tag::Raw:
      out += v.text;
      return;
    case J::Tag::RawRef:
      out += v.ref;
      return;
    case J::Tag::Array:
      out += '[';
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i) out += ',';
        append_report_json(out, v.array[i]);
      }
      out += ']';
      return;
    case J::Tag::Object:
      out += '{';
      for (size_t i = 0; i < v.object.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, v.object[i].key);
        out += ':';
        append_report_json(out, v.object[i].value);
      }
      out += '}';
      return;
  }
}

std::string write_report_json(const J& value) {
  std::string out;
  out.reserve(128);
  append_report_json(out, value);
  return out;
}

J step_record_text(const EntityTable& table, StepId id) {
  auto rec = get_record(table, id);
  if (!rec) return J::null();
  // The arguments go through utf8_lossy because they are raw bytes of the record, while the JSON
  // writer passes non-ASCII bytes on as they are.
  return J::of(fmt::format("#{}={}({})", id, canonical_type_name(rec->keyword), utf8_lossy(rec->args)));
}

// A value is either a simple text or a restriction, so the restriction is dereferenced once the
// simple case is ruled out. The restriction object is wrapped in an array of one, and each facet
// present in it is a list as well, even a single bound.
J ifctester_value_json(const IdsValue& value) {
  if (const std::string* s = value.simple()) return J::obj().add("simpleValue", J::of(*s));
  const Restriction& r = *value.restriction();
  J o = J::obj();
  o.add("@base", J::of(fmt::format("xs:{}", name_of(r.base))));
  if (r.enumeration) o.add("xs:enumeration", value_list_json(*r.enumeration));
  if (r.pattern) o.add("xs:pattern", value_list_json(*r.pattern));
  auto bound = [&](std::string_view key, const std::optional<std::string>& b) {
    if (b) o.add(key, value_list_json({*b}));
  };
  bound("xs:minInclusive", r.min_inclusive);
  bound("xs:minExclusive", r.min_exclusive);
  bound("xs:maxInclusive", r.max_inclusive);
  bound("xs:maxExclusive", r.max_exclusive);
  if (r.length) o.add("xs:length", length_json(*r.length));
  if (r.min_length) o.add("xs:minLength", length_json(*r.min_length));
  if (r.max_length) o.add("xs:maxLength", length_json(*r.max_length));
  return J::obj().add("xs:restriction", J::arr().push(std::move(o)));
}

RowRanges spec_row_ranges(const IdsReport& report) {
  const size_t n = report.specs.size();
  RowRanges out;
  out.elements.assign(n, {0, 0});
  out.failures.assign(n, {0, 0});
  // Closes a run of equal indices when the index changes or the column ends, which is why i goes
  // up to size(). Indices {0, 0, 2} with three specs give {0, 2} for spec 0 and {2, 3} for spec 2,
  // while spec 1 keeps {0, 0}. The rows of a spec must be adjacent, since a later run would
  // replace the earlier one. Indices outside the specs table are skipped.
  auto fill = [n](const std::vector<int32_t>& spec_index,
                  std::vector<std::pair<size_t, size_t>>& ranges) {
    size_t start = 0;
    for (size_t i = 1; i <= spec_index.size(); ++i) {
      if (i < spec_index.size() && spec_index[i] == spec_index[start]) continue;
      const int32_t s = spec_index[start];
      if (s >= 0 && size_t(s) < n) ranges[size_t(s)] = {start, i};
      start = i;
    }
  };
  fill(report.elements.spec_index, out.elements);
  fill(report.failures.spec_index, out.failures);
  return out;
}

// Keeps the last component that is neither empty nor ".", so "/a/b/./" gives "b". Only '/'
// separates; a backslash is an ordinary character.
std::string path_file_name(std::string_view path) {
  std::string_view last;
  bool found = false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") {
      last = part;
      found = true;
    }
    pos = slash + 1;
  }
  if (!found || last == "..") return std::string();
  return utf8_lossy(last);
}

// The k-th specification of the document belongs to specs row first_row + k, so the report must
// hold a document's rows together and in document order.
std::string ifctester_document_text(const JsonContext& ctx, const IdsDocument& document,
                                    size_t ids_index, size_t first_row, const RowRanges& ranges) {
  DocumentWriter writer(ctx, ranges);
  J specifications = J::arr();
  bool all_pass = true;
  int64_t specs_pass = 0, requirements = 0, requirements_pass = 0, checks = 0, checks_pass = 0;
  for (size_t k = 0; k < document.specifications.size(); ++k) {
    const size_t row = first_row + k;
    if (row >= ctx.report.specs.size()) break;
    DocumentWriter::SpecSummary summary;
    // Serialising here lets the value tree of one specification be freed before the next is built;
    // only its text is kept.
    specifications.push(J::raw(writer.spec_text(document.specifications[k], row, summary)));
    // A null status is not a pass, so a specification that was not evaluated makes the document
    // status false and counts among the failed ones.
    const bool pass = summary.status.tag == J::Tag::Bool && summary.status.boolean;
    all_pass = all_pass && pass;
    specs_pass += pass ? 1 : 0;
    requirements += summary.requirements;
    requirements_pass += summary.requirements_pass;
    checks += summary.checks;
    checks_pass += summary.checks_pass;
  }
  const int64_t total_specs = int64_t(document.specifications.size());
  J d = J::obj();
  d.add("hide_skipped", J::of(false));
  d.add("title", J::of(document.info.title));
  d.add("date", J::of(ctx.date));
  d.add("filepath", ctx.filepath ? J::of(*ctx.filepath) : J::null());
  d.add("filename", ctx.filepath ? J::of(path_file_name(*ctx.filepath)) : J::null());
  d.add("specifications", std::move(specifications));
  d.add("status", J::of(all_pass));
  d.add("total_specifications", J::of(total_specs));
  d.add("total_specifications_pass", J::of(specs_pass));
  d.add("total_specifications_fail", J::of(total_specs - specs_pass));
  // A document without specifications has status true, but its percentages read "N/A".
  d.add("percent_specifications_pass", percent(specs_pass, total_specs));
  d.add("total_requirements", J::of(requirements));
  d.add("total_requirements_pass", J::of(requirements_pass));
  d.add("total_requirements_fail", J::of(requirements - requirements_pass));
  d.add("percent_requirements_pass", percent(requirements_pass, requirements));
  d.add("total_checks", J::of(checks));
  d.add("total_checks_pass", J::of(checks_pass));
  d.add("total_checks_fail", J::of(checks - checks_pass));
  d.add("percent_checks_pass", percent(checks_pass, checks));
  d.add("brenlow_ids_index", J::of(int64_t(ids_index)));
  d.add("brenlow_schema", J::of(name_of(ctx.version)));
  return write_report_json(d);
}

}  // namespace brenlow::ids
