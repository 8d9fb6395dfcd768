// The editable document: which bytes belong to which record, GlobalId lookup, new-id base, and
// the emission that copies untouched records byte for byte.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "doc/editable_doc.h"
#include "doc/emit.h"
#include "doc/subset.h"
#include "entity_table.h"
#include "doc_test_util.h"

namespace brenlow::doc {
namespace {

using testing::step_file;

std::string reassemble(const EditableDoc& d) {
  std::string out;
  auto sink = [&](std::string_view p) { out.append(p); };
  emit_source_records(d, [](StepId) { return RecordChoice::keep(); }, sink);
  sink(d.tail());
  return out;
}

std::string text(const EditableDoc& d, StepId id) { return std::string(record_text(d, id).value_or("<none>")); }

TEST(EditableDoc, RecordTextsCarryWhatFollowsThem) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<StepId> ids;
    StepId probe;
    const char* probe_text;
    const char* carried;  // the text carried after the probe
    bool problem;
  };
  const Case cases[] = {
      {"repeated id: the first is indexed, the second is carried after it", "#1=A(1);\n#1=B(2);\n#2=C(#1);\n",
       {1, 2}, 1, "#1=A(1);\n", "#1=B(2);\n", false},
      {"a complex instance is carried after the record before it", "#1=A();\n#2=(B()C(#1));\n#3=D();\n",
       {1, 3}, 1, "#1=A();\n", "#2=(B()C(#1));\n", false},
      {"the shortest complex instance, right after a record's ';', is carried", "#1=A();#2=(B());#3=D();\n",
       {1, 3}, 1, "#1=A();", "#2=(B());", false},
      {"a stray '#id' ends the scan", "#1=A();\n#2 IFCX();\n#3=B();\n", {1}, 1,
       "#1=A();\n#2 IFCX();\n#3=B();\n", "", true},
      {"a keyword with a bad character ends the scan", "#1=A();\n#2=IFC-X();\n", {1}, 1,
       "#1=A();\n#2=IFC-X();\n", "", true},
      {"a lost ';' ends the scan", "#1=A()\n#2=B();\n#3=C();\n", {}, 0, "<none>", "", true},
      {"a stray token ends the scan", "#1=A();\nxx;\n#2=B();\n", {1}, 1, "#1=A();\nxx;\n#2=B();\n", "", true},
      {"a record without ';' ends the scan", "#1=A();\n#2=B(\n", {1}, 1, "#1=A();\n#2=B(\n", "", true},
      {"a comment belongs to the record before it", "#1=A(); /* c */\n#2=B();\n", {1, 2}, 1,
       "#1=A(); /* c */\n", "", false},
      {"ENDSEC in a string or a comment, or in lower case, is not the end",
       "#1=A('ENDSEC;');\n/* ENDSEC; */#2=B();\nendsec;\n", {1, 2}, 2, "#2=B();\nendsec;\n", "", false},
      // Every reader's walk ends at the lower-case endsec: a record after it is read by none.
      {"a record after a lower-case endsec stands outside the section",
       "#1=A();\n#2=B();\nendsec;\n#3=C();\n", {1, 2}, 2, "#2=B();\nendsec;\n#3=C();\n", "", true},
  };
  for (const Case& c : cases) {
    const std::string src = step_file(c.data);
    EditableDoc d = index_document(src);
    EXPECT_EQ(d.ids, c.ids) << c.name;
    EXPECT_EQ(text(d, c.probe), c.probe_text) << c.name;
    if (auto i = d.index_of(c.probe)) {
      EXPECT_EQ(d.carried_at(*i), c.carried) << c.name;
    }
    EXPECT_EQ(d.data_problem.has_value(), c.problem) << c.name;
    EXPECT_EQ(reassemble(d), src) << c.name;
  }
}

TEST(EditableDoc, WithoutDataMarkerOrRecords) {
  const std::string no_marker = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nEND-ISO-10303-21;\n";
  EditableDoc d = index_document(no_marker);
  EXPECT_TRUE(d.ids.empty());
  EXPECT_EQ(d.max_id, 0u);
  EXPECT_EQ(d.prefix(), no_marker.substr(0, no_marker.find("ENDSEC")));
  EXPECT_EQ(reassemble(d), no_marker);

  EditableDoc empty = index_document("");
  EXPECT_TRUE(empty.ids.empty());
  EXPECT_EQ(empty.prefix(), "");
  EXPECT_EQ(empty.tail(), "");
}

// The document finds what every reader finds wrong with a DATA section, in the readers' words, for
// the editors to refuse: a section that the bytes end inside (no ENDSEC outside strings and
// comments), a record cut short, a stray byte, a missing or misplaced marker. A section closed by
// ENDSEC in any letter case is read. The document covers every byte of the file either way.
TEST(EditableDoc, SectionProblemsAreThoseOfEveryReader) {
  const std::string head = step_file("").substr(0, step_file("").find("ENDSEC;\nEND"));
  const std::pair<std::string, bool> cases[] = {  // the model, and whether it is refused
      {step_file("#1=A();\n"), false},
      {"", true},
      {"ISO-10303-21;\nHEADER;\nENDSEC;\nEND-ISO-10303-21;\n", true},
      {head + "#1=A();\nendsec;\nEND-ISO-10303-21;\n", false},
      {head + "#1=A();\n#2=B();\n", true},
      {head + "#1=A();\n#2=B(1,\nEND-ISO-10303-21;\n", true},
      {head + "#1=A();\n/*\n#2=B();\nENDSEC;\nEND-ISO-10303-21;\n", true},
      {head + "#1=A('ENDSEC');\n#2=B('open\nENDSEC;\n", true},
      {head + "#1=A();\nx\n#2=B();\nENDSEC;\nEND-ISO-10303-21;\n", true},
      {head + "#1=A();\n#2=B(1,\nENDSEC;\nEND-ISO-10303-21;\n", true},
      {"ISO-10303-21;\nHEADER;\nDATA;\nENDSEC;\nDATA;\n#1=A();\nENDSEC;\nEND-ISO-10303-21;\n", true},
  };
  for (const auto& [src, refused] : cases) {
    SCOPED_TRACE(src);
    const EditableDoc d = index_document(src);
    EXPECT_EQ(d.data_problem.has_value(), refused);
    EXPECT_EQ(d.data_problem, build_entity_table(src).truncation);
    EXPECT_EQ(reassemble(d), src);
  }
}

TEST(EditableDoc, CrlfAndSameLineEndsecSurviveUnchanged) {
  const std::string src = "ISO-10303-21;\r\nHEADER;\r\nENDSEC;\r\nDATA;\r\n#1=A(1);\r\n#2=B(#1);ENDSEC;\r\nEND-ISO-10303-21;\r\n";
  EditableDoc d = index_document(src);
  EXPECT_EQ(d.ids, (std::vector<StepId>{1, 2}));
  EXPECT_EQ(text(d, 1), "#1=A(1);\r\n");
  EXPECT_EQ(text(d, 2), "#2=B(#1);");
  EXPECT_EQ(reassemble(d), src);
}

// Models large enough to be indexed in stretches side by side: the index is that of one walk
// from the start, whatever lies where the stretches are cut.
TEST(EditableDoc, LargeModelsIndexLikeOneWalk) {
  struct Model {
    std::string text;
    std::vector<StepId> ids;  // what the index must hold
    std::vector<std::uint64_t> offsets;
    bool stopped = false;     // records from here on are not indexed
    void record(StepId id, const std::string& t) {
      if (!stopped) {
        ids.push_back(id);
        offsets.push_back(text.size());
      }
      text += t;
    }
  };
  // About 20 MB of points; `extra(k, m)` may add text after the k-th.
  auto build = [](auto extra) {
    Model m;
    m.text = step_file("");
    const std::size_t tail = m.text.find("ENDSEC;", m.text.find("DATA;"));
    const std::string end = m.text.substr(tail);
    m.text.resize(tail);
    for (std::size_t k = 0; m.text.size() < (20u << 20); ++k) {
      m.record(k + 1, fmt::format("#{}=IFCCARTESIANPOINT(({}.,0.,0.));\n", k + 1, k));
      extra(k, m);
    }
    m.text += end;
    return m;
  };
  // Over 4 MB of lines that look like records starting after a ';'.
  std::string fake;
  for (int i = 0; i < 250000; ++i) fake += ";\n#7=IFCFAKE(#1);\n";
  struct Case {
    const char* name;
    Model model;
  };
  const Case cases[] = {
      {"plain records", build([](std::size_t, Model&) {})},
      {"fake records in a long string", build([&](std::size_t k, Model& m) {
         if (k == 40000) m.record(1000000, "#1000000=IFCLABEL('" + fake + "');\n");
       })},
      {"fake records in a long comment", build([&](std::size_t k, Model& m) {
         if (k == 40000) m.text += "/*" + fake + "*/\n";
       })},
      {"a stray token ends the records", build([](std::size_t k, Model& m) {
         if (k != 150000) return;
         m.text += "stray;\n";
         m.stopped = true;
       })},
      {"an id repeated far apart", build([](std::size_t k, Model& m) {
         if (k == 250000) m.text += "#3=IFCCARTESIANPOINT((3.,0.,0.));\n";  // indexed at its first record only
         if (k == 260000) m.text += "#5=(IFCA()IFCB(3.));\n";  // a complex instance as the last copy
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Model& m = c.model;
    EditableDoc d = index_document(m.text);
    EXPECT_EQ(d.ids.size(), m.ids.size());
    EXPECT_TRUE(d.ids == m.ids);
    EXPECT_TRUE(d.offsets == m.offsets);
    EXPECT_EQ(d.data_end, m.text.rfind("ENDSEC;"));
    EXPECT_EQ(d.max_id, *std::max_element(m.ids.begin(), m.ids.end()));
    EXPECT_EQ(reassemble(d), m.text);
    for (std::size_t i = 0; i < d.size(); i += 997) EXPECT_EQ(d.index_of(d.ids[i]), i);
    EXPECT_EQ(d.index_of(7), 6u);
    // The copies of the repeated ids, as the readers settle them.
    if (std::string_view(c.name) == "an id repeated far apart") {
      ASSERT_EQ(d.repeated.size(), 2u);
      ASSERT_TRUE(d.repeated.contains(3) && d.repeated.contains(5));
      EXPECT_EQ(d.repeated.find(3)->first, m.offsets[2]);
      EXPECT_EQ(d.repeated.find(3)->last, m.text.rfind("\n#3=") + 1);
      EXPECT_FALSE(d.repeated.find(3)->last_is_complex);
      EXPECT_EQ(d.repeated.find(5)->last, m.text.rfind("\n#5=") + 1);
      EXPECT_TRUE(d.repeated.find(5)->last_is_complex);
      EXPECT_FALSE(d.read_record_at(*d.index_of(5)).has_value());
      EXPECT_EQ(d.read_record_at(*d.index_of(3))->args, "(3.,0.,0.)");
    } else {
      EXPECT_TRUE(d.repeated.empty());
    }
  }
}

TEST(LooksLikeRoot, IfcRootShape) {
  struct Case {
    const char* args;
    bool root;
  };
  const Case cases[] = {
      {"'g',#1,$,$", true},
      {"'g',$,'n',", true},
      {"'g',#1,'n','d',#5,#6", true},
      {"'g',*,$,$", true},  // * reads as no value given
      {"'g',#1,*,*", true},
      {"'g',#1,*,'d',#5", true},
      {"'g',1.,$,$", false},
      {"'g',#1,$,(#2)", false},
      {"'g',#1,$,.T.", false},
      {"'g',#1,$", false},
      {"$,#1,$,$", false},
      {"'g',#1,3.0,$", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_root(split_args(c.args)), c.root) << c.args;
}

TEST(GuidMap, FirstRootInFileOrderAndSeedOrder) {
  const std::string src = step_file(
      "#1=IFCWALL('A',$,$,$);\n#2=IFCWALL('A',$,$,$);\n#3=IFCX('C',$,$);\n#4=IFCWALL('D''q',$,'n',$);\n"
      "#5 /*h*/ = IFCWALL /*k*/ ( /*g*/ 'E' /*,*/ ,$,$,$);\n");
  EditableDoc d = index_document(src);
  GuidLookup g = guid_map(d, {"A", "B", "A", "C", "D'q", "E"});
  EXPECT_EQ(g.found, (std::vector<StepId>{1, 1, 4, 5}));
  EXPECT_EQ(g.missing, (std::vector<std::string>{"B", "C"}));
}

TEST(GuidMap, FindsEveryCarrierHoweverItIsWritten) {
  const EditableDoc d = index_document(step_file(
      "#1=IFCWALL('g1',$,$,$);\n"
      "#2=IFCWALL( /*'g1'*/ 'g2'\t,#9,'n',$);\n"                 // a comment before the GlobalId
      "#3=IFCWALL('g\\X2\\0033\\X0\\',$,$,$);\n"                 // g3, escaped
      "#4=IFCWALL('g\\PA\\4',$,$,$);\n"                          // g4, with an alphabet directive
      "#5=IFCWALL('h5',$,'g1','g2');\n"                          // seeds as other arguments
      "#6=IFCPROPERTYSINGLEVALUE('g6',$,IFCLABEL('x'),$);\n"     // no IfcRoot shape
      "#7=IFCWALL('g7',$,$,$);\n#8=IFCWALL('g\\X\\37',$,$,$);\n"  // g7 twice, once escaped
      "/* #20=IFCWALL('g20',$,$,$); */\n"                        // a record in a comment
      "#9=IFCWALL('\\S\\'g9',$,$,$);\n"                          // an 8-bit character, then g9
      "#10=IFCWALL('g10''',$,$,$);\n"                            // g10 and a quote
      "#11=IFCWALL(/*\\*/'g11',$,$,$);\n"                        // a backslash before the GlobalId
      "#12=IFCWALL('g12',$,$,$) /* 'g7' */;\n"));
  const std::vector<std::string> seeds = {"g1", "g2", "g3", "g4", "g6", "g7", "g9", "g10", "g11", "g12", "g20"};
  const std::vector<std::optional<StepId>> found = {1, 2, 3, 4, std::nullopt, 7, std::nullopt, std::nullopt, 11, 12,
                                                    std::nullopt};
  // A few seeds are found from the bytes, many by looking at every record: the same records.
  std::vector<StepId> all_found;
  std::vector<std::string> all_missing;
  for (std::size_t k = 0; k < seeds.size(); ++k) {
    const GuidLookup g = guid_map(d, {seeds[k]});
    EXPECT_EQ(g.found, found[k] ? std::vector<StepId>{*found[k]} : std::vector<StepId>{}) << seeds[k];
    EXPECT_EQ(g.shared.size(), seeds[k] == "g7" ? 1u : 0u) << seeds[k];
    if (found[k]) {
      all_found.push_back(*found[k]);
    } else {
      all_missing.push_back(seeds[k]);
    }
  }
  const GuidLookup all = guid_map(d, seeds);
  EXPECT_EQ(all.found, all_found);
  EXPECT_EQ(all.missing, all_missing);
  ASSERT_EQ(all.shared.size(), 1u);
  EXPECT_EQ(all.shared[0].first, 7u);
  EXPECT_EQ(all.shared[0].second, 8u);
  // Wherever the GlobalId stands in the bytes, up to the section's end.
  for (std::size_t pad = 0; pad < 80; ++pad) {
    const EditableDoc p = index_document(step_file("#1=IFCWALL('g1',$,$,$);/*" + std::string(pad, 'g') +
                                                   "*/\n#2=IFCWALL('gg2',$,$,$);\n#3=IFCWALL('g\\X\\41',$,$,$);\n"));
    EXPECT_EQ(guid_map(p, {"gg2"}).found, std::vector<StepId>{2}) << pad;
    EXPECT_EQ(guid_map(p, {"gA"}).found, std::vector<StepId>{3}) << pad;
  }
}

TEST(HighestIdInUse, CountsUnindexedRecordsAndDanglingReferences) {
  struct Case {
    std::string data;
    StepId max_id;
    StepId highest;
  };
  const Case cases[] = {
      {"#1=A();\n#2=B(#1);\n", 2, 2},
      {"#1=A();\n#1=B();\n#9=C(#1);\n", 9, 9},
      {"#1=A();\n#50=(X());\n#2=B();\n", 2, 50},  // a complex instance
      {"#1=A();\nxx;\n#70=B();\n", 1, 70},        // records after a stray token
      {"#1=A(#99);\n", 1, 99},                    // a dangling reference
      {"#1=A('#500');/* #600 */\n", 1, 1},        // strings and comments hold no ids
      {"#1=A('\\S\\'#500');\n", 1, 1},              // nor one whose \S\ escape holds a quote
      {"#1=A(#99999999999999999999999);\n", 1, ~StepId{0}},
  };
  for (const Case& c : cases) {
    EditableDoc d = index_document(step_file(c.data));
    EXPECT_EQ(d.max_id, c.max_id) << c.data;
    EXPECT_EQ(highest_id_in_use(d), c.highest) << c.data;
  }
}

TEST(ForEachRef, AgreesWithTheLexer) {
  for (std::string_view text : {
           "#1=A(#2,'#3',/* #4 */#5,'it''s #6',#7);\n#8=B(#9);",
           "#1=A('abc #2", "#1=A(/* #2", "#", "#a #", "##12#", "'''#1'#2", "/#3*/#4/*#5*/",
           "#18446744073709551617=X(#99999999999999999999)", "#1=A(#2)/* trailing */#3",
           "#1=A(#2,#3,#4,#5,#6,#7,#8,#9,#10,#11,#12,#13,#14,#15,#16,#17,#18)"}) {
    std::vector<StepId> mine;
    for_each_ref(text, [&](StepId r, bool) { mine.push_back(r); });
    EXPECT_EQ(mine, collect_refs(text)) << text;
  }
  EXPECT_EQ(highest_id_in("#18446744073709551617=X(#2)"), ~StepId{0});
}

TEST(ReferenceClosure, FollowsIndexedReferencesOnly) {
  EditableDoc d = index_document(step_file("#1=A(#2,#3);\n#2=B(#4,#77);\n#3=C('#5');\n#4=D(#1);\n#5=E();\n"));
  HashSet<StepId> c = reference_closure(d, {2, 42});
  EXPECT_EQ(c, (HashSet<StepId>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace brenlow::doc
