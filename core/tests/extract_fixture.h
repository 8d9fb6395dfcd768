#pragma once
// Small hand-written models for the extractor tests. A fixture is the DATA section's records;
// every '@tag' in a string stands for a 22-character GlobalId made from the tag (see guid()).
#include <memory>
#include <string>
#include <string_view>

#include "entity_table.h"

namespace brenlow::testing {

// The GlobalId a fixture writes as '@tag': the tag padded with '_' to 22 bytes.
inline std::string guid(std::string_view tag) {
  std::string g(tag);
  g.resize(22, '_');
  return g;
}

struct Fixture {
  std::string text;
  EntityTable table;
  GuidIndex guids;

  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  explicit Fixture(std::string_view records) {
    text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i] == '\'' && i + 1 < records.size() && records[i + 1] == '@') {
        const std::size_t end = records.find('\'', i + 2);
        text += '\'';
        text += guid(records.substr(i + 2, end - (i + 2)));
        i = end - 1;
        continue;
      }
      text += records[i];
    }
    text += "\nENDSEC;\nEND-ISO-10303-21;\n";
    table = build_entity_table(text);
    guids = build_guid_index(table);
  }
};

inline std::unique_ptr<Fixture> model(std::string_view records) {
  return std::make_unique<Fixture>(records);
}

}  // namespace brenlow::testing
