// Specification statuses, the report rows, the applicability universe, and the IfcTester-shaped
// JSON, on small model + IDS pairs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ids/ifctester_json.h"
#include "ids/reader.h"
#include "ids_eval_fixture.h"

using namespace brenlow;
using namespace brenlow::idstest;
using json = nlohmann::ordered_json;

namespace {

// One model for most tests here. Wall #30 stands before #10 to show that rows are sorted, #10
// alone has a type object, whose predefined type differs from its own, and material #14 carries a
// property set. There is no beam, so IFCBEAM serves as the class without entities.
constexpr const char* kWalls = R"(
#30=IFCWALL('0000000000000000000030',$,'b',$,$,$,$,$,.SOLIDWALL.);
#10=IFCWALL('0000000000000000000010',$,'a',$,$,$,$,$,.SOLIDWALL.);
#11=IFCWALLTYPE('0000000000000000000011',$,'t',$,$,$,$,$,$,.STANDARD.);
#12=IFCRELDEFINESBYTYPE('0000000000000000000012',$,$,$,(#10),#11);
#13=IFCSLAB('0000000000000000000013',$,'s',$,$,$,$,$,.FLOOR.);
#14=IFCMATERIAL('m',$,$);
#15=IFCMATERIALPROPERTIES('Pset_MaterialCommon',$,(#16),#14);
#16=IFCPROPERTYSINGLEVALUE('MassDensity',$,IFCMASSDENSITYMEASURE(2400.),$);
)";

}  // namespace

// Runs each cardinality with and without applicable entities. The model has two walls, named a and
// b, so requiring the name "a" passes one and fails the other.
TEST(IdsEvalReport, StatusesByCardinality) {
  auto m = ifc4(kWalls);
  struct Case {
    std::string spec;
    std::string status;
    // Set only when the specification fails as a whole. A failure that comes from its elements
    // leaves it empty, as the fifth case shows.
    std::optional<std::string_view> reason;
    int64_t applicable, passed, failed;
  };
  const std::string none = entity("IFCBEAM");
  const std::string walls = entity("IFCWALL");
  const std::vector<Case> cases = {
      {spec(none), "fail", "SPEC_NO_APPLICABLE", 0, 0, 0},
      {spec(none, "", "optional"), "pass", {}, 0, 0, 0},
      {spec(none, "", "prohibited"), "pass", {}, 0, 0, 0},
      {spec(walls, "", "prohibited"), "fail", "SPEC_PROHIBITED_APPLICABLE", 2, 0, 2},
      {spec(walls, attribute("Name", "a")), "fail", {}, 2, 1, 1},
      {spec(walls, attribute("Name")), "pass", {}, 2, 2, 0},
      {spec(entity(pattern("IFCNOTHING.*"))), "fail", "SPEC_NO_APPLICABLE", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Adds the specification's XML to a failure message, since the assertions below are shared by
    // all cases.
    SCOPED_TRACE(c.spec);
    const ids::IdsReport r = report_of(*m, {c.spec});
    ASSERT_EQ(r.specs.size(), 1u);
    EXPECT_EQ(r.specs.status[0], c.status);
    EXPECT_EQ(r.specs.reason_code[0], c.reason);
    EXPECT_EQ(r.specs.applicable[0], c.applicable);
    EXPECT_EQ(r.specs.passed[0], c.passed);
    EXPECT_EQ(r.specs.failed[0], c.failed);
    // There is one element row for each applicable entity, whatever its result.
    EXPECT_EQ(r.elements.size(), size_t(c.applicable));
  }
  // Prohibited: every applicable entity fails, with no failure row.
  const ids::IdsReport r = report_of(*m, {spec(walls, "", "prohibited")});
  EXPECT_EQ(r.elements.status, (std::vector<std::string_view>{"fail", "fail"}));
  // The count is of failed requirements, and this specification has none, so a failed element goes
  // with 0.
  EXPECT_EQ(r.elements.n_failed, (std::vector<int16_t>{0, 0}));
  EXPECT_EQ(r.failures.size(), 0u);
}

TEST(IdsEvalReport, ElementRows) {
  auto m = ifc4(kWalls);
  // The pattern takes in IFCWALL and IFCWALLTYPE but not the slab. Only #10 is named "a", so #11
  // and #30 fail.
  const ids::IdsReport r = report_of(*m, {spec(entity(pattern("IFCWALL.*")), attribute("Name", "a"))});
  const auto& el = r.elements;
  // Ascending ids whatever the file order.
  EXPECT_EQ(el.step_id, (std::vector<int64_t>{10, 11, 30}));
  EXPECT_EQ(el.guid[0], "0000000000000000000010");
  EXPECT_EQ(el.entity, (std::vector<std::string_view>{"IFCWALL", "IFCWALLTYPE", "IFCWALL"}));
  EXPECT_EQ(el.predefined_type[0], "STANDARD");  // from the type object
  // #30 has no type object, so its own value stands, whereas the SOLIDWALL written on #10 gave way
  // to the type's STANDARD.
  EXPECT_EQ(el.predefined_type[2], "SOLIDWALL");
  EXPECT_EQ(el.name[1], "t");
  EXPECT_EQ(el.type_step_id, (std::vector<std::optional<int64_t>>{11, std::nullopt, std::nullopt}));
  EXPECT_EQ(el.status, (std::vector<std::string_view>{"pass", "fail", "fail"}));
  // Failures follow the order of the elements, so the first belongs to #11, whose name is "t".
  ASSERT_EQ(r.failures.size(), 2u);
  EXPECT_EQ(r.failures.facet_type[0], "attribute");
  EXPECT_EQ(r.failures.expected[0], "The Name shall be a");
  EXPECT_EQ(r.failures.reason[0], "The attribute value \"t\" does not match the requirement");
}

TEST(IdsEvalReport, Universes) {
  auto m = ifc4(kWalls);
  // With no requirements the element rows are simply the entities that the applicability selected,
  // which makes the selection itself visible.
  auto ids_of = [&](const std::string& applicability) {
    return report_of(*m, {spec(applicability, "", "optional")}).elements.step_id;
  };
  // An attribute first: every class that has the attribute, then the check.
  EXPECT_EQ(ids_of(attribute("Name", "a")), (std::vector<int64_t>{10}));
  // The walls and the wall type have a PredefinedType too, so they are candidates that the value
  // then rules out.
  EXPECT_EQ(ids_of(attribute("PredefinedType", "FLOOR")), (std::vector<int64_t>{13}));
  // A property first on IFC4: material definitions are candidates too.
  EXPECT_EQ(ids_of(property("Pset_MaterialCommon", "MassDensity")), (std::vector<int64_t>{14}));
  // An enumeration of classes.
  EXPECT_EQ(ids_of(entity("<xs:restriction base=\"xs:string\"><xs:enumeration value=\"IFCSLAB\"/>"
                          "<xs:enumeration value=\"IFCWALL\"/></xs:restriction>")),
            (std::vector<int64_t>{10, 13, 30}));
}

TEST(IdsEvalReport, DocumentsFilterAndIndexes) {
  auto m = ifc4(kWalls);
  const std::string walls = entity("IFCWALL");
  // The last argument turns on the version filter. The model is IFC4, so the specification written
  // for IFC2X3 alone is skipped and the other four, which list all versions, are evaluated.
  auto r = run(*m, {ids_doc({spec(walls), spec(walls), spec(walls)}),
                    ids_doc({spec(walls, "", "required", "IFC2X3"), spec(walls)})},
               false, true);
  ASSERT_TRUE(r);
  const auto& s = r->report.specs;
  EXPECT_EQ(s.ids_index, (std::vector<int32_t>{0, 0, 0, 1, 1}));
  // Specifications are numbered on across documents, so the second document starts at 3; ids_index
  // tells which document a row came from.
  EXPECT_EQ(s.spec_index, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(s.status[3], "skipped_ifc_version");
  // The model has two walls, but a skipped specification is not evaluated and counts none.
  EXPECT_EQ(s.applicable[3], 0);
  EXPECT_EQ(s.ifc_versions[3], "IFC2X3");
  // Two walls for each evaluated specification, and nothing for the skipped number 3.
  EXPECT_EQ(r->report.elements.spec_index, (std::vector<int32_t>{0, 0, 1, 1, 2, 2, 4, 4}));
  // Without the filter the IFC2X3 specification is evaluated.
  auto unfiltered = run(*m, {ids_doc({spec(walls, "", "required", "IFC2X3")})});
  ASSERT_TRUE(unfiltered);
  EXPECT_EQ(unfiltered->report.specs.status[0], "pass");
  // A truncated model is refused before any document is read.
  Model cut("#1=IFCWALL('x',$", ids::IfcVersion::Ifc4);
  // The fixture still adds the closing section lines, so the cut lies in the record itself, which
  // lacks its bracket and semicolon. A document that is not XML would give a different error if it
  // were read first.
  auto refused = run(cut, {"not even xml"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(ids::fmt_ids_error(refused.error()).starts_with("IFC cannot be validated: refusing a truncated IFC: "));
  // The second document is invalid: nothing of the first is returned.
  auto invalid = run(*m, {ids_doc({spec(walls)}), "<ids:ids"});
  ASSERT_FALSE(invalid);
  // The first document is valid by itself, so the error can only come from the second.
  EXPECT_TRUE(std::holds_alternative<ids::IdsInvalid>(invalid.error()));
}

// n_failed is a 16-bit signed column, whose largest value is 32767. A plain conversion of 40000
// would wrap to -25536, so the count stops at the limit, while the failure rows are still written
// in full.
TEST(IdsEvalReport, FailureCountSaturates) {
  auto m = ifc4("#1=IFCWALL('0000000000000000000001',$,'a',$,$,$,$,$,$);");
  std::string requirements;
  for (int i = 0; i < 40000; ++i) requirements += attribute("Name", "z");
  const ids::IdsReport r = report_of(*m, {spec(entity("IFCWALL"), requirements)});
  ASSERT_EQ(r.elements.size(), 1u);
  EXPECT_EQ(r.elements.n_failed[0], 32767);
  EXPECT_EQ(r.failures.size(), 40000u);
}

TEST(IdsEvalReport, ResolutionErrorsAreLocated) {
  auto m = ifc4(kWalls);
  // Positions in the path count from 1: the unknown class is the first facet of the second
  // specification. The valid specification before it does not keep the call from failing.
  auto unknown = run(*m, {ids_doc({spec(entity("IFCWALL")), spec(entity("IFCFOO"))})});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ids::fmt_ids_error(unknown.error()),
            "invalid IDS at /ids/specifications/specification[2]/applicability/*[1]: entity "
            "'IFCFOO' does not exist in IFC4");
  // Name is accepted, so the path has to point at the second requirement.
  auto not_an_attribute = run(*m, {ids_doc({spec(entity("IFCWALL"), attribute("Name") +
                                                                        attribute("LongName"))})});
  ASSERT_FALSE(not_an_attribute);
  // std::get throws if the error is of another kind, which also fails the test.
  const auto& inv = std::get<ids::IdsInvalid>(not_an_attribute.error());
  EXPECT_EQ(inv.path, "/ids/specifications/specification[1]/requirements/*[2]");
  EXPECT_EQ(inv.message,
            "'LongName' is not an explicit attribute of IFCWALL; inverse and derived attributes "
            "cannot be checked by an attribute facet");
}

// ---- the IfcTester-shaped JSON --------------------------------------------------------------

namespace {

// Validates one document and parses the JSON text written for it. Parsing throws on malformed
// text, so each caller also checks that the output is well-formed. After a validation error the
// result is a null JSON value.
json document_json(const Model& m, const std::vector<std::string>& specs,
                   std::optional<std::string_view> filepath = {}, bool mark = false) {
  const std::string doc = ids_doc(specs);
  auto r = run(m, {doc}, mark);
  if (!r) {
    ADD_FAILURE() << ids::fmt_ids_error(r.error());
    return {};
  }
  const ids::RowRanges ranges = ids::spec_row_ranges(r->report);
  // Kept in a named variable so that the string outlives the context that is built from it.
  const std::string schema(ids::name_of(m.version));
  // The date is passed in rather than taken from the clock, which keeps the output the same on
  // each run.
  const ids::JsonContext ctx{r->report, m.table, m.version, schema, "2024-05-01", filepath};
  return json::parse(ids::ifctester_document_text(ctx, r->documents[0], 0, 0, ranges));
}

// The keys come out in the order of the text because json is the ordered variant here; the plain
// nlohmann type would sort them and hide a change of layout.
std::vector<std::string> keys_of(const json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

TEST(IdsEvalJson, DocumentLayout) {
  auto m = ifc4(kWalls);
  const std::string walls = entity("IFCWALL");
  // The first specification passes, the second fails on wall #30, and the third finds no beam,
  // which an optional specification allows.
  const json d = document_json(
      *m, {spec(walls, attribute("Name")), spec(walls, attribute("Name", "a")),
           spec(entity("IFCBEAM"), property("P", "Q", {}, "optional"), "optional")},
      "/data/models/house.ifc");
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{
                            "hide_skipped", "title", "date", "filepath", "filename", "specifications",
                            "status", "total_specifications", "total_specifications_pass",
                            "total_specifications_fail", "percent_specifications_pass",
                            "total_requirements", "total_requirements_pass",
                            "total_requirements_fail", "percent_requirements_pass", "total_checks",
                            "total_checks_pass", "total_checks_fail", "percent_checks_pass",
                            "brenlow_ids_index", "brenlow_schema"}));
  EXPECT_EQ(d["filename"], "house.ifc");
  EXPECT_EQ(d["date"], "2024-05-01");
  EXPECT_EQ(d["status"], false);
  // Two of three specifications pass, the skipped one included: 66.67 is cut to 66, not rounded to
  // 67.
  EXPECT_EQ(d["percent_specifications_pass"], 66);
  // A check is one requirement on one element: two walls in each of two specifications make 4, and
  // the beam specification adds none.
  EXPECT_EQ(d["total_checks"], 4);
  EXPECT_EQ(d["total_checks_pass"], 3);
  EXPECT_EQ(d["brenlow_schema"], "IFC4");
  const json& s = d["specifications"][1];
  EXPECT_EQ(keys_of(s).size(), 21u);
  EXPECT_EQ(s["total_applicable_fail"], 1);
  EXPECT_EQ(s["percent_applicable_pass"], 50);
  const json& req = s["requirements"][0];
  EXPECT_EQ(keys_of(req), (std::vector<std::string>{
                              "facet_type", "metadata", "label", "value", "description", "status",
                              "passed_entities", "failed_entities", "total_applicable",
                              "total_pass", "total_fail", "percent_pass"}));
  // The JSON capitalises the facet type, whereas the report's own column holds it in lower case.
  EXPECT_EQ(req["facet_type"], "Attribute");
  EXPECT_EQ(req["label"], "Name");
  EXPECT_EQ(req["value"], "a");
  // Compared as text so that the key order counts too. The snippet set no cardinality, so
  // "required" is the default showing through.
  EXPECT_EQ(req["metadata"].dump(),
            R"({"name":{"simpleValue":"Name"},"value":{"simpleValue":"a"},"@cardinality":"required"})");
  const json& failed = req["failed_entities"][0];
  EXPECT_EQ(failed["reason"], "The attribute value \"b\" does not match the requirement");
  EXPECT_EQ(failed["brenlow_reason_code"], "ATTR_VALUE_MISMATCH");
  // The class name is written in mixed case, while the arguments stay as they are in the record.
  EXPECT_EQ(failed["element"], "#30=IfcWall('0000000000000000000030',$,'b',$,$,$,$,$,.SOLIDWALL.)");
  // The passed entity is #10, so its type object #11 is shown.
  EXPECT_EQ(req["passed_entities"][0]["element_type"],
            "#11=IfcWallType('0000000000000000000011',$,'t',$,$,$,$,$,$,.STANDARD.)");
  // An optional specification without applicable entities is skipped.
  EXPECT_EQ(d["specifications"][2]["is_skipped"], true);
  // Without checks there is nothing to divide by, so the percentage is a text and not a number.
  EXPECT_EQ(d["specifications"][2]["percent_checks_pass"], "N/A");
}

TEST(IdsEvalJson, StatusesOfSpecialSpecifications) {
  auto m = ifc4(kWalls);
  // Three cases: a required specification that finds nothing, a prohibited one that finds both
  // walls, and one whose applicable entity is itself a type object.
  const json d = document_json(
      *m, {spec(entity("IFCBEAM"), attribute("Name")),
           spec(entity("IFCWALL"), "", "prohibited"),
           spec(entity("IFCWALLTYPE"), attribute("Name"))});
  // A required specification without applicable entities: every requirement status is false.
  EXPECT_EQ(d["specifications"][0]["is_skipped"], false);
  // No element failed here; the requirement takes the failure from its specification.
  EXPECT_EQ(d["specifications"][0]["requirements"][0]["status"], false);
  // A prohibited specification (it has no requirements) fails on its applicable entities.
  const json& prohibited = d["specifications"][1];
  EXPECT_EQ(prohibited["status"], false);
  EXPECT_EQ(prohibited["total_applicable"], 2);
  EXPECT_EQ(prohibited["requirements"].size(), 0u);
  // A type object is its own element_type.
  const json& type = d["specifications"][2]["applicable_entities"][0];
  EXPECT_EQ(type["element_type"], type["element"]);
  // No file path: both path keys are null.
  EXPECT_TRUE(d["filepath"].is_null());
  EXPECT_TRUE(d["filename"].is_null());
}

TEST(IdsEvalJson, UnsupportedSpecificationFailsTheDocument) {
  // The length quantity comes without any unit in the model, so its value cannot be compared with
  // the bounds.
  auto m = ifc4(R"(
#10=IFCWALL('0000000000000000000010',$,'w',$,$,$,$,$,$);
#22=IFCELEMENTQUANTITY('0000000000000000000022',$,'Q',$,$,(#23));
#23=IFCQUANTITYLENGTH('Length',$,$,2500.,$);
#24=IFCRELDEFINESBYPROPERTIES('0000000000000000000024',$,$,$,(#10),#22);
)");
  // The last argument asks for marking. Without it the missing unit would be returned as an error
  // and there would be no JSON to look at.
  const json d = document_json(
      *m, {spec(entity("IFCWALL")), spec(entity("IFCWALL"), property("Q", "Length", bounds("1", "3")))},
      std::nullopt, true);
  const json& s = d["specifications"][1];
  // Null stands for neither passed nor failed; the reason is given in the keys that start with
  // brenlow.
  EXPECT_TRUE(s["status"].is_null());
  EXPECT_EQ(s["brenlow_status"], "unsupported");
  EXPECT_EQ(s["brenlow_unsupported_feature"], "unit:LENGTHUNIT");
  EXPECT_TRUE(s["requirements"][0]["status"].is_null());
  EXPECT_EQ(d["status"], false);
  // The first specification passes, so the one counted as failed is the unsupported one: null in
  // its own status, but a failure in the totals.
  EXPECT_EQ(d["total_specifications_fail"], 1);
}

TEST(IdsEvalJson, TextsAndPaths) {
  std::string out;
  ids::append_json_string(out, "a\tb\x01\"\\/\xc3\xa9");
  EXPECT_EQ(out, "\"a\\tb\\u0001\\\"\\\\/\xc3\xa9\"");
  EXPECT_EQ(ids::path_file_name("/a/b/c.ifc"), "c.ifc");
  EXPECT_EQ(ids::path_file_name("c.ifc"), "c.ifc");
  // A trailing slash is dropped before the last part is taken. The root and a path that ends in
  // ".." have no file name and give an empty text.
  EXPECT_EQ(ids::path_file_name("/a/b/"), "b");
  EXPECT_EQ(ids::path_file_name("/"), "");
  EXPECT_EQ(ids::path_file_name("a/.."), "");

  // A document without specifications.
  auto m = ifc4(kWalls);
  // Built by hand instead of through run(), so the writer is tested on a report without any rows.
  const ids::IdsReport empty;
  ids::IdsDocument doc;
  doc.info.title = "empty";
  const ids::JsonContext ctx{empty, m->table, m->version, "IFC4", "", std::nullopt};
  const json d = json::parse(ids::ifctester_document_text(ctx, doc, 0, 0, ids::spec_row_ranges(empty)));
  EXPECT_EQ(d["specifications"].size(), 0u);
  // With no specification to fail, the document counts as passed.
  EXPECT_EQ(d["status"], true);
  EXPECT_EQ(d["total_checks"], 0);
  EXPECT_EQ(d["percent_checks_pass"], "N/A");
  EXPECT_EQ(d["percent_specifications_pass"], "N/A");
}
