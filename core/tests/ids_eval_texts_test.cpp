// The texts of the IDS report: facet labels, Python-style reprs of strings, lists, restrictions
// and attribute values, the decoding of STEP attribute tokens and of property values.
#include <gtest/gtest.h>

#include "ids/attrs.h"
#include "ids/labels.h"
#include "ids/report.h"
#include "ids_eval_fixture.h"

using namespace brenlow;
using namespace brenlow::ids;

namespace {

// Pins the exact wording of report texts by comparing each result with a literal string. Tables of
// cases feed the label, token and property value functions one row at a time, and the small
// builders at the top wrap strings, restrictions and facet bodies into the argument types. Where a
// call can either succeed or fail, both outcomes are folded into one string, so a single expected
// column covers them. The record test instead builds a tiny IFC4 model and checks that its errors
// name the record and argument. The tests share no state and can run in any order.
IdsValue simple(std::string s) { return IdsValue::make_simple(std::move(s)); }

IdsValue restriction(Restriction r) { return IdsValue::make_restriction(std::move(r)); }

// The `auto` parameter lets one helper take whichever facet struct a row needs; the body is moved
// into the Facet.
Facet facet_of(auto body) { return Facet{std::move(body)}; }

}  // namespace

TEST(IdsEvalTexts, Labels) {
  const auto C = LabelContext::Applicability;
  const auto Q = LabelContext::Requirement;
  const auto req = Cardinality::Required, opt = Cardinality::Optional,
             pro = Cardinality::Prohibited;
  // Carries both an enumeration and a pattern, so one label shows two keys. The quote inside x'y
  // makes that value print in double quotes while 'A' and 'B' keep single ones, and a lone pattern
  // prints as a bare string, not as a list.
  Restriction enum_ab;
  enum_ab.enumeration = std::vector<std::string>{"A", "B"};
  enum_ab.pattern = std::vector<std::string>{"x'y"};
  struct Case {
    const char* what;
    Facet facet;
    LabelContext context;
    // `requirement` is the cardinality of the facet itself and `spec` that of the whole
    // specification. A prohibited specification overrides the facet: the last row has a required
    // material, yet its label is "The requirement is not applicable".
    Cardinality requirement, spec;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"entity", facet_of(EntityFacet{simple("IFCWALL"), std::nullopt}), C, req, req,
       "All IFCWALL data"},
      {"entity with type", facet_of(EntityFacet{simple("IFCWALL"), simple("SOLIDWALL")}), C, req,
       req, "All IFCWALL data of type SOLIDWALL"},
      {"entity with empty type", facet_of(EntityFacet{simple("IFCWALL"), simple("")}), C, req, req,
       "All IFCWALL data of type "},
      {"prohibited entity requirement keeps the required wording",
       facet_of(EntityFacet{simple("IFCWALL"), std::nullopt}), Q, pro, req, "Shall be IFCWALL data"},
      {"attribute with empty value", facet_of(AttributeFacet{simple("Name"), simple("")}), C, req,
       req, "Data where the Name is "},
      {"property, optional", facet_of(PropertyFacet{{}, {}, simple("P"), simple("B"), simple("v")}),
       Q, opt, req, "B data may be v and in the dataset P"},
      {"property with empty value",
       facet_of(PropertyFacet{{}, {}, simple("P"), simple("B"), simple("")}), Q, req, req,
       "B data shall be provided in the dataset P"},
      {"property, prohibited", facet_of(PropertyFacet{{}, {}, simple("P"), simple("B"), {}}), Q,
       pro, req, "B data shall not be provided in the dataset P"},
      {"classification, system only",
       facet_of(ClassificationFacet{{}, simple("Uniclass"), std::nullopt}), Q, opt, req,
       "May be classified using Uniclass"},
      {"classification, nothing usable", facet_of(ClassificationFacet{{}, simple(""), simple("")}),
       C, req, req, "This facet cannot be interpreted"},
      {"material restriction", facet_of(MaterialFacet{{}, restriction(enum_ab)}), Q, req, req,
       "Shall have a material of {'enumeration': ['A', 'B'], 'pattern': \"x'y\"}"},
      {"partOf, optional wording",
       facet_of(PartOfFacet{{simple("IFCSLAB"), std::nullopt}, PartOfRelation::Aggregates}), Q,
       opt, req, "An element may have an IFCRELAGGREGATES relationship with an IFCSLAB"},
      {"partOf without relation",
       facet_of(PartOfFacet{{simple("IFCSLAB"), std::nullopt}, std::nullopt}), C, req, req,
       "This facet cannot be interpreted"},
      {"any requirement of a prohibited specification",
       facet_of(MaterialFacet{{}, std::nullopt}), Q, req, pro, "The requirement is not applicable"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe_facet(c.facet, c.context, c.requirement, c.spec), c.expected) << c.what;
}

TEST(IdsEvalTexts, PythonReprs) {
  // Quoting follows Python: single quotes by default, double quotes if the text holds a single
  // quote only, and single quotes with an escaped \' if it holds both kinds.
  EXPECT_EQ(python_str_repr(""), "''");
  EXPECT_EQ(python_str_repr("it's"), "\"it's\"");
  EXPECT_EQ(python_str_repr("a'b\"c"), "'a\\'b\"c'");
  // Control bytes 0x01 and 0x7f become \x escapes, while the two UTF-8 bytes of a printable
  // non-ASCII letter pass through unchanged.
  EXPECT_EQ(python_str_repr("a\nb\t\\\x01\x7f\xc3\xa9"), "'a\\nb\\t\\\\\\x01\\x7f\xc3\xa9'");
  EXPECT_EQ(optional_strings_repr({"a", std::nullopt, "b"}), "['a', None, 'b']");
  EXPECT_EQ(join_values_repr({}), "[]");

  // Bounds are kept as the text from the IDS, so they print quoted; a length is a number and
  // prints bare, as in {'length': 5}.
  Restriction bounds;
  bounds.min_inclusive = "2";
  bounds.max_inclusive = "10";
  EXPECT_EQ(restriction_python_repr(restriction(bounds)),
            "{'minInclusive': '2', 'maxInclusive': '10'}");
  Restriction length;
  length.length = 5;
  EXPECT_EQ(restriction_python_repr(restriction(length)), "{'length': 5}");
  EXPECT_EQ(restriction_python_repr(restriction(Restriction{})), "{}");
  // No restriction yields no text at all, which differs from an empty restriction, printed as {}.
  EXPECT_EQ(restriction_python_repr(nullptr), std::nullopt);

  EXPECT_EQ(candidate_value_text(CandidateValue::real(1.0)), "1.0");
  EXPECT_EQ(candidate_value_text(CandidateValue::integer(-3)), "-3");
  EXPECT_EQ(candidate_value_text(CandidateValue::boolean(true)), "True");
  EXPECT_EQ(candidate_value_text(CandidateValue::list(
                {CandidateValue::string("a"), CandidateValue::integer(2)})),
            "['a', 2]");
  EXPECT_EQ(candidate_value_text(CandidateValue::list({})), "[]");
  EXPECT_EQ(optional_value_text(std::nullopt), "None");
}

TEST(IdsEvalTexts, AttributeTokens) {
  struct Case {
    std::string token;
    // Without a kind the shape of the token decides alone; with one, the same token can decode
    // differently. ".T." gives True by itself or as Boolean, but T as Enumeration, and "12"
    // becomes 12.0 as Real.
    std::optional<AttributeKind> kind;
    std::string repr;  // attr_value_repr, or "error: <message>"
  };
  const auto I = AttributeKind::Integer, E = AttributeKind::Enumeration,
             B = AttributeKind::Boolean, R = AttributeKind::Real;
  // Edge rows: twenty nines exceed a 64-bit integer and come out as the real 1e+20. An undecodable
  // token is quoted only up to 80 characters, so "0x" plus 200 letters is cut to "0x" plus 78. A
  // hundred nested parentheses pass the limit of 64 levels and give an error.
  const std::vector<Case> cases = {
      {"12", std::nullopt, "12"},
      {"12.", std::nullopt, "12.0"},
      {"1E3", std::nullopt, "1000.0"},
      {"-0", std::nullopt, "0"},
      {"12", R, "12.0"},
      {"99999999999999999999", std::nullopt, "1e+20"},
      {"1.0", I, "error: '1.0' is not an INTEGER"},
      {".T.", std::nullopt, "True"},
      {".T.", B, "True"},
      {".T.", E, "T"},
      {".U.", B, "UNKNOWN"},
      {"()", std::nullopt, "()"},
      {"('a')", std::nullopt, "('a',)"},
      {"(1,2.5)", std::nullopt, "(1, 2.5)"},
      {"ifclabel ('x')", std::nullopt, "IFCLABEL('x')"},
      {"IFCINTEGER(3)", std::nullopt, "IFCINTEGER(3)"},
      {"#12", std::nullopt, "#12"},
      {"$", std::nullopt, "None"},
      {"*", std::nullopt, "None"},
      {"\"0A1\"", std::nullopt, "0A1"},
      {"0x1F", std::nullopt, "error: cannot decode STEP value '0x1F'"},
      {"0x" + std::string(200, 'A'), std::nullopt,
       "error: cannot decode STEP value '0x" + std::string(78, 'A') + "'"},
      {std::string(100, '(') + std::string(100, ')'), std::nullopt,
       "error: STEP value nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    auto v = decode_attr_value(c.token, c.kind);
    const std::string got = v ? attr_value_repr(*v) : "error: " + v.error();
    EXPECT_EQ(got, c.repr) << c.token;
  }
}

TEST(IdsEvalTexts, RecordReadErrorsNameTheRecord) {
  // The record has four arguments, counted from 0, so index 2 is the real 1.0 that cannot be read
  // as an INTEGER.
  auto m = idstest::ifc4("#7=IFCWALL('g',$,1.0,$);");
  auto rec = referenced_record(m->table, 7, "IFCWALL");
  ASSERT_TRUE(rec);
  auto bad = record_attribute(*rec, 2, AttributeKind::Integer);
  ASSERT_FALSE(bad);
  EXPECT_EQ(fmt_ids_error(bad.error()),
            "IFC cannot be validated: record #7 (IFCWALL), argument 2: '1.0' is not an INTEGER");
  // Position 8 lies past the four arguments. The message gives both numbers, since the mismatch is
  // between record and schema, not in a value.
  auto short_record = record_attribute(*rec, 8, std::nullopt);
  ASSERT_FALSE(short_record);
  EXPECT_EQ(fmt_ids_error(short_record.error()),
            "IFC cannot be validated: record #7 (IFCWALL) has 4 arguments; the schema puts an "
            "attribute at position 8");
  auto missing = referenced_record(m->table, 99, "IFCWALL");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt_ids_error(missing.error()),
            "IFC cannot be validated: record #99 is referenced but not present in the DATA section");
}

TEST(IdsEvalTexts, PropertyValues) {
  struct Case {
    std::string raw;
    std::optional<std::string> type;
    std::string expected;  // "text:<no-value text>" or "<value_type> <candidate text>"
  };
  // An unknown IFCLOGICAL ends as plain text, but an IFCBOOLEAN holding .U. stays a candidate with
  // the text U. The type decides the number form: 5 prints as 5.0 for IFCLENGTHMEASURE and as 5
  // for IFCINTEGER. A reference such as #5 gives a candidate with neither type nor value.
  const std::vector<Case> cases = {
      {"IFCLOGICAL(.U.)", "IFCLOGICAL", "text:UNKNOWN"},
      {"IFCBOOLEAN(.U.)", "IFCBOOLEAN", "IFCBOOLEAN U"},
      {"IFCBOOLEAN(.T.)", "IFCBOOLEAN", "IFCBOOLEAN True"},
      {"IFCLABEL('')", "IFCLABEL", "text:"},
      {"$", std::nullopt, "text:None"},
      {"IFCLENGTHMEASURE(5)", "IFCLENGTHMEASURE", "IFCLENGTHMEASURE 5.0"},
      {"IFCINTEGER(5)", "IFCINTEGER", "IFCINTEGER 5"},
      {" 2500. ", "IFCLENGTHMEASURE", "IFCLENGTHMEASURE 2500.0"},
      {"#5", std::nullopt, "- <no value>"},
  };
  for (const Case& c : cases) {
    // The type is passed as a view into `c.type`, so the case table has to outlive the parsed
    // value's use; it does, being declared outside the loop.
    ValueText raw{c.raw, c.type ? std::optional<std::string_view>(*c.type) : std::nullopt};
    ParsedPropertyValue p = parse_typed_value(raw, std::nullopt);
    std::string got;
    // The result is either a string, for values with nothing to compare, or a TypedCandidate. The
    // "text:" prefix keeps the two apart, so an empty label shows as "text:" and cannot pass for a
    // candidate.
    if (const auto* t = std::get_if<std::string>(&p)) {
      got = "text:" + *t;
    } else {
      const auto& cand = std::get<TypedCandidate>(p);
      got = cand.value_type.value_or("-") + " " +
            (cand.value ? candidate_value_text(*cand.value) : "<no value>");
    }
    EXPECT_EQ(got, c.expected) << c.raw;
  }
}
