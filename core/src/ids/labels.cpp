/*
 * Builds a facet's label by choosing a list of sentence templates from the facet's kind, the
 * context and the cardinalities, then returning the first template whose placeholders can all be
 * filled. The fillings come from one list of placeholder names and optional texts per facet; an
 * absent text rules out the templates that need it, so the choice falls through to a shorter
 * sentence. Restrictions enter those sentences through the Python-style formatters in the second
 * half, which also work on their own. The only shared state is a constant template table.
 */
#include "ids/labels.h"

#include <fmt/format.h>

#include <array>
#include <span>
#include <utility>

namespace brenlow::ids {

namespace {

using Pair = std::pair<std::string_view, std::optional<std::string>>;
using Pairs = std::vector<Pair>;

// A value that is a simple value with an empty text counts as absent here.
const IdsValue* non_empty(const std::optional<IdsValue>& v) {
  // The result points into the argument, so it is usable only while the facet that owns the value
  // is alive.
  if (!v) return nullptr;
  if (const std::string* s = v->simple(); s && s->empty()) return nullptr;
  return &*v;
}
const IdsValue* non_empty(const IdsValue& v) {
  if (const std::string* s = v.simple(); s && s->empty()) return nullptr;
  return &v;
}

// Lists the texts a template of this facet kind may use, keyed by the placeholder name without
// braces. An absent value stays in the list as an empty optional, which lets `fill` tell that its
// placeholder cannot be filled. Entity and attribute values skip `non_empty`, so an empty simple
// text there still counts as given.
Pairs facet_pairs(const Facet& facet) {
  Pairs pairs;
  if (const auto* e = facet.as<EntityFacet>()) {
    pairs.emplace_back("name", restriction_python_repr(&e->name));
    pairs.emplace_back("predefinedType", restriction_python_repr(e->predefined_type));
  } else if (const auto* a = facet.as<AttributeFacet>()) {
    pairs.emplace_back("name", restriction_python_repr(&a->name));
    pairs.emplace_back("value", restriction_python_repr(a->value));
  } else if (const auto* p = facet.as<PropertyFacet>()) {
    pairs.emplace_back("propertySet", restriction_python_repr(&p->property_set));
    pairs.emplace_back("baseName", restriction_python_repr(&p->base_name));
    pairs.emplace_back("value", restriction_python_repr(non_empty(p->value)));
  } else if (const auto* c = facet.as<ClassificationFacet>()) {
    // With an empty system but a value, only the "classified as {value}" template can be filled;
    // with neither, none can.
    pairs.emplace_back("value", restriction_python_repr(non_empty(c->value)));
    pairs.emplace_back("system", restriction_python_repr(non_empty(c->system)));
  } else if (const auto* m = facet.as<MaterialFacet>()) {
    pairs.emplace_back("value", restriction_python_repr(non_empty(m->value)));
  } else if (const auto* po = facet.as<PartOfFacet>()) {
    pairs.emplace_back("name", restriction_python_repr(&po->entity.name));
    pairs.emplace_back("predefinedType", restriction_python_repr(po->entity.predefined_type));
    // Each partOf template uses {relation}, so a facet without a relation ends in the
    // uninterpretable label.
    std::optional<std::string> relation;
    if (po->relation) relation = std::string(name_of(*po->relation));
    pairs.emplace_back("relation", std::move(relation));
  }
  return pairs;
}

// Each list runs from the most detailed sentence to the least, because the first one that can be
// filled wins. Optional requirements have no list of their own; their wording is derived from
// `required`.
struct TemplateGroups {
  std::vector<std::string_view> applicability, required, prohibited;
};

const TemplateGroups& groups_of(FacetKind kind) {
  // The entries must stay in the numeric order of FacetKind, which indexes the array directly.
  static const std::array<TemplateGroups, 6> kGroups = {{
      // entity
      {{"All {name} data of type {predefinedType}", "All {name} data"},
       {"Shall be {name} data of type {predefinedType}", "Shall be {name} data"},
       {"Shall not be {name} data of type {predefinedType}", "Shall not be {name} data"}},
      // attribute
      {{"Data where the {name} is {value}", "Data where the {name} is provided"},
       {"The {name} shall be {value}", "The {name} shall be provided"},
       {"The {name} shall not be {value}", "The {name} shall not be provided"}},
      // property
      {{"Elements with {baseName} data of {value} in the dataset {propertySet}",
        "Elements with {baseName} data in the dataset {propertySet}"},
       {"{baseName} data shall be {value} and in the dataset {propertySet}",
        "{baseName} data shall be provided in the dataset {propertySet}"},
       {"{baseName} data shall not be {value} and in the dataset {propertySet}",
        "{baseName} data shall not be provided in the dataset {propertySet}"}},
      // classification
      {{"Data having a {system} reference of {value}", "Data classified using {system}",
        "Data classified as {value}"},
       {"Shall have a {system} reference of {value}", "Shall be classified using {system}",
        "Shall be classified as {value}"},
       {"Shall not have a {system} reference of {value}", "Shall not be classified using {system}",
        "Shall not be classified as {value}"}},
      // material
      {{"All data with a {value} material", "All data with a material"},
       {"Shall have a material of {value}", "Shall have a material"},
       {"Shall not have a material of {value}", "Shall not have a material"}},
      // partOf
      {{"An element with an {relation} relationship with an {name}",
        "An element with an {relation} relationship"},
       {"An element must have an {relation} relationship with an {name} of predefined type "
        "{predefinedType}",
        "An element must have an {relation} relationship with an {name}",
        "An element must have an {relation} relationship"},
       {"An element must not have an {relation} relationship with an {name}",
        "An element must not have an {relation} relationship"}},
  }};
  return kGroups[size_t(kind)];
}

// Replaces every occurrence of `from` (left to right, never inside what was put in); gives the
// number of occurrences.
size_t replace_all(std::string& text, std::string_view from, std::string_view to) {
  // `from` must not be empty: an empty search text is found at every position and the loop would
  // not end.
  size_t count = 0;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Resuming after the inserted text also guarantees an end when `to` itself contains `from`.
    pos += to.size();
    ++count;
  }
  return count;
}

// The optional-requirement wording of a template.
std::string optional_wording(std::string_view tmpl) {
  // Runs on the bare template, before values go in, so a "shall" or "must" inside a value is left
  // alone. "An element must have an {relation} relationship" becomes "An element may have an
  // {relation} relationship".
  std::string t(tmpl);
  replace_all(t, "shall", "may");
  replace_all(t, "Shall", "May");
  replace_all(t, "must", "may");
  return t;
}

// Gives the finished sentence, or nothing when a placeholder has no text. `replaced` counts
// placeholder names, not occurrences, so a template must not use the same placeholder twice. Pairs
// the template does not mention are ignored.
std::optional<std::string> fill(std::string text, const Pairs& pairs) {
  size_t placeholders = 0;
  // Counted before any replacement, since a restriction's text brings braces of its own.
  for (char c : text)
    if (c == '{') ++placeholders;
  size_t replaced = 0;
  for (const auto& [name, value] : pairs) {
    if (value) {
      const std::string key = fmt::format("{{{}}}", name);
      if (replace_all(text, key, *value) > 0) ++replaced;
    }
    // Tested even after an absent value, so a template without placeholders succeeds: for a
    // material facet with no value, "Shall have a material of {value}" stays at 0 of 1 and fails,
    // then "Shall have a material" returns at 0 of 0.
    if (replaced == placeholders) return text;
  }
  return std::nullopt;
}

// Writes two lowercase digits, high half first: byte 0x1B becomes \x1b.
void append_hex_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

// The order of the tests matters: the applicability context ignores both cardinalities, a
// prohibited specification overrides the requirement's own cardinality, and an entity facet takes
// the required wording whatever cardinality is passed.
std::string describe_facet(const Facet& facet, LabelContext context,
                           Cardinality requirement_cardinality, Cardinality spec_cardinality) {
  const TemplateGroups& groups = groups_of(facet.kind());
  std::vector<std::string> templates;
  auto take = [&](const std::vector<std::string_view>& group) {
    for (std::string_view t : group) templates.emplace_back(t);
  };
  if (context == LabelContext::Applicability) {
    take(groups.applicability);
  } else if (spec_cardinality == Cardinality::Prohibited) {
    return std::string(kLabelNotApplicable);
  } else if (facet.kind() == FacetKind::Entity ||
             requirement_cardinality == Cardinality::Required) {
    take(groups.required);
  } else if (requirement_cardinality == Cardinality::Prohibited) {
    take(groups.prohibited);
  } else {
    for (std::string_view t : groups.required) templates.push_back(optional_wording(t));
  }
  const Pairs pairs = facet_pairs(facet);
  for (std::string& t : templates)
    if (auto label = fill(std::move(t), pairs)) return std::move(*label);
  return std::string(kLabelUninterpretable);
}

std::optional<std::string> restriction_python_repr(const IdsValue* value) {
  if (!value) return std::nullopt;
  if (const std::string* s = value->simple()) return *s;
  // The variant has just two forms, so a value that is not simple holds a restriction.
  const Restriction& r = *value->restriction();
  std::vector<std::string> entries;
  if (r.enumeration) entries.push_back("'enumeration': " + join_values_repr(*r.enumeration));
  // A single pattern is shown as a bare string and several as a list, while an enumeration is a
  // list even with one item. Backslashes are doubled by the quoting, so the pattern \d+ reads
  // '\\d+'.
  if (r.pattern) {
    entries.push_back("'pattern': " + (r.pattern->size() == 1 ? python_str_repr(r.pattern->front())
                                                               : join_values_repr(*r.pattern)));
  }
  auto bound = [&](std::string_view name, const std::optional<std::string>& v) {
    if (v) entries.push_back(fmt::format("'{}': {}", name, python_str_repr(*v)));
  };
  // The call order fixes the order of the entries in the text. Bounds are quoted because they are
  // kept as written; lengths are numbers and go in unquoted.
  bound("minInclusive", r.min_inclusive);
  bound("minExclusive", r.min_exclusive);
  bound("maxInclusive", r.max_inclusive);
  bound("maxExclusive", r.max_exclusive);
  auto length = [&](std::string_view name, const std::optional<uint32_t>& v) {
    if (v) entries.push_back(fmt::format("'{}': {}", name, *v));
  };
  length("length", r.length);
  length("minLength", r.min_length);
  length("maxLength", r.max_length);
  return fmt::format("{{{}}}", fmt::join(entries, ", "));
}

// An empty list gives []. The partOf check shows its chain of ancestors in this form.
std::string join_values_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_python_str_repr(out, items[i]);
  }
  out += ']';
  return out;
}

std::string optional_strings_repr(const std::vector<std::optional<std::string>>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    // None is written without quotes, which keeps an absent item apart from the text 'None'.
    if (items[i])
      append_python_str_repr(out, *items[i]);
    else
      out += "None";
  }
  out += ']';
  return out;
}

void append_python_str_repr(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when the text has a single quote and no double one: it's becomes
  // "it's". With both kinds present, single quotes enclose the text and the inner single ones are
  // escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (char ch : text) {
    // Where plain char is signed, bytes of non-ASCII characters are negative and would pass the `<
    // 0x20` test; as unsigned they are 0x80 or more and are copied unchanged.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (ch == quote) {
          out += '\\';
          out += ch;
        } else if (c < 0x20 || c == 0x7F) {
          append_hex_escape(out, c);
        } else {
          out += ch;
        }
    }
  }
  out += quote;
}

std::string python_str_repr(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make it grow.
  out.reserve(text.size() + 2);
  append_python_str_repr(out, text);
  return out;
}

}  // namespace brenlow::ids
