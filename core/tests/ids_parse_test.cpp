// IDS reading: decoding, XML safety, the structure checks, the document / specification /
// facet / restriction readers and the document audit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ids/audit.h"
#include "ids/canonical_json.h"
#include "ids/ids_error.h"
#include "ids/reader.h"
#include "ids/xml.h"

namespace fs = std::filesystem;
using namespace brenlow::ids;
using brenlow::Result;

namespace {

// Feeds small IDS documents, built as strings, through the reader and checks either the model it
// returns or the exact message, path and line of its error. Most documents come from one template
// that places its pieces on fixed lines, which is why refusal tables can state line numbers.
// Decoding and raw XML behaviour are tested first, then error display, refusals, accepted variants
// and finally the literal audit. Refusal tables run through one shared helper that compares all
// three parts of an error. Sample files on disk are used by a single test, which is skipped when
// their folder does not exist.
std::string read_file(const fs::path& p) {
  // Binary mode stops line endings from being translated on platforms that do so; the bytes must
  // reach the parser exactly as stored.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// UTF-8 to UTF-16 with a byte-order mark (the texts here are BMP only or use surrogates).
std::string to_utf16(std::string_view utf8, bool big_endian) {
  std::string out = big_endian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
  // Appends one 16-bit unit in the chosen byte order; 0x003C gives 00 3C in big-endian and 3C 00
  // in little-endian.
  auto put = [&](char16_t u) {
    char hi = char(u >> 8), lo = char(u & 0xFF);
    if (big_endian) {
      out += hi;
      out += lo;
    } else {
      out += lo;
      out += hi;
    }
  };
  // The lead byte fixes the sequence length and each following byte adds six bits: C3 A9 gives 3,
  // then (3 << 6) | 0x29 = 0xE9. Nothing is validated, so the input must be well-formed UTF-8; a
  // sequence cut off at the end would be read past the view.
  for (size_t i = 0; i < utf8.size();) {
    // Unsigned on purpose: where plain char is signed, bytes from 0x80 up would be negative and
    // pass the `c < 0x80` test as ASCII.
    unsigned char c = utf8[i];
    char32_t cp;
    size_t n;
    if (c < 0x80) cp = c, n = 1;
    else if (c < 0xE0) cp = c & 0x1F, n = 2;
    else if (c < 0xF0) cp = c & 0x0F, n = 3;
    else cp = c & 0x07, n = 4;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += n;
    // Code points above the BMP need two units. For U+1F600 the remainder is 0xF600; its upper
    // bits give 0xD83D and its low ten bits 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(char16_t(0xD800 + (cp >> 10)));
      put(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      put(char16_t(cp));
    }
  }
  return out;
}

// A whole document around the given applicability and requirements content. Its lines:
// 1 <ids ...>, 2 <info>...</info>, 3 <specifications>, 4 <specification ...>, 5 <applicability ...>,
// 6 the applicability content's first line.
std::string doc(std::string_view applicability, std::string_view requirements = "",
                std::string_view spec_attrs = R"(name="S" ifcVersion="IFC4")",
                std::string_view app_attrs = "") {
  std::string s =
      "<ids xmlns=\"http://standards.buildingsmart.org/IDS\" "
      "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
      "<info><title>T</title></info>\n"
      "<specifications>\n";
  s += "<specification " + std::string(spec_attrs) + ">\n";
  // The separating space is added only when there are attributes, so the plain case stays a bare
  // <applicability> tag.
  s += "<applicability" + std::string(app_attrs.empty() ? "" : " ") + std::string(app_attrs) +
       ">\n";
  s += applicability;
  s += "\n</applicability>\n";
  // An empty argument leaves the element out altogether. To get a <requirements> element without
  // facets, pass a single space.
  if (!requirements.empty()) {
    s += "<requirements>\n";
    s += requirements;
    s += "\n</requirements>\n";
  }
  s += "</specification>\n</specifications>\n</ids>\n";
  return s;
}

// The usual applicability content. Requirement entities are checked against this IFCWALL, so
// changing the name would alter which requirements in the later tests are accepted.
constexpr std::string_view kWall =
    "<entity><name><simpleValue>IFCWALL</simpleValue></name></entity>";

// The IdsInvalid of a failed parse; a marker value when the parse passed or failed otherwise.
IdsInvalid invalid(const Result<IdsDocument, IdsError>& r) {
  // The markers make a comparison fail with a readable difference instead of reading an error that
  // isn't there, so callers need not check the kind of result first.
  if (r) return IdsInvalid{"<parsed>", "<parsed>", std::nullopt};
  if (const auto* i = std::get_if<IdsInvalid>(&r.error())) return *i;
  return IdsInvalid{"<other>", fmt_ids_error(r.error()), std::nullopt};
}

// Positions in error paths count from 1, as in XPath. The next two constants are built from this
// one and must stay below it, since they are initialised in order of declaration.
const std::string kSpec = "/ids/specifications/specification[1]";
const std::string kApp = kSpec + "/applicability";
const std::string kReq = kSpec + "/requirements";

}  // namespace

// ---------------------------------------------------------------------------------------------
// The sample documents

TEST(IdsParse, EverySampleDocumentParsesAndEncodingsAgree) {
  const fs::path dir = fs::path(BRENLOW_SHARED_DIR) / "testdata" / "ids";
  // Missing data skips the test, so a checkout without the samples does not fail.
  if (!fs::exists(dir)) GTEST_SKIP() << "no IDS test data";
  // Counts the files actually checked. Without the final check on it, a folder holding no .ids
  // files would pass without testing anything.
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".ids") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string bytes = read_file(entry.path());
    auto parsed = parse_ids(bytes);
    ASSERT_TRUE(parsed.has_value()) << fmt_ids_error(parsed.error());
    // Each specification's `index` counts from 0, unlike the positions in error paths, which start
    // at 1.
    EXPECT_FALSE(parsed->specifications.empty());
    for (size_t i = 0; i < parsed->specifications.size(); ++i)
      EXPECT_EQ(parsed->specifications[i].index, i);

    // The canonical JSON serves as a fingerprint of the document: the same content must give
    // identical text on a second run, behind a UTF-8 byte-order mark and in both UTF-16 byte
    // orders.
    auto utf8 = ids_canonical_json_text(bytes);
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(*utf8, *ids_canonical_json_text(bytes)) << "not deterministic";
    EXPECT_EQ(*utf8, *ids_canonical_json_text("\xEF\xBB\xBF" + bytes)) << "UTF-8 BOM";
    for (bool be : {false, true}) {
      auto utf16 = ids_canonical_json_text(to_utf16(bytes, be));
      ASSERT_TRUE(utf16.has_value()) << fmt_ids_error(utf16.error());
      EXPECT_EQ(*utf8, *utf16) << (be ? "UTF-16BE" : "UTF-16LE");
    }
  }
  EXPECT_GT(seen, 0);
}

TEST(IdsParse, ReadsTheModelFields) {
  // One document that sets many optional parts at once: two versions with a repeat and a double
  // space, facet attributes, two patterns, a signed and padded length, an empty value and the
  // two-word relation.
  const std::string text = doc(
      std::string(kWall) +
          "<property dataType=\"IFCLABEL\"><propertySet><simpleValue>P</simpleValue>"
          "</propertySet><baseName><simpleValue>B</simpleValue></baseName></property>",
      "<property cardinality=\"optional\" uri=\"u\" instructions=\"i\"><propertySet>"
      "<simpleValue>P</simpleValue></propertySet><baseName><xs:restriction>"
      "<xs:pattern value=\"a.*\"/><xs:pattern value=\"b\"/><xs:maxLength value=\" +5 \"/>"
      "</xs:restriction></baseName><value><simpleValue></simpleValue></value></property>\n"
      "<partOf relation=\"IFCRELVOIDSELEMENT IFCRELFILLSELEMENT\"><entity><name>"
      "<simpleValue>IFCBUILDING</simpleValue></name></entity></partOf>",
      R"(name="N" ifcVersion="IFC4 IFC2X3  IFC4" identifier="id")", R"(minOccurs="0")");
  auto r = parse_ids(text);
  ASSERT_TRUE(r) << fmt_ids_error(r.error());
  const Specification& s = r->specifications.at(0);
  EXPECT_EQ(s.name, "N");
  // The version list is split at runs of spaces but neither sorted nor freed of repeats, so "IFC4
  // IFC2X3  IFC4" gives three entries in written order.
  EXPECT_EQ(s.ifc_version,
            (std::vector{IfcVersion::Ifc4, IfcVersion::Ifc2x3, IfcVersion::Ifc4}));
  EXPECT_EQ(s.identifier, "id");
  // Only minOccurs="0" is written; the absent maxOccurs falls back to 1, and 0 with 1 makes the
  // specification optional.
  EXPECT_EQ(s.min_occurs, 0u);
  EXPECT_EQ(s.max_occurs, 1u);
  EXPECT_EQ(s.cardinality, Cardinality::Optional);
  ASSERT_EQ(s.applicability.size(), 2u);
  // Index 0 is the wall entity, so the property stands at 1. Its missing uri must read as absent,
  // not as an empty string.
  EXPECT_EQ(s.applicability[1].as<PropertyFacet>()->data_type, "IFCLABEL");
  EXPECT_EQ(s.applicability[1].as<PropertyFacet>()->uri, std::nullopt);
  ASSERT_EQ(s.requirements.size(), 2u);
  // Cardinality and instructions belong to the Requirement wrapped around the facet, whereas the
  // uri is stored in the property facet itself.
  const Requirement& p = s.requirements[0];
  EXPECT_EQ(p.cardinality, Cardinality::Optional);
  EXPECT_EQ(p.instructions, "i");
  const auto* pf = p.facet.as<PropertyFacet>();
  ASSERT_TRUE(pf);
  EXPECT_EQ(pf->uri, "u");
  const Restriction* base = pf->base_name.restriction();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->base, XsBase::String);
  // Repeated patterns are collected in document order, and with no base attribute the restriction
  // falls back to xs:string. The length " +5 " is read as 5 after trimming.
  EXPECT_EQ(base->pattern, (std::vector<std::string>{"a.*", "b"}));
  EXPECT_EQ(base->max_length, 5u);
  // An empty <simpleValue> is a value of "", which is not the same as having no <value> at all.
  ASSERT_TRUE(pf->value);
  EXPECT_EQ(*pf->value->simple(), "");
  const auto* po = s.requirements[1].facet.as<PartOfFacet>();
  ASSERT_TRUE(po);
  // The attribute holds two relation names separated by a space, yet it is one permitted value and
  // maps to one enumerator.
  EXPECT_EQ(po->relation, PartOfRelation::VoidsOrFillsElement);
  EXPECT_EQ(*po->entity.name.simple(), "IFCBUILDING");
}

// ---------------------------------------------------------------------------------------------
// Decoding and XML safety

TEST(IdsParse, DecodingFailures) {
  struct Case {
    std::string bytes;
    std::string message;
    // Well-formedness errors carry a line; failures while decoding bytes do not, because no XML
    // has been read at that point.
    std::optional<uint32_t> line;
  };
  // Byte indexes are counted after a byte-order mark: in the BOM row <a> takes indexes 0 to 2, so
  // the stray byte is at 3. With the 38-byte declaration in front, the same spot becomes 38 + 3 =
  // 41. A sequence cut off by the end of input is called incomplete, and one broken by a wrong
  // byte is called invalid with its length. The lone surrogate row passes an explicit size of 6,
  // since a string built from a plain literal ends at the first zero byte.
  const std::vector<Case> cases = {
      {"", "not well-formed XML: no element found", 1},
      {"\xFF\xFE", "not well-formed XML: no element found", 1},
      {"\xFF\xFE<\x00i", "IDS has a UTF-16 BOM but an odd byte length", std::nullopt},
      {std::string("\xFF\xFE\x00\xD8<\x00", 6),
       "IDS is not valid UTF-16: invalid utf-16: lone surrogate found", std::nullopt},
      {"\xEF\xBB\xBF<a>\xC3</a>",
       "IDS has a UTF-8 BOM but is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3",
       std::nullopt},
      {"<a>\xE2\x82", "IDS is not valid UTF-8: incomplete utf-8 byte sequence from index 3",
       std::nullopt},
      {"<a>\xF0\x9F\x98x</a>",
       "IDS is not valid UTF-8: invalid utf-8 sequence of 3 bytes from index 3", std::nullopt},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xE9</a>",
       "IDS is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 41", std::nullopt},
      {"<?xml version=\"1.0\" encoding='utf8'?><a>\xE9</a>",
       "IDS is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 40", std::nullopt},
      // A non-ASCII byte before "?>" hides the declaration.
      {"<?xml version=\"1.0\" \xE9 encoding=\"latin1\"?><a/>",
       "IDS is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 20", std::nullopt},
      {"<?xml version=\"1.0\"?>\n<a>\n<b></a>",
       "not well-formed XML: mismatched tag", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = parse_ids(c.bytes);
    const IdsInvalid e = invalid(r);
    EXPECT_EQ(e.message, c.message);
    // Neither decoding nor well-formedness errors belong to an element, so the path stays empty.
    EXPECT_EQ(e.path, "");
    EXPECT_EQ(e.line, c.line);
  }
}

TEST(IdsParse, ForeignEncodingIsUnsupported) {
  // The byte E9 followed by "<" is not UTF-8, so the declared encoding comes into play. The spaces
  // around "=" and the single quotes check that the declaration is still recognised.
  auto r = parse_ids("<?xml version=\"1.0\" encoding = 'ISO-8859-1'?><ids>\xE9</ids>");
  ASSERT_FALSE(r);
  const auto* u = std::get_if<IdsUnsupported>(&r.error());
  ASSERT_TRUE(u);
  // The feature repeats the encoding name as declared. It is reported as unsupported, not invalid,
  // and belongs to no specification, hence the empty index.
  EXPECT_EQ(u->feature, "xml-encoding:ISO-8859-1");
  EXPECT_EQ(u->spec_index, std::nullopt);

  // Valid UTF-8 is read as UTF-8 whatever it declares; so is decoded UTF-16.
  std::string latin = doc(kWall);
  // The document is plain ASCII and thus valid UTF-8, so the ISO-8859-1 declaration must not cause
  // a refusal.
  latin.insert(0, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n");
  EXPECT_TRUE(parse_ids(latin).has_value());
  std::string utf16 = doc(kWall);
  utf16.insert(0, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n");
  auto r16 = parse_ids(to_utf16(utf16, true));
  EXPECT_TRUE(r16.has_value()) << fmt_ids_error(r16.error());
}

TEST(IdsParse, DoctypeIsRefusedBeforeAnyEntityIsExpanded) {
  // "Billion laughs": ten levels of ten-fold expansion. The parse must stop at the DOCTYPE.
  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE ids [\n<!ENTITY l0 \"ha\">\n";
  // Each entity refers to the previous one ten times, so expanding l10 would yield 10^10 copies of
  // "ha", about 20 GB. A parser that expanded entities before refusing would run out of memory or
  // time here.
  for (int i = 1; i <= 10; ++i) {
    bomb += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) bomb += "&l" + std::to_string(i - 1) + ";";
    bomb += "\">\n";
  }
  bomb += "]>\n<ids xmlns=\"http://standards.buildingsmart.org/IDS\">&l10;</ids>\n";
  const IdsInvalid e = invalid(parse_ids(bomb));
  EXPECT_EQ(e.message, "not well-formed XML: XML with DTD detected");
  EXPECT_EQ(e.path, "");
  EXPECT_EQ(e.line, 2u);

  // An external subset is never fetched either.
  const IdsInvalid ext = invalid(parse_ids(
      "<!DOCTYPE ids SYSTEM \"file:///etc/passwd\"><ids>&x;</ids>"));
  // The undefined &x; would be an error of its own; getting the DTD message proves that the
  // DOCTYPE is refused first.
  EXPECT_EQ(ext.message, "not well-formed XML: XML with DTD detected");
  EXPECT_EQ(ext.line, 1u);
}

TEST(IdsXml, LinesCountLineFeedsOnly) {
  auto d = parse_xml("<a>\r\n<b/>\r\r\n<c/>x</a>");
  ASSERT_TRUE(d);
  const XmlElement& a = d->root_element();
  // Whitespace text is kept as nodes, so the children are text, b, text, c, text and the two
  // elements sit at indexes 1 and 3.
  ASSERT_EQ(a.children.size(), 5u);
  EXPECT_EQ(d->line_of(a), 1u);
  EXPECT_EQ(d->line_of(d->elements[a.children[1].index]), 2u);
  EXPECT_EQ(d->line_of(d->elements[a.children[3].index]), 3u);
  // An offset far beyond the input is answered with the last line, here 3.
  EXPECT_EQ(d->line_of_offset(1u << 30), 3u);
}

TEST(IdsXml, NamespaceScopesAndTextNodes) {
  auto d = parse_xml(
      "<r xmlns='urn:d' xmlns:p='urn:p'><s xmlns='' xmlns:p='urn:q'>a<![CDATA[<b>]]>&amp;"
      "<!--c-->z</s><t/></r>");
  ASSERT_TRUE(d);
  const XmlElement& r = d->root_element();
  // The default namespace applies to the unprefixed root.
  EXPECT_EQ(r.ns, "urn:d");
  const XmlElement& s = d->elements[r.children[0].index];
  // xmlns='' cancels the inherited default, so <s> has no namespace and looking up the empty
  // prefix finds nothing, while its own binding of p hides the outer one.
  EXPECT_FALSE(s.has_ns);
  EXPECT_EQ(d->lookup_namespace(s, ""), std::nullopt);
  EXPECT_EQ(d->lookup_namespace(s, "p"), "urn:q");
  // Characters, CDATA and the resolved &amp; run together into one text node "a<b>&". The comment
  // is a child in its own right and splits the text, which is why "z" is separate.
  ASSERT_EQ(s.children.size(), 3u);  // text, comment, text
  EXPECT_EQ(d->texts[s.children[0].index].text, "a<b>&");
  EXPECT_EQ(d->texts[s.children[2].index].text, "z");
  // The sibling after <s> must see the root's bindings again; a scope not undone at </s> would
  // show up as urn:q here.
  const XmlElement& t = d->elements[r.children[1].index];
  EXPECT_EQ(d->lookup_namespace(t, ""), "urn:d");
  EXPECT_EQ(d->lookup_namespace(t, "p"), "urn:p");
}

TEST(IdsXml, DeepNestingDoesNotRecurse) {
  std::string deep;
  // At 200,000 levels, a parser or destructor that called itself once per level would be likely to
  // exhaust the stack.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  auto d = parse_xml(deep);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->elements.size(), 200000u);
  // The IDS reader refuses this document too, and must do so without recursing through the tree.
  EXPECT_FALSE(parse_ids(deep).has_value());
}

TEST(IdsXml, ParseXsdUnsigned) {
  // A leading plus, leading zeros and surrounding XML whitespace are accepted.
  EXPECT_EQ(parse_xsd_unsigned("+5"), 5u);
  EXPECT_EQ(parse_xsd_unsigned(" 7\t"), 7u);
  EXPECT_EQ(parse_xsd_unsigned("007"), 7u);
  // The largest 64-bit value still fits; one more, in the list below, must be refused instead of
  // wrapping round to 0.
  EXPECT_EQ(parse_xsd_unsigned("18446744073709551615"), UINT64_MAX);
  // A no-break space is not XML whitespace, so it is not trimmed. Its literal is split before the
  // "1", because a hex escape would otherwise take that digit in.
  for (const char* bad : {"+", "-1", "", "18446744073709551616", "1 2", "0x1", "\xC2\xA0"
                                                                                "1"})
    EXPECT_EQ(parse_xsd_unsigned(bad), std::nullopt) << bad;
}

// ---------------------------------------------------------------------------------------------
// Errors and their display

TEST(IdsError, DisplayAndLocation) {
  // The location appears only as far as it is known: nothing, the path alone, or the path with its
  // line.
  EXPECT_EQ(fmt_ids_error(IdsInvalid{"", "m", std::nullopt}), "invalid IDS: m");
  EXPECT_EQ(fmt_ids_error(IdsInvalid{"/ids", "m", std::nullopt}), "invalid IDS at /ids: m");
  EXPECT_EQ(fmt_ids_error(IdsInvalid{"/ids", "m", 3}), "invalid IDS at /ids (line 3): m");
  // The specification number in this message is the index counted from 0, not the 1-based position
  // used in paths.
  EXPECT_EQ(fmt_ids_error(IdsUnsupported{"f", 0}),
            "unsupported IDS feature 'f' in specification 0; brenlow does not implement it "
            "\xE2\x80\x94 use IfcTester (the reference implementation) for this IDS");

  // An error without a path takes the given one, but a line it already has is kept: 7 stays and 9
  // is ignored.
  auto placed = with_error_location(IdsInvalid{"", "m", 7}, "/p", 9);
  EXPECT_EQ(std::get<IdsInvalid>(placed).path, "/p");
  EXPECT_EQ(std::get<IdsInvalid>(placed).line, 7u);
  // Once an error has a path, nothing is filled in, not even a missing line. An outer caller
  // therefore cannot attach its own line to a location set deeper down.
  auto kept = with_error_location(IdsInvalid{"/q", "m", std::nullopt}, "/p", 9);
  EXPECT_EQ(std::get<IdsInvalid>(kept).path, "/q");
  EXPECT_EQ(std::get<IdsInvalid>(kept).line, std::nullopt);
  // Unsupported features have no path to fill, so the error passes through with its feature name
  // intact.
  auto unsupported = with_error_location(IdsUnsupported{"f", std::nullopt}, "/p", 9);
  EXPECT_EQ(std::get<IdsUnsupported>(unsupported).feature, "f");
}

// ---------------------------------------------------------------------------------------------
// Refusals: one small document each, with the exact message, path and line.

struct Refusal {
  // Shown only in the failure trace, to tell the rows of a table apart.
  const char* what;
  std::string text;
  std::string path;
  std::string message;
  std::optional<uint32_t> line;
};

// Text, path and line must match exactly, so rewording a message in the reader means updating its
// row here. An accepted document ends the helper at once, and the remaining rows of that table are
// not run.
static void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_ids(c.text);
    ASSERT_FALSE(r) << "accepted";
    const IdsInvalid e = invalid(r);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.path, c.path);
    EXPECT_EQ(e.line, c.line);
  }
}

static std::string ids_head() {
  return "<ids xmlns=\"http://standards.buildingsmart.org/IDS\">\n";
}

TEST(IdsRefusal, DocumentStructure) {
  // Kept on one line without a trailing break, so that rows can insert it without disturbing their
  // line counts.
  const std::string spec =
      "<specifications><specification name=\"S\" ifcVersion=\"IFC4\"><applicability/>"
      "</specification></specifications>";
  expect_refusals({
      {"root without namespace", "<ids/>", "/ids",
       "root element must be <ids> in namespace http://standards.buildingsmart.org/IDS, found "
       "<ids> (no namespace)",
       1},
      {"two info", ids_head() + "<info><title/></info>\n<info/>" + spec + "</ids>", "/ids",
       "<info> may appear at most 1 time(s) here", 3},
      {"specifications before info", ids_head() + spec + "\n<info><title/></info></ids>", "/ids",
       "missing required element <info> in <ids>", 1},
      {"no title", ids_head() + "<info><version>1</version></info>" + spec + "</ids>",
       "/ids/info", "missing required element <title> in <info>", 2},
      {"element in title", ids_head() + "<info>\n<title>a<b/></title></info>" + spec + "</ids>",
       "/ids/info/title", "<title> must contain text only, found <b>", 3},
      {"stray text", ids_head() + "<info><title/></info>\n x \n" + spec + "</ids>", "/ids",
       "unexpected text 'x' inside <ids>", 2},
      {"xsi:type", ids_head() + "<info xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
                                "xsi:type='t'><title/></info>" + spec + "</ids>",
       "/ids/info", "unexpected attribute 'xsi:type' on <info> (allowed: no attributes)", 2},
      {"foreign attribute", ids_head() + "<info xmlns:o='urn:o' o:a='1'><title/></info>" + spec +
                                "</ids>",
       "/ids/info", "unexpected attribute '{urn:o}a' on <info> (allowed: no attributes)", 2},
      {"author", ids_head() + "<info><title/>\n<author>nobody</author></info>" + spec + "</ids>",
       "/ids/info/author",
       R"(author 'nobody' is not an e-mail address (XSD pattern [^@]+@[^\.]+\..+))", 3},
      {"date", ids_head() + "<info><title/>\n<date>2024-1-1</date></info>" + spec + "</ids>",
       "/ids/info/date",
       "date '2024-1-1' is not an xs:date (YYYY-MM-DD with optional timezone)", 3},
      {"no specification", ids_head() + "<info><title/></info><specifications/></ids>",
       "/ids/specifications", "missing required element <specification> in <specifications>",
       2},
      {"facet out of order", doc("<property><propertySet><simpleValue>P</simpleValue>"
                                 "</propertySet><baseName><simpleValue>B</simpleValue>"
                                 "</baseName></property>\n" + std::string(kWall)),
       kApp,
       "unexpected element <entity> in <applicability> (expected, in this order: <entity>, "
       "<partOf>, <classification>, <attribute>, <property>, <material>)",
       7},
  });
}

TEST(IdsRefusal, SpecificationAttributesAndCardinality) {
  auto spec = [](std::string attrs, std::string app_attrs = "") {
    return doc(kWall, "", attrs, app_attrs);
  };
  // Shared tail for pairs that are valid numbers one by one but not allowed together; the rows put
  // both values in front of it, with defaults filled in, so minOccurs="2" alone reads as 2 and 1.
  const std::string occurs_msg =
      " is not an IDS 1.0 specification cardinality (allowed: 1/unbounded = required, "
      "0/unbounded = optional, 0/0 = prohibited; absent attributes default to 1)";
  expect_refusals({
      {"no name", spec(R"(ifcVersion="IFC4")"), kSpec,
       "<specification> is missing required attribute 'name'", 4},
      {"no ifcVersion", spec(R"(name="S")"), kSpec,
       "<specification> is missing required attribute 'ifcVersion'", 4},
      {"lower-case token", spec(R"(name="S" ifcVersion="IFC2X3 ifc4")"), kSpec + "/@ifcVersion",
       "ifcVersion token 'ifc4' is not one of IFC2X3, IFC4, IFC4X3_ADD2", 4},
      {"IFC4X3", spec(R"(name="S" ifcVersion="IFC4X3")"), kSpec + "/@ifcVersion",
       "ifcVersion token 'IFC4X3' is not one of IFC2X3, IFC4, IFC4X3_ADD2", 4},
      {"blank ifcVersion", spec(R"(name="S" ifcVersion="  ")"), kSpec + "/@ifcVersion",
       "ifcVersion is empty (a specification must target at least one of IFC2X3, IFC4, "
       "IFC4X3_ADD2)",
       4},
      {"minOccurs on specification", spec(R"(name="S" ifcVersion="IFC4" minOccurs="0")"), kSpec,
       "unexpected attribute 'minOccurs' on <specification> (allowed: name, ifcVersion, "
       "identifier, description, instructions)",
       4},
      {"minOccurs 2", spec(R"(name="S" ifcVersion="IFC4")", R"(minOccurs="2")"), kApp,
       "minOccurs=2 maxOccurs=1" + occurs_msg, 5},
      {"min 1 max 0", spec(R"(name="S" ifcVersion="IFC4")", R"(maxOccurs="0")"), kApp,
       "minOccurs=1 maxOccurs=0" + occurs_msg, 5},
      {"maxOccurs -1", spec(R"(name="S" ifcVersion="IFC4")", R"(maxOccurs="-1")"),
       kApp + "/@maxOccurs", "maxOccurs '-1' is not a non-negative integer or 'unbounded'", 5},
      {"minOccurs 2^32", spec(R"(name="S" ifcVersion="IFC4")", R"(minOccurs="4294967296")"),
       kApp + "/@minOccurs", "minOccurs '4294967296' is not a non-negative integer", 5},
      {"prohibited with requirements",
       doc(kWall, "<attribute><name><simpleValue>Name</simpleValue></name></attribute>",
           R"(name="S" ifcVersion="IFC4")", R"(minOccurs="0" maxOccurs="0")"),
       kReq, "a prohibited specification (minOccurs=0 maxOccurs=0) must not specify requirements",
       8},
  });
}

TEST(IdsParse, OccursPairs) {
  struct Case {
    const char* attrs;
    uint32_t min;
    // No value stands for "unbounded", so it cannot be confused with a real count.
    std::optional<uint32_t> max;
    Cardinality card;
  };
  // Required or optional follows from the minimum, and prohibited needs both numbers to be 0. The
  // third row also checks that a plus sign and padding around "unbounded" are tolerated.
  for (const Case& c : std::vector<Case>{
           {"", 1, 1, Cardinality::Required},
           {R"(minOccurs="0")", 0, 1, Cardinality::Optional},
           {R"(minOccurs="+1" maxOccurs=" unbounded ")", 1, std::nullopt, Cardinality::Required},
           {R"(minOccurs="0" maxOccurs="unbounded")", 0, std::nullopt, Cardinality::Optional},
           {R"(minOccurs="0" maxOccurs="0")", 0, 0, Cardinality::Prohibited},
       }) {
    SCOPED_TRACE(c.attrs);
    auto r = parse_ids(doc(kWall, "", R"(name="S" ifcVersion="IFC4")", c.attrs));
    ASSERT_TRUE(r) << fmt_ids_error(r.error());
    const Specification& s = r->specifications[0];
    EXPECT_EQ(s.min_occurs, c.min);
    EXPECT_EQ(s.max_occurs, c.max);
    EXPECT_EQ(s.cardinality, c.card);
  }
  // A prohibited specification may keep an empty requirements element.
  std::string empty_req = doc(kWall, " ", R"(name="S" ifcVersion="IFC4")",
                              R"(minOccurs="0" maxOccurs="0")");
  // The single space makes the template write a <requirements> element holding only whitespace.
  // What a prohibited specification may not have is facets, so this parses.
  EXPECT_TRUE(parse_ids(empty_req).has_value());
}

TEST(IdsParse, FacetPathsCountPerElementName) {
  // A valid property, placed before the faulty facets so that their positions have something to
  // count past.
  const std::string prop =
      "<property><propertySet><simpleValue>P</simpleValue></propertySet><baseName>"
      "<simpleValue>B</simpleValue></baseName></property>";
  // Fails because <value> holds two simple values where exactly one is allowed.
  const std::string bad_attr = "<attribute><name><simpleValue>Name</simpleValue></name>"
                               "<value><simpleValue>x</simpleValue><simpleValue>y</simpleValue>"
                               "</value></attribute>";
  // Fails at its empty <baseName>. Placed after a good property it must be property[2], even with
  // an attribute in between; likewise an attribute after a property is still attribute[1], because
  // siblings are counted by name.
  const std::string bad_prop =
      "<property><propertySet><simpleValue>P</simpleValue></propertySet><baseName/></property>";
  // applicability: two properties then one attribute; the second property is bad
  expect_refusals({
      {"applicability", doc(std::string(kWall) + prop + "\n" + bad_prop), kApp +
           "/property[2]/baseName",
       "<baseName> must contain exactly one <simpleValue> or <xs:restriction>, found 0", 7},
      {"requirements", doc(kWall, prop + "\n" + bad_attr + "\n" + prop), kReq +
           "/attribute[1]/value",
       "<value> must contain exactly one <simpleValue> or <xs:restriction>, found 2", 10},
      {"requirements second property", doc(kWall, prop + "<attribute><name><simpleValue>Name"
                                                         "</simpleValue></name></attribute>\n" +
                                                         bad_prop),
       kReq + "/property[2]/baseName",
       "<baseName> must contain exactly one <simpleValue> or <xs:restriction>, found 0", 10},
  });
  // The second specification's paths and index.
  std::string two = doc(kWall);
  const std::string second = "<specification name=\"S2\" ifcVersion=\"IFC4\"><applicability>"
                             "<entity><name/></entity></applicability></specification>";
  // Inserted just before the closing tag, so the new specification becomes the second one. Its
  // empty <name> gives the error whose path must contain specification[2].
  two.insert(two.find("</specifications>"), second);
  const IdsInvalid e = invalid(parse_ids(two));
  EXPECT_EQ(e.path, "/ids/specifications/specification[2]/applicability/entity[1]/name");
}

TEST(IdsRefusal, Facets) {
  // The two mandatory children of a property, shared so that each row fails only for the reason it
  // names.
  const std::string pset = "<propertySet><simpleValue>P</simpleValue></propertySet><baseName>"
                           "<simpleValue>B</simpleValue></baseName>";
  const std::string sys = "<system><simpleValue>S</simpleValue></system>";
  // The choices offered to most requirement facets. A partOf lacks "optional", so its row spells
  // out a shorter list.
  const std::string cardinality_suffix = " (allowed: required, optional, prohibited)";
  expect_refusals({
      {"foreign facet in requirements",
       doc(kWall, "<xs:entity><name><simpleValue>IFCWALL</simpleValue></name></xs:entity>"), kReq,
       "unexpected element <xs:entity> in <requirements> (allowed: entity, partOf, "
       "classification, attribute, property, material)",
       9},
      {"optional partOf",
       doc(kWall, "<partOf cardinality=\"optional\"><entity><name><simpleValue>IFCSPACE"
                  "</simpleValue></name></entity></partOf>"),
       kReq + "/partOf[1]/@cardinality",
       "cardinality 'optional' is not allowed on <partOf> (allowed: required, prohibited)", 9},
      {"capital Required",
       doc(kWall, "<material cardinality=\"Required\"/>"), kReq + "/material[1]/@cardinality",
       "cardinality 'Required' is not allowed on <material>" + cardinality_suffix, 9},
      {"cardinality on entity requirement",
       doc(kWall, "<entity cardinality=\"optional\"><name><simpleValue>IFCWALL</simpleValue>"
                  "</name></entity>"),
       kReq + "/entity[1]",
       "unexpected attribute 'cardinality' on <entity> (allowed: instructions)", 9},
      {"cardinality in applicability",
       doc("<material cardinality=\"required\"/>"), kApp + "/material[1]",
       "unexpected attribute 'cardinality' on <material> (allowed: no attributes)", 6},
      {"uri in applicability", doc("<property uri=\"u\">" + pset + "</property>"),
       kApp + "/property[1]",
       "unexpected attribute 'uri' on <property> (allowed: dataType)", 6},
      {"dataType mixed case", doc("<property dataType=\"IfcLabel\">" + pset + "</property>"),
       kApp + "/property[1]/@dataType",
       "dataType 'IfcLabel' must be an uppercase IFC type name (XSD pattern [A-Z]+)", 6},
      {"dataType empty", doc("<property dataType=\"\">" + pset + "</property>"),
       kApp + "/property[1]/@dataType",
       "dataType '' must be an uppercase IFC type name (XSD pattern [A-Z]+)", 6},
      {"dataType with line feed",
       doc("<property dataType=\"IFCLABEL&#10;\">" + pset + "</property>"),
       kApp + "/property[1]/@dataType",
       "dataType 'IFCLABEL\n' must be an uppercase IFC type name (XSD pattern [A-Z]+)", 6},
      {"system before value",
       doc("<classification>" + sys + "\n<value><simpleValue>v</simpleValue></value>"
           "</classification>"),
       kApp + "/classification[1]",
       "unexpected element <value> in <classification> (expected, in this order: <value>, "
       "<system>)",
       7},
      {"relation", doc("<partOf relation=\"IFCRELVOIDSELEMENT\"><entity><name><simpleValue>"
                       "IFCWALL</simpleValue></name></entity></partOf>"),
       kApp + "/partOf[1]/@relation",
       "relation 'IFCRELVOIDSELEMENT' is not one of IFCRELAGGREGATES, IFCRELASSIGNSTOGROUP, "
       "IFCRELCONTAINEDINSPATIALSTRUCTURE, IFCRELNESTS, 'IFCRELVOIDSELEMENT IFCRELFILLSELEMENT'",
       6},
      {"attribute on partOf entity",
       doc("<partOf><entity instructions=\"x\"><name><simpleValue>IFCWALL</simpleValue></name>"
           "</entity></partOf>"),
       kApp + "/partOf[1]/entity",
       "unexpected attribute 'instructions' on <entity> (allowed: no attributes)", 6},
      {"name text without simpleValue", doc("<entity><name>IFCWALL</name></entity>"),
       kApp + "/entity[1]/name", "unexpected text 'IFCWALL' inside <name>", 6},
      {"wrong value child",
       doc("<entity><name><value/></name></entity>"), kApp + "/entity[1]/name",
       "unexpected element <value> (expected <simpleValue> or <xs:restriction>)", 6},
      {"lower-case entity", doc("<entity><name><simpleValue>IfcWall</simpleValue></name></entity>"),
       kApp + "/entity[1]",
       "entity name 'IfcWall' must be an uppercase IFC class name (e.g. 'IFCWALL')", 6},
      {"lower-case enumeration item",
       doc("<entity><name><xs:restriction><xs:enumeration value=\"IFCWALL\"/>"
           "<xs:enumeration value=\"IfcSlab\"/></xs:restriction></name></entity>"),
       kApp + "/entity[1]",
       "entity name enumeration value 'IfcSlab' must be an uppercase IFC class name", 6},
      {"lower-case partOf entity",
       doc("<partOf><entity><name><simpleValue>stra\xC3\x9F" "e</simpleValue></name></entity>"
           "</partOf>"),
       kApp + "/partOf[1]",
       "entity name 'stra\xC3\x9F" "e' must be an uppercase IFC class name (e.g. 'STRASSE')", 6},
      {"property value vs dataType",
       doc("<property dataType=\"IFCLENGTHMEASURE\">" + pset +
           "<value><simpleValue>abc</simpleValue></value></property>"),
       kApp + "/property[1]",
       "property value 'abc' is not a valid IFCLENGTHMEASURE literal (dataType IFCLENGTHMEASURE "
       "requires xs:double)",
       6},
      {"restriction base vs dataType",
       doc("<property dataType=\"IFCLENGTHMEASURE\">" + pset +
           "<value><xs:restriction base=\"xs:string\"><xs:pattern value=\"1\"/></xs:restriction>"
           "</value></property>"),
       kApp + "/property[1]",
       "restriction base xs:string does not match dataType IFCLENGTHMEASURE, which requires "
       "xs:double",
       6},
      {"requirement entity cannot match",
       doc(kWall, "<entity><name><simpleValue>IFCSLAB</simpleValue></name></entity>"),
       kReq + "/*[1]",
       "requirement entity 'IFCSLAB' can never match the applicability entity 'IFCWALL' (a "
       "requirement entity must equal the applicability entity or be a pattern/enumeration "
       "that includes it)",
       8},
      {"requirement enumeration cannot match",
       doc(kWall, "<attribute><name><simpleValue>Name</simpleValue></name></attribute>\n"
                  "<entity><name><xs:restriction><xs:enumeration value=\"IFCSLAB\"/>"
                  "<xs:enumeration value=\"IFCROOF\"/></xs:restriction></name></entity>"),
       kReq + "/*[2]",
       "requirement entity restriction (enumeration [\"IFCSLAB\", \"IFCROOF\"]) can never match "
       "the applicability entity 'IFCWALL' (a requirement entity must equal the applicability "
       "entity or be a pattern/enumeration that includes it)",
       8},
  });
}

TEST(IdsParse, FacetsThatPass) {
  const std::string pset = "<propertySet><simpleValue>P</simpleValue></propertySet><baseName>"
                           "<simpleValue>B</simpleValue></baseName>";
  // Each row comes close to a refusal but must pass. Patterns are alternatives, so [a-z]+ does no
  // harm when IFCWALL matches the other one. The value zz is accepted for IFCBINARY, and the bound
  // " 1e3 " is a valid double once trimmed. The first rows are wrapped in std::string because the
  // elements of a braced loop range need one common type.
  for (const std::string& req : {
           std::string("<entity><name><xs:restriction><xs:pattern value=\"IFC.*\"/>"
                       "</xs:restriction></name></entity>"),
           std::string("<entity><name><xs:restriction><xs:pattern value=\"[a-z]+\"/>"
                       "<xs:pattern value=\"IFCWALL\"/></xs:restriction></name></entity>"),
           "<property dataType=\"IFCBINARY\">" + pset +
               "<value><simpleValue>zz</simpleValue></value></property>",
           "<property dataType=\"IFCLENGTHMEASURE\">" + pset +
               "<value><xs:restriction base=\"xs:double\"><xs:minInclusive value=\" 1e3 \"/>"
               "</xs:restriction></value></property>",
           std::string("<attribute cardinality=\"optional\"><name><simpleValue>Name</simpleValue>"
                       "</name></attribute><classification cardinality=\"prohibited\">"
                       "<system><simpleValue>S</simpleValue></system></classification>"),
       }) {
    SCOPED_TRACE(req);
    auto r = parse_ids(doc(kWall, req));
    EXPECT_TRUE(r.has_value()) << fmt_ids_error(r.error());
  }
}

TEST(IdsRefusal, Restrictions) {
  auto in_value = [](std::string restriction) {
    return doc("<attribute><name><simpleValue>Name</simpleValue></name>\n<value>" + restriction +
               "</value></attribute>");
  };
  const std::string v = kApp + "/attribute[1]/value";
  // Paths name XML Schema elements with the xs: prefix, and the rows append the facet or /@base to
  // this.
  const std::string r = v + "/xs:restriction";
  // Which facets go with which base is the same text for several rows; only the element and base
  // in front of it differ.
  const std::string allowed_tail =
      " (IDS DataTypes.md: string \u2192 pattern, enumeration, lengths; boolean \u2192 pattern; "
      "numeric/temporal \u2192 pattern, enumeration, bounds)";
  // An unprefixed base is resolved through the default namespace, which here is the IDS one, so
  // plain "string" is refused; so is an <enumeration> without prefix. Base names are trimmed but
  // case-sensitive. Lengths share the 32-bit limit, making 2^32 too large. A repeated bound or
  // length is an error even with equal values, as with the two minLength="1". An annotation does
  // not count as a facet, so a restriction with nothing else is refused for matching everything.
  expect_refusals({
      {"default namespace base",
       in_value("<xs:restriction base=\"string\"><xs:length value=\"1\"/></xs:restriction>"),
       r + "/@base",
       "base 'string' is not a type in the XML Schema namespace http://www.w3.org/2001/XMLSchema",
       7},
      {"decimal", in_value("<xs:restriction base=\"xs:decimal\"/>"), r + "/@base",
       "base xs:decimal is not an IDS 1.0 restriction base (allowed: xs:string, xs:boolean, "
       "xs:integer, xs:double, xs:date, xs:dateTime, xs:time, xs:duration)",
       7},
      {"String", in_value("<xs:restriction base=\" xs:String \"/>"), r + "/@base",
       "base xs:String is not an IDS 1.0 restriction base (allowed: xs:string, xs:boolean, "
       "xs:integer, xs:double, xs:date, xs:dateTime, xs:time, xs:duration)",
       7},
      {"foreign child", in_value("<xs:restriction><enumeration value=\"a\"/></xs:restriction>"),
       r, "unexpected element <enumeration> inside <xs:restriction>", 7},
      {"not a facet", in_value("<xs:restriction>\n<xs:element value=\"a\"/></xs:restriction>"),
       r + "/xs:element", "<xs:element> is not an xs:restriction facet", 8},
      {"length on integer",
       in_value("<xs:restriction base=\"xs:integer\"><xs:length value=\"1\"/></xs:restriction>"),
       r + "/xs:length", "<xs:length> is not allowed on base xs:integer" + allowed_tail, 7},
      {"minInclusive on string",
       in_value("<xs:restriction><xs:minInclusive value=\"1\"/></xs:restriction>"),
       r + "/xs:minInclusive", "<xs:minInclusive> is not allowed on base xs:string" + allowed_tail,
       7},
      {"enumeration on boolean",
       in_value("<xs:restriction base=\"xs:boolean\"><xs:enumeration value=\"true\"/>"
                "</xs:restriction>"),
       r + "/xs:enumeration", "<xs:enumeration> is not allowed on base xs:boolean" + allowed_tail,
       7},
      {"missing value", in_value("<xs:restriction><xs:pattern/></xs:restriction>"),
       r + "/xs:pattern", "<xs:pattern> is missing required attribute 'value'", 7},
      {"facet child",
       in_value("<xs:restriction><xs:pattern value=\"a\"><xs:pattern value=\"b\"/></xs:pattern>"
                "</xs:restriction>"),
       r + "/xs:pattern", "unexpected element <xs:pattern> inside <xs:pattern>", 7},
      {"facet attribute",
       in_value("<xs:restriction><xs:pattern value=\"a\" fixed=\"true\"/></xs:restriction>"),
       r + "/xs:pattern", "unexpected attribute 'fixed' on <xs:pattern> (allowed: value)", 7},
      {"bad enumeration literal",
       in_value("<xs:restriction base=\"xs:integer\"><xs:enumeration value=\"1.0\"/>"
                "</xs:restriction>"),
       r + "/xs:enumeration", "enumeration value '1.0' is not a valid xs:integer literal", 7},
      {"bad bound literal",
       in_value("<xs:restriction base=\"xs:double\"><xs:maxInclusive value=\"ten\"/>"
                "</xs:restriction>"),
       r + "/xs:maxInclusive", "<xs:maxInclusive> value 'ten' is not a valid xs:double literal",
       7},
      {"repeated bound",
       in_value("<xs:restriction base=\"xs:integer\"><xs:minInclusive value=\"1\"/>\n"
                "<xs:minInclusive value=\"2\"/></xs:restriction>"),
       r + "/xs:minInclusive", "<xs:minInclusive> may appear at most once per restriction", 8},
      {"negative length",
       in_value("<xs:restriction><xs:maxLength value=\"-1\"/></xs:restriction>"),
       r + "/xs:maxLength", "<xs:maxLength> value '-1' is not a non-negative integer", 7},
      {"length 2^32",
       in_value("<xs:restriction><xs:length value=\"4294967296\"/></xs:restriction>"),
       r + "/xs:length", "<xs:length> value '4294967296' is not a non-negative integer", 7},
      {"repeated length",
       in_value("<xs:restriction><xs:minLength value=\"1\"/><xs:minLength value=\"1\"/>"
                "</xs:restriction>"),
       r + "/xs:minLength", "<xs:minLength> may appear at most once per restriction", 7},
      {"annotation only",
       in_value("<xs:restriction><xs:annotation><xs:documentation>d</xs:documentation>"
                "</xs:annotation></xs:restriction>"),
       r,
       "<xs:restriction> has no facets (it would match every value); add enumeration, pattern, "
       "bounds or lengths",
       7},
      {"simpleValue and restriction",
       in_value("<simpleValue>a</simpleValue><xs:restriction><xs:pattern value=\"a\"/>"
                "</xs:restriction>"),
       v, "<value> must contain exactly one <simpleValue> or <xs:restriction>, found 2", 7},
  });
}

TEST(IdsParse, RestrictionReading) {
  // Wraps a restriction in a minimal attribute facet and returns its value by copy, since the
  // parsed document is gone when the lambda returns.
  auto value_of = [](std::string restriction) -> Result<IdsValue, IdsError> {
    auto r = parse_ids(doc("<attribute><name><simpleValue>Name</simpleValue></name><value>" +
                           restriction + "</value></attribute>"));
    // Passes the reader's error on, so callers can check refusals through the same helper.
    if (!r) return std::unexpected(r.error());
    return *r->specifications[0].applicability[0].as<AttributeFacet>()->value;
  };
  // No base: string. Another prefix bound to the XML Schema namespace works.
  auto a = value_of("<q:restriction xmlns:q=\"http://www.w3.org/2001/XMLSchema\" base=\"q:integer\">"
                    "<q:enumeration value=\"2\"/><q:enumeration value=\"1\"/><q:pattern value=\"a\"/>"
                    "<q:pattern value=\"b\"/><q:maxInclusive value=\"9\"/></q:restriction>");
  ASSERT_TRUE(a) << fmt_ids_error(a.error());
  // Refers into the result held by `a`, which has to stay alive while the checks below use it.
  const Restriction& ra = *a->restriction();
  EXPECT_EQ(ra.base, XsBase::Integer);
  // Enumeration values keep their written order; "2" before "1" would reveal any sorting.
  EXPECT_EQ(ra.enumeration, (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(ra.pattern, (std::vector<std::string>{"a", "b"}));
  // Bounds are stored as the original text, even on a numeric base.
  EXPECT_EQ(ra.max_inclusive, "9");
  auto b = value_of("<xs:restriction><xs:annotation/><xs:length value=\" 7 \"/></xs:restriction>");
  ASSERT_TRUE(b);
  // With the annotation skipped and no base given, the restriction is a string restriction whose
  // padded length still reads as 7.
  EXPECT_EQ(b->restriction()->base, XsBase::String);
  EXPECT_EQ(b->restriction()->length, 7u);

  // Unsupported facets, whatever the base; bounds on temporal bases fail in the compiler.
  for (auto [text, feature] : std::vector<std::pair<std::string, std::string>>{
           {"<xs:restriction base=\"xs:double\"><xs:totalDigits value=\"1\"/></xs:restriction>",
            "xsd-restriction:totalDigits"},
           {"<xs:restriction base=\"xs:date\"><xs:minInclusive value=\"2024-01-01\"/>"
            "</xs:restriction>",
            "xsd-restriction:minInclusive-on-temporal-base"}}) {
    // Both documents use facets that the reader recognises but does not support, so the error must
    // be the unsupported kind and not the invalid one.
    auto r = value_of(text);
    ASSERT_FALSE(r);
    const auto* u = std::get_if<IdsUnsupported>(&r.error());
    ASSERT_TRUE(u) << fmt_ids_error(r.error());
    // For a temporal bound the name also records the base, because the same facet is accepted on
    // numeric bases.
    EXPECT_EQ(u->feature, feature);
  }
}

// ---------------------------------------------------------------------------------------------
// Literal audit

TEST(IdsAudit, ValidLiterals) {
  struct Case {
    XsBase base;
    // Literals that must be accepted and refused for this base; a string takes anything, so its
    // refused list is empty.
    std::vector<const char*> good, bad;
  };
  // The audit looks at the form only, not at the calendar: 2024-02-30 passes, while 2024-1-1 fails
  // for its missing zeros. Special numbers must be spelled exactly, so -INF and NaN pass but inf
  // and +NaN do not. Padding is accepted around numbers and booleans. Durations may be a bare "P",
  // but fractions such as PT1.5S are refused.
  const std::vector<Case> cases = {
      {XsBase::Integer, {" +12 ", "007", "-0"}, {"+", "1.0", "", "1e3"}},
      {XsBase::Double,
       {"1.", ".5", "1e-3", "-INF", "NaN", "+.5E1", "\t2\n"},
       {"inf", "+NaN", ".", "1e", "e5", "1.2.3", "", "1e1.5", "0x10"}},
      {XsBase::Boolean, {"1", "false", " true "}, {"True", "yes", ""}},
      {XsBase::Date, {"2024-02-30", "2024-01-01+05:00", "2024-01-01Z"}, {"2024-1-1", "24-01-01"}},
      {XsBase::DateTime,
       {"2024-01-01T10:00:00", "2024-01-01T10:00:00.5-01:00"},
       {"2024-01-01T10:00", "2024-01-01 10:00:00"}},
      {XsBase::Time, {"10:00:00", "23:59:59.999Z"}, {"10:00", "1:00:00"}},
      {XsBase::Duration, {"P", "-P1Y2M", "PT36H", "P1DT2H3M4S"}, {"P1.5D", "PT1.5S", "1D"}},
      {XsBase::String, {"", "anything"}, {}},
  };
  for (const Case& c : cases) {
    for (const char* t : c.good) EXPECT_TRUE(is_valid_literal(c.base, t)) << name_of(c.base) << " " << t;
    for (const char* t : c.bad) EXPECT_FALSE(is_valid_literal(c.base, t)) << name_of(c.base) << " " << t;
  }
  // A line terminator other than line feed must not slip in at the end.
  EXPECT_FALSE(is_valid_literal(XsBase::Date, "2024-01-01\xE2\x80\xA8"));
}
