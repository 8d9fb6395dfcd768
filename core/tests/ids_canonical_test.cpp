// Canonical IDS JSON: the projection of a parsed document and the sorted compact writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ids/canonical_json.h"
#include "ids/reader.h"

using namespace brenlow::ids;

namespace {

// Folds a failed parse into a string that starts with "ERROR: ", so a test can compare plain text
// and a mismatch prints the reader's message. Two inputs that fail alike would therefore compare
// equal, and a caller comparing two results must also look at the text itself.
std::string canonical(const std::string& text) {
  auto r = ids_canonical_json_text(text);
  if (!r) return "ERROR: " + fmt_ids_error(r.error());
  return *r;
}

// Only the opening tag: each document built on it has to append its own closing </ids>. The IDS
// namespace is the default one, and xs is bound here because the restrictions below use that
// prefix.
const char* kHead =
    "<ids xmlns=\"http://standards.buildingsmart.org/IDS\" "
    "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">";

}  // namespace

// The comparison is byte for byte, so key order, explicit nulls and the lack of white space are
// all part of what is pinned.
TEST(IdsCanonical, ExactProjection) {
  const std::string text = std::string(kHead) +
      "<info><title></title><copyright></copyright><version>1.0</version></info>"
      "<specifications>"
      "<specification name=\"He said &quot;go&quot;\tcaf\xC3\xA9\" ifcVersion=\"IFC4X3_ADD2 IFC2X3\" "
      "description=\"\">"
      "<applicability maxOccurs=\"unbounded\">"
      "<entity><name><simpleValue>IFCWALL</simpleValue></name>"
      "<predefinedType><simpleValue></simpleValue></predefinedType></entity>"
      "</applicability>"
      "<requirements description=\"not projected\">"
      "<property cardinality=\"prohibited\" dataType=\"IFCLABEL\"><propertySet><simpleValue>P"
      "</simpleValue></propertySet><baseName><xs:restriction><xs:enumeration value=\"B\"/>"
      "<xs:enumeration value=\"A\"/><xs:enumeration value=\"B\"/><xs:length value=\"3\"/>"
      "</xs:restriction></baseName></property>"
      "<entity instructions=\"do\"><name><simpleValue>IFCWALL</simpleValue></name></entity>"
      "<attribute><name><simpleValue>Name</simpleValue></name><value><xs:restriction "
      "base=\"xs:double\"><xs:minInclusive value=\"1.50\"/></xs:restriction></value></attribute>"
      "<partOf relation=\"IFCRELAGGREGATES\"><entity><name><simpleValue>IFCBUILDING"
      "</simpleValue></name></entity></partOf>"
      "<attribute><name><simpleValue>Tag</simpleValue></name><value><simpleValue/></value>"
      "</attribute>"
      "</requirements></specification>"
      "<specification name=\"\" ifcVersion=\"IFC4\"><applicability minOccurs=\"0\" "
      "maxOccurs=\"0\"><material/></applicability></specification>"
      "</specifications></ids>";
  // Requirements come out grouped by facet kind: the source order property, entity, attribute,
  // partOf, attribute becomes entity, partOf, attribute, attribute, property. Versions and
  // enumeration values are sorted with duplicates kept, so B, A, B gives A, B, B. Bounds stay text
  // ("1.50" is not turned into 1.5), the base loses its xs: prefix and defaults to "string". An
  // omitted minOccurs gives 1, and minOccurs 0 with maxOccurs 0 gives "prohibited".
  const std::string expected =
      R"({"info":{"author":null,"copyright":null,"date":null,"description":null,)"
      R"("milestone":null,"purpose":null,"title":"Untitled","version":"1.0"},)"
      R"("schema":"brenlow.ids.canonical/1","specifications":[)"
      R"({"applicability":[{"cardinality":null,"facet":"entity","fields":{"name":)"
      R"({"simpleValue":"IFCWALL"},"predefinedType":null},"instructions":null}],)"
      R"("cardinality":"required","description":null,"identifier":null,)"
      R"("ifcVersion":["IFC2X3","IFC4X3_ADD2"],"instructions":null,"maxOccurs":"unbounded",)"
      R"("minOccurs":1,"name":"He said \"go\" café","requirements":[)"
      R"({"cardinality":"required","facet":"entity","fields":{"name":{"simpleValue":"IFCWALL"},)"
      R"("predefinedType":null},"instructions":"do"},)"
      R"({"cardinality":"required","facet":"partOf","fields":{"name":{"simpleValue":)"
      R"("IFCBUILDING"},"predefinedType":null,"relation":"IFCRELAGGREGATES"},"instructions":null},)"
      R"({"cardinality":"required","facet":"attribute","fields":{"name":{"simpleValue":"Name"},)"
      R"("value":{"restriction":{"base":"double","minInclusive":"1.50"}}},"instructions":null},)"
      R"({"cardinality":"required","facet":"attribute","fields":{"name":{"simpleValue":"Tag"},)"
      R"("value":null},"instructions":null},)"
      R"({"cardinality":"prohibited","facet":"property","fields":{"baseName":{"restriction":)"
      R"({"base":"string","enumeration":["A","B","B"],"length":"3"}},"dataType":"IFCLABEL",)"
      R"("propertySet":{"simpleValue":"P"},"uri":null,"value":null},"instructions":null}]},)"
      R"({"applicability":[{"cardinality":null,"facet":"material","fields":{"uri":null,)"
      R"("value":null},"instructions":null}],"cardinality":"prohibited","description":null,)"
      R"("identifier":null,"ifcVersion":["IFC4"],"instructions":null,"maxOccurs":0,)"
      R"("minOccurs":0,"name":"","requirements":[]}]})";
  // The attribute value's tab is normalised to a space by XML; the JSON escapes are tested below.
  EXPECT_EQ(canonical(text), expected);
}

// Guards the property that makes the text usable for comparing documents: only the content may
// influence it.
TEST(IdsCanonical, FormattingDoesNotChangeTheText) {
  const std::string a = std::string(kHead) +
      "<info><title>T</title></info><specifications><specification name=\"S\" "
      "ifcVersion=\"IFC4\" identifier=\"I\"><applicability><entity><name><xs:restriction>"
      "<xs:enumeration value=\"IFCWALL\"/><xs:enumeration value=\"IFCDOOR\"/>"
      "<xs:pattern value=\"b\"/><xs:pattern value=\"a\"/></xs:restriction></name></entity>"
      "</applicability></specification></specifications></ids>";
  // Same content as the first document, but with prefixed elements, another prefix for the schema
  // namespace, reordered attributes, single quotes, a comment and indentation. The enumeration and
  // pattern values are also swapped, so equality depends on both lists being sorted.
  const std::string b = std::string(
      "<?xml version=\"1.0\"?>\n<!-- reformatted -->\n"
      "<i:ids xmlns:i=\"http://standards.buildingsmart.org/IDS\"\n"
      "       xmlns:x=\"http://www.w3.org/2001/XMLSchema\">\n"
      "  <i:info>\n    <i:title>T</i:title>\n  </i:info>\n"
      "  <i:specifications>\n"
      "    <i:specification identifier=\"I\" ifcVersion=\"IFC4\"  name='S'>\n"
      "      <i:applicability>\n        <i:entity>\n          <i:name>\n"
      "            <x:restriction>\n"
      "              <x:pattern value=\"a\"/>\n"
      "              <x:enumeration value=\"IFCDOOR\"/>\n"
      "              <x:enumeration value=\"IFCWALL\"/>\n"
      "              <x:pattern value=\"b\"/>\n"
      "            </x:restriction>\n"
      "          </i:name>\n        </i:entity>\n      </i:applicability>\n"
      "    </i:specification>\n  </i:specifications>\n</i:ids>\n");
  EXPECT_EQ(canonical(a), canonical(b));
  // Two identical error strings would satisfy the comparison above, so this makes sure that real
  // JSON was produced.
  EXPECT_EQ(canonical(a).rfind("{\"info\"", 0), 0u) << canonical(a);
}

TEST(IdsCanonical, WriterSortsKeysAndEscapesOnlyWhatJsonNeeds) {
  nlohmann::json v = nlohmann::json::object();
  v["b"] = "q\"\\\t\n\r\b\f\x01\x1f\x7f\xC3\xA9/";
  v["B"] = nlohmann::json::array({1, -2, nullptr, true, false});
  // Keys are ordered by their bytes: Z (0x5A) precedes a (0x61), a prefix such as "a" precedes
  // "ab", and é (0xC3 first) comes last. The same rule puts "B" before "a" at the top level.
  v["a"] = nlohmann::json::object({{"ab", 1}, {"a", 2}, {"\xC3\xA9", 3}, {"Z", 4}});
  EXPECT_EQ(write_sorted_json(v),
            "{\"B\":[1,-2,null,true,false],\"a\":{\"Z\":4,\"a\":2,\"ab\":1,\"\xC3\xA9\":3},"
            "\"b\":\"q\\\"\\\\\\t\\n\\r\\b\\f\\u0001\\u001f\x7f\xC3\xA9/\"}");
}

TEST(IdsCanonical, EntityRequirementIsAlwaysRequired) {
  // The facet is built directly with Optional, and the projection must still write "required". The
  // empty instructions string, reached through the third argument below, comes out as null.
  Requirement r{Facet{EntityFacet{IdsValue::make_simple("IFCWALL"), std::nullopt}},
                Cardinality::Optional, std::string()};
  EXPECT_EQ(write_sorted_json(facet_canonical_json(r.facet, r.cardinality, &r)),
            R"({"cardinality":"required","facet":"entity","fields":{"name":{"simpleValue":)"
            R"("IFCWALL"},"predefinedType":null},"instructions":null})");
}
