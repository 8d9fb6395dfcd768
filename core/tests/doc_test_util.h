#pragma once
// Small STEP fixtures for the document editing tests.
#include <string>
#include <string_view>

namespace brenlow::doc::testing {

// A complete exchange structure around the given DATA records.
inline std::string step_file(std::string_view data, std::string_view schema = "IFC4") {
  std::string s = "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\n"
                  "FILE_NAME('t.ifc','',(''),(''),'','','');\nFILE_SCHEMA(('";
  s += schema;
  s += "'));\nENDSEC;\nDATA;\n";
  s += data;
  s += "ENDSEC;\nEND-ISO-10303-21;\n";
  return s;
}

}  // namespace brenlow::doc::testing
