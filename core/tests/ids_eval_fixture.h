/*
 * Builds the inputs of a validation run as text and reduces its report to something a test can
 * compare. The facet functions return XML strings that nest: facets are concatenated into the
 * applicability or requirements text of spec(), specifications go into ids_doc(), and run() hands
 * the finished documents to the validator with the table and version of a Model. report_of() is
 * the short way for a single document, and verdict() reads one element's result out of its report.
 * Texts are pasted in without XML escaping, so callers pass values that are already valid inside
 * an element or attribute.
 */
#pragma once
// Small model + IDS pairs for the evaluation tests: a model is its DATA records (and schema),
// an IDS document is built from facet snippets. run() validates one against the other.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "ids/eval.h"

namespace brenlow::idstest {

// Deleting the copy operations also leaves the type without moves, so a Model stays where it was
// built and the factories below hand out a unique_ptr. Members are destroyed in reverse order, so
// the table goes before the text it was built from.
struct Model {
  std::string text;
  EntityTable table;
  ids::IfcVersion version;

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  // The one version goes into both FILE_SCHEMA and the member passed to the validator, so the two
  // cannot disagree.
  Model(std::string_view records, ids::IfcVersion v) : version(v) {
    text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('";
    text += ids::name_of(v);
    text += "'));\nENDSEC;\nDATA;\n";
    text += records;
    text += "\nENDSEC;\nEND-ISO-10303-21;\n";
    // Built last, once the text is complete: a later append could move the string's buffer.
    table = build_entity_table(text);
  }
};

inline std::unique_ptr<Model> ifc4(std::string_view records) {
  return std::make_unique<Model>(records, ids::IfcVersion::Ifc4);
}
inline std::unique_ptr<Model> ifc2x3(std::string_view records) {
  return std::make_unique<Model>(records, ids::IfcVersion::Ifc2x3);
}
inline std::unique_ptr<Model> ifc4x3(std::string_view records) {
  return std::make_unique<Model>(records, ids::IfcVersion::Ifc4x3Add2);
}

// ---- IDS snippets. A value written "<xs:..." is taken as a restriction, anything else as a
// simple value; an empty optional text leaves the part out.

inline std::string value(std::string_view tag, std::optional<std::string_view> v) {
  // No value leaves the element out, while an empty string still writes an element with an empty
  // simpleValue.
  if (!v) return "";
  std::string out = "<ids:" + std::string(tag) + ">";
  if (v->starts_with("<xs:"))
    out += *v;
  else
    out += "<ids:simpleValue>" + std::string(*v) + "</ids:simpleValue>";
  return out + "</ids:" + std::string(tag) + ">";
}

// Each part brings its own leading space, so the result can directly follow a tag name; with
// neither part it is empty and the tag stays bare.
inline std::string attrs(std::optional<std::string_view> cardinality,
                         std::string_view extra = "") {
  std::string out(extra);
  if (cardinality) out += " cardinality=\"" + std::string(*cardinality) + "\"";
  return out;
}

inline std::string entity(std::string_view name, std::optional<std::string_view> pt = {}) {
  return "<ids:entity>" + value("name", name) + value("predefinedType", pt) + "</ids:entity>";
}
inline std::string attribute(std::string_view name, std::optional<std::string_view> v = {},
                             std::optional<std::string_view> card = {}) {
  return "<ids:attribute" + attrs(card) + ">" + value("name", name) + value("value", v) +
         "</ids:attribute>";
}
inline std::string property(std::string_view pset, std::string_view base,
                            std::optional<std::string_view> v = {},
                            std::optional<std::string_view> card = {},
                            std::optional<std::string_view> data_type = {}) {
  std::string extra = data_type ? " dataType=\"" + std::string(*data_type) + "\"" : "";
  return "<ids:property" + attrs(card, extra) + ">" + value("propertySet", pset) +
         value("baseName", base) + value("value", v) + "</ids:property>";
}
inline std::string classification(std::optional<std::string_view> system,
                                  std::optional<std::string_view> v = {},
                                  std::optional<std::string_view> card = {}) {
  // The value is written before the system, although the parameters come the other way round.
  // Without a system a pattern that matches any text takes its place, so the system element is
  // present in either case.
  return "<ids:classification" + attrs(card) + ">" + value("value", v) +
         value("system", system ? system : std::optional<std::string_view>(
                                                   "<xs:restriction base=\"xs:string\"><xs:pattern "
                                                   "value=\".*\"/></xs:restriction>")) +
         "</ids:classification>";
}
inline std::string material(std::optional<std::string_view> v = {},
                            std::optional<std::string_view> card = {}) {
  return "<ids:material" + attrs(card) + ">" + value("value", v) + "</ids:material>";
}
inline std::string part_of(std::string_view name, std::optional<std::string_view> relation = {},
                           std::optional<std::string_view> pt = {},
                           std::optional<std::string_view> card = {}) {
  std::string extra = relation ? " relation=\"" + std::string(*relation) + "\"" : "";
  return "<ids:partOf" + attrs(card, extra) + ">" + entity(name, pt) + "</ids:partOf>";
}
inline std::string pattern(std::string_view p) {
  return "<xs:restriction base=\"xs:string\"><xs:pattern value=\"" + std::string(p) +
         "\"/></xs:restriction>";
}
// Both ends belong to the range: bounds("2", "3") accepts 2 and 3 themselves.
inline std::string bounds(std::string_view min, std::string_view max) {
  return "<xs:restriction base=\"xs:double\"><xs:minInclusive value=\"" + std::string(min) +
         "\"/><xs:maxInclusive value=\"" + std::string(max) + "\"/></xs:restriction>";
}

// cardinality: "required", "optional" or "prohibited".
inline std::string spec(std::string_view applicability, std::string_view requirements = "",
                        std::string_view cardinality = "required",
                        std::string_view versions = "IFC2X3 IFC4 IFC4X3_ADD2",
                        std::string_view name = "s") {
  // Any word other than the first two ends up as prohibited, a misspelt one included.
  const char* occurs = cardinality == "required"   ? "minOccurs=\"1\" maxOccurs=\"unbounded\""
                       : cardinality == "optional" ? "minOccurs=\"0\" maxOccurs=\"unbounded\""
                                                   : "minOccurs=\"0\" maxOccurs=\"0\"";
  std::string out = "<ids:specification name=\"" + std::string(name) + "\" ifcVersion=\"" +
                    std::string(versions) + "\"><ids:applicability " + occurs + ">" +
                    std::string(applicability) + "</ids:applicability>";
  // Empty requirements leave the whole element out instead of writing one without facets.
  if (!requirements.empty())
    out += "<ids:requirements>" + std::string(requirements) + "</ids:requirements>";
  return out + "</ids:specification>";
}

inline std::string ids_doc(const std::vector<std::string>& specs) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ids:ids "
      "xmlns:ids=\"http://standards.buildingsmart.org/IDS\" "
      "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><ids:info><ids:title>t</ids:title>"
      "</ids:info><ids:specifications>";
  for (const std::string& s : specs) out += s;
  return out + "</ids:specifications></ids:ids>";
}

inline Result<ids::ValidationOutcome, ids::IdsError> run(const Model& m,
                                                        const std::vector<std::string>& docs,
                                                        bool mark = false, bool filter = false) {
  // The views point into docs, which has to stay alive and unchanged for the length of the call.
  std::vector<std::string_view> views(docs.begin(), docs.end());
  return ids::validate_documents(views, m.table, m.version, mark, filter);
}

// The report of one document, or a test failure naming the error.
inline ids::IdsReport report_of(const Model& m, const std::vector<std::string>& specs,
                                bool mark = false, bool filter = false) {
  auto r = run(m, {ids_doc(specs)}, mark, filter);
  if (!r) {
    // ADD_FAILURE lets the function go on and return a value, which a fatal assertion cannot do
    // here. The caller then gets an empty report, so tests assert the row count before they index
    // into it.
    ADD_FAILURE() << ids::fmt_ids_error(r.error());
    return {};
  }
  return std::move(r->report);
}

// One requirement's verdict on one element: "pass", or "CODE actual|source".
inline std::string verdict(const ids::IdsReport& r, int64_t step_id, uint16_t requirement = 0) {
  // An element without a row was not applicable, which has to be told apart from one that passed.
  // Rows are matched by step id and not by specification, so this suits the report of a single
  // specification. An element failed by a prohibited specification has no failure row and reads as
  // "pass".
  const auto& el = r.elements;
  bool applicable = false;
  for (size_t i = 0; i < el.size(); ++i) applicable = applicable || el.step_id[i] == step_id;
  if (!applicable) return "not applicable";
  const auto& f = r.failures;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f.step_id[i] != step_id || f.requirement_index[i] != requirement) continue;
    return std::string(f.reason_code[i]) + " " + f.actual[i].value_or("<none>") + "|" +
           std::string(f.value_source[i].value_or("<none>"));
  }
  return "pass";
}

}  // namespace brenlow::idstest
