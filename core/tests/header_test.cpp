// HEADER reading: FILE_SCHEMA and FILE_NAME's originating system.
#include <gtest/gtest.h>

#include <string>

#include "header.h"

using namespace brenlow;

namespace {

std::string with_header(const std::string& header, const std::string& data = "") {
  return "ISO-10303-21;\nHEADER;\n" + header + "\nENDSEC;\nDATA;\n" + data + "ENDSEC;\nEND-ISO-10303-21;\n";
}

TEST(ParseHeader, Schema) {
  const std::pair<std::string, std::string> cases[] = {
      {"FILE_SCHEMA(('IFC4'));", "IFC4"},
      {"FILE_SCHEMA ( ( 'IFC2X3' ) ) ;", "IFC2X3"},
      {"FILE_SCHEMA(('  IFC4X3_ADD2 '));", "IFC4X3_ADD2"},
      {"FILE_SCHEMA(('IFC2X3','IFC4'));", "IFC2X3IFC4"},
      {"FILE_SCHEMA(('IFC4 extra'));", "IFC4"},
      {"FILE_SCHEMA(());", ""},
      {"FILE_SCHEMA(('   '));", ""},
      {"/* FILE_SCHEMA(('IFC2X3')); */ FILE_SCHEMA(('IFC4'));", "IFC4"},
      {"FILE_NAME('FILE_SCHEMA((X))'); FILE_SCHEMA(('IFC4'));", "IFC4"},
      {"file_schema(('IFC4'));", ""},
      {"XFILE_SCHEMA(('IFC4')); _FILE_SCHEMA(('IFC2X3'));", ""},
      {"X_FILE_SCHEMA(('A')); FILE_SCHEMA(('IFC4'));", "IFC4"},
      {"FILE_SCHEMA(('IFC\xFF'));", ""},
      // A comment is a blank: it may hold parentheses, quotes and commas.
      {"FILE_SCHEMA((/* c */'IFC4'));", "IFC4"},
      {"FILE_SCHEMA /* ( */ ( ( 'IFC4' /* ), 'X' */ ) ) ;", "IFC4"},
      {"FILE_SCHEMA(('IFC2X3' /**/,'IFC4'));", "IFC2X3"},
      {"FILE_SCHEMA(('IFC4/*x*/'));", "IFC4/*x*/"},
      {"", ""},
  };
  for (const auto& [header, schema] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(parse_header(with_header(header)).schema, schema);
  }
}

TEST(ParseHeader, WhyNoSchemaWasRead) {
  // An entry that a quote left open before it swallowed is hidden; one whose list does not close
  // is unclosed; a keyword only in a comment or in the text of a closed string is neither.
  const struct {
    std::string header;
    bool hidden, unclosed;
  } cases[] = {
      {"FILE_NAME('t'.ifc');\nFILE_SCHEMA(('IFC4'));", true, false},
      {"FILE_NAME('t'.ifc');\nFILE_SCHEMA (('IFC4'));", true, false},
      {"FILE_SCHEMA(('IFC4));", false, true},
      {"FILE_SCHEMA(('IFC4'/*));", false, true},
      {"/* FILE_SCHEMA(('IFC4')); */", false, false},
      {"FILE_DESCRIPTION(('no FILE_SCHEMA here', 'MY_FILE_SCHEMA(x)'));", false, false},
      {"FILE_SCHEMA(());", false, false},
      {"FILE_SCHEMA(('IFC4'));", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const StepHeader h = parse_header(with_header(c.header, "#1=A('x');\n"));
    EXPECT_EQ(h.schema_hidden, c.hidden);
    EXPECT_EQ(h.schema_unclosed, c.unclosed);
  }
}

TEST(ParseHeader, SearchWindow) {
  // Only the HEADER (up to the DATA marker) is searched; the parentheses may lie beyond it.
  EXPECT_EQ(parse_header(with_header("", "#1=FILE_SCHEMA(('IFC4'));\n")).schema, "");
  EXPECT_EQ(parse_header("HEADER;FILE_SCHEMA DATA;(('IFC4'))").schema, "IFC4");
  // A marker inside the HEADER leaves the search to the HEADER's ENDSEC.
  EXPECT_EQ(parse_header("HEADER;\nDATA;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\nENDSEC;").schema, "IFC4");
  EXPECT_EQ(parse_header("HEADER;\nDATA;\nENDSEC;\nFILE_SCHEMA(('IFC4'));\nENDSEC;").schema, "");
  // Without a marker, the keyword must lie within the first MiB.
  const std::string pad(1048576 - 11, ' ');
  EXPECT_EQ(parse_header(pad + "FILE_SCHEMA(('IFC4'))").schema, "IFC4");
  EXPECT_EQ(parse_header(pad + " FILE_SCHEMA(('IFC4'))").schema, "");
  EXPECT_EQ(find_keyword("ab FILE_NAME(", "FILE_NAME", 100), std::optional<std::size_t>(12));
  EXPECT_EQ(find_keyword("ab FILE_NAME(", "FILE_NAME", 11), std::nullopt);
  EXPECT_EQ(find_keyword("'unterminated FILE_NAME(", "FILE_NAME", 100), std::nullopt);
}

TEST(ParseHeader, AuthoringApplication) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"FILE_NAME('a.ifc','2024',('me'),('org'),'pre','ArchiCAD 20','auth');", "ArchiCAD 20"},
      {"FILE_NAME('a(b.ifc','2024',(')'),('o'),'p','App (x)','a');", "App (x)"},
      {"FILE_NAME('a.ifc','2024',('me'),('org'),'pre','Caf\\X2\\00E9\\X0\\','a');", "Caf\xC3\xA9"},
      {"FILE_NAME('a.ifc','2024',('me'),('org'),'pre','','a');", std::nullopt},
      {"FILE_NAME('a.ifc','2024',('me'),('org'),'pre',$,'a');", std::nullopt},
      {"FILE_NAME('a.ifc','2024',('me'),('org'),'pre');", std::nullopt},
      {"FILE_NAME('a.ifc','2024',('me'),('org'),'pre','App'", std::nullopt},
      {"FILE_NAME /* ( */ ('a.ifc','2024',('me' /* ) */),('org'),'pre', /*,*/ 'App' /**/,'a');", "App"},
  };
  for (const auto& [header, app] : cases) {
    SCOPED_TRACE(header);
    StepHeader h = parse_header(with_header(header));
    EXPECT_EQ(h.authoring_app, app);
  }
  // The two keywords are found independently, in either order.
  StepHeader h = parse_header(with_header("FILE_NAME('a','b',(''),(''),'','X','');FILE_SCHEMA(('IFC4'));"));
  EXPECT_EQ(h.schema, "IFC4");
  EXPECT_EQ(h.authoring_app, "X");
}

}  // namespace
