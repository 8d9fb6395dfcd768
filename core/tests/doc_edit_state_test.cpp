// The mutate overlay's primitives: reference counting, record copies, argument splicing, garbage
// collection, and GlobalId minting.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "doc/edit_state.h"
#include "doc/guid_mint.h"
#include "doc_test_util.h"

namespace brenlow::doc {
namespace {

using testing::step_file;

// Gives the record's present text as a copy, or a visible marker when there is none, so a
// comparison with a missing record fails with a readable message.
std::string current(const EditState& st, StepId id) {
  return std::string(st.current_text(id).value_or("<none>"));
}

TEST(EditState, ReferenceCountsFollowTheTexts) {
  EditableDoc d = index_document(step_file("#1=A(#3,#3);\n#2=B(#3);\n#3=C();\n#4=D(#9);\n"));
  EditState st(d, 0);
  // Each occurrence counts, not each referring record: two in #1 and one in #2 make 3.
  EXPECT_EQ(st.ref_count(3), 3u);
  // A reference is counted even though no record #9 exists.
  EXPECT_EQ(st.ref_count(9), 1u);
  EXPECT_EQ(st.ref_count(1), 0u);
  st.put_record_text(1, "#1=A(#3);\n");
  EXPECT_EQ(st.ref_count(3), 2u);
  ASSERT_TRUE(st.set_field(2, 0, "$").has_value());
  // The count went from 3 to 2 when #1 lost one of its two references, and to 1 when the only
  // argument of #2 became $.
  EXPECT_EQ(st.ref_count(3), 1u);
  EXPECT_EQ(current(st, 2), "#2=B($);\n");
  st.put_record_text(2, "#2=B(#1);\n");  // replacing a replaced text keeps the last one
  // The text of #2 being replaced held no reference by now, so #3 keeps the one from #1, and #1
  // gains its first.
  EXPECT_EQ(st.ref_count(3), 1u);
  EXPECT_EQ(st.ref_count(1), 1u);
}

TEST(EditState, FindsTheAddressedGlobalIdsHoweverTheyAreWritten) {
  EditableDoc d = index_document(step_file(
      "#1=IFCWALL('g1',$,$,$);\n"
      "#2=IFCWALL( 'g2'\t,#9,'n',$);\n"
      "#3=IFCWALL('g\\X2\\0033\\X0\\',$,$,$);\n"       // decodes to g3
      "#4=IFCWALL('g''4',$,$,$);\n"                    // decodes to g'4
      "#5=IFCWALL('g5');\n"                            // too few arguments for a root
      "#6=IFCPROPERTYSINGLEVALUE('g6',$,IFCLABEL('x'),$);\n"
      "#7=IFCWALL('g7',$,$,$);\n#8=IFCWALL('g7',$,$,$);\n"
      "#10=IFCWALL('g10'x,$,$,$);\n"                   // not a string argument
      "#11=IFCWALL('\xe9g11',$,$,$);\n"               // an 8-bit byte, read as Latin-1
      "#12=IFCWALL('g12' /* c */,$,$,$);\n"           // a comment beside the value is a blank
      "#13=IFCWALL('g13',$,$,$,$,$,$,$);\n"));
  const std::vector<std::string> wanted = {"g1", "g2", "g3", "g'4", "g5", "g6", "g7", "g10", "\xc3\xa9g11",
                                           "g12", "g13", "g99"};
  // The optional list limits the lookup to these GlobalIds; without it, as further down, the whole
  // model is covered.
  EditState st(d, 0, &wanted);
  // An empty id stands for any refusal: absent (g99), not shaped like a root (g5, g6), malformed
  // (g10) or carried twice (g7).
  const std::vector<std::pair<std::string, std::optional<StepId>>> expected = {
      {"g1", 1}, {"g2", 2}, {"g3", 3}, {"g'4", 4}, {"g5", std::nullopt}, {"g6", std::nullopt}, {"g7", std::nullopt},
      {"g10", std::nullopt}, {"\xc3\xa9g11", 11}, {"g12", 12}, {"g13", 13}, {"g99", std::nullopt}};
  for (const auto& [g, id] : expected) {
    auto r = st.id_of_guid(g);
    EXPECT_EQ(r ? std::optional<StepId>(*r) : std::nullopt, id) << g;
  }
  // A GlobalId two records carry is refused, naming both.
  EXPECT_EQ(st.id_of_guid("g7").error(),
            "GlobalId g7 is carried by more than one record (#7 and #8), each of which the readers list; refusing "
            "to edit it (give each record its own GlobalId first)");
  EditState all(d, 0);  // every GlobalId of the model
  // Lookup goes by the decoded value, so the doubled quote of the file's spelling finds nothing.
  // The fallback 0 stands for a refusal.
  EXPECT_EQ(all.id_of_guid("g''4").value_or(0), 0u);
  EXPECT_EQ(all.id_of_guid("g'4").value_or(0), 4u);
  EXPECT_EQ(all.id_of_guid("g13").value_or(0), 13u);
}

TEST(EditState, CarriedRecordsKeepWhatTheyReference) {
  // The later #1 (the one every reader reads) is carried after the first: it stays whatever
  // becomes of the first, and so does what it references.
  EditableDoc d = index_document(step_file("#1=A(#3);\n#1=B(#2);\n#2=C();\n#3=D();\n"));
  // Both copies of #1 count towards the references: the first holds #3, the carried one holds #2.
  EditState st(d, 0);
  EXPECT_EQ(st.ref_count(2), 1u);
  EXPECT_EQ(st.ref_count(3), 1u);
  // Replaces the first copy only, which is why #3 falls to 0 while #2 keeps its count.
  st.put_record_text(1, "#1=A();\n");
  EXPECT_EQ(st.ref_count(2), 1u);
  EXPECT_EQ(st.ref_count(3), 0u);
  // The refusal names both copies by their byte offsets.
  const std::string refusal = st.set_field(1, 0, "$").error();
  EXPECT_EQ(refusal, repeated_id_message(d, 1));
  EXPECT_NE(refusal.find(fmt::format("its first copy at byte offset {}, its last at byte offset {}",
                                     d.bytes().find("#1=A"), d.bytes().find("#1=B"))),
            std::string::npos)
      << refusal;
  // Cloning is refused like the field edit above, as the id stands for two different records.
  EXPECT_FALSE(st.clone_record(1, {}).has_value());
}

TEST(EditState, SetFieldKeepsTrailingBytesAndRefusesMissingFields) {
  EditableDoc d = index_document(step_file("#1=IFCWALL('g',$,'a',$); /* note */\r\n#2=X();\n"));
  EditState st(d, 0);
  // Fields are numbered from zero, so 2 is the third argument. The comment and the CRLF after the
  // semicolon belong to the record's text and must survive the edit.
  ASSERT_TRUE(st.set_field(1, 2, "'b'").has_value());
  EXPECT_EQ(current(st, 1), "#1=IFCWALL('g',$,'b',$); /* note */\r\n");
  // The four arguments are fields 0 to 3; an edit just past the end is refused rather than
  // appended.
  EXPECT_EQ(st.set_field(1, 4, "x").error(), "#1 has no field @4");
  EXPECT_EQ(st.set_field(2, 0, "x").error(), "#2 has no field @0");  // an empty argument
  EXPECT_EQ(st.set_field(7, 0, "x").error(), "#7 absent");
}

TEST(EditState, CloneTrimsArgumentsAndTakesIdsAboveEveryIdInUse) {
  EditableDoc d = index_document(step_file("#5= IFCWALL ( 'a' , $ );\n#6=B(#40);\n"));
  EditState st(d, 0);
  auto c = st.clone_record(5, {});
  ASSERT_TRUE(c.has_value());
  // The highest id in use is 40, which occurs only as a reference in #6. Taking 7, the next after
  // the records, could later make that dangling reference point at a minted record.
  EXPECT_EQ(*c, 41u);
  EXPECT_EQ(current(st, 41), "#41=IFCWALL('a',$);\n");
  // Overrides pair a field index with its new text. The record has fields 0 and 1 only, so the
  // entry for 7 is dropped without an error.
  auto o = st.clone_record(5, {{1, "#6"}, {7, "ignored"}});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(current(st, 42), "#42=IFCWALL('a',#6);\n");
  // The reference brought in by the override counts like one read from the file.
  EXPECT_EQ(st.ref_count(6), 1u);
  EXPECT_EQ(st.stats.records_minted, 2u);
  st.put_record_text(41, "#41=IFCWALL('z',$);\n");  // a minted record stays minted
  EXPECT_EQ(current(st, 41), "#41=IFCWALL('z',$);\n");
  EXPECT_EQ(st.clone_record(99, {}).error(), "#99 absent");
}

TEST(RewriteReference, WholeIdsOnly) {
  // A plain text replacement of #12 would also hit the start of #123 and give (#99,#993).
  EXPECT_EQ(rewrite_reference("(#12,#123)", 12, 99), "(#99,#123)");
  EXPECT_EQ(rewrite_reference("(#12,#123)", 123, 7), "(#12,#7)");
  EXPECT_EQ(rewrite_reference("#5", 5, 6), "#6");
}

TEST(CollectGarbage, RemovesWhatOnlyCandidatesKeptAlive) {
  // The records form a chain: #5 holds #4, which in turn holds #1, #2 and #3.
  const std::string data =
      "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCDIRECTION((0.,0.,1.));\n#3=IFCDIRECTION((1.,0.,0.));\n"
      "#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);\n#5=IFCLOCALPLACEMENT($,#4);\n";
  {
    EditableDoc d = index_document(step_file(data));
    EditState st(d, 0);
    ASSERT_TRUE(st.set_field(5, 1, "$").has_value());
    // The caller names the records that may have become unused; changing a field does not queue
    // the old target by itself.
    st.gc_candidates.push_back(4);
    st.collect_garbage();
    // Removing #4 releases its three references, so #1, #2 and #3 fall to zero and go too, making
    // four.
    EXPECT_EQ(st.stats.records_gc, 4u);
    const std::string out = st.emit();
    // Nothing refers to #5 either, yet it stays: a zero count alone does not remove a record that
    // was not a candidate and lost no reference.
    EXPECT_EQ(out, step_file("#5=IFCLOCALPLACEMENT($,$);\n"));
    EXPECT_EQ(st.stats.records_out, 1u);
  }
  {
    // A point something else uses stays; a candidate referenced again stays.
    EditableDoc d = index_document(step_file(data + "#6=IFCCARTESIANPOINTLIST2D((#1));\n#7=X(#2);\n"));
    EditState st(d, 0);
    ASSERT_TRUE(st.set_field(5, 1, "$").has_value());
    // This gives #4 a new holder before collection, so the candidate is kept, and with it the
    // point and directions it uses.
    ASSERT_TRUE(st.set_field(7, 0, "#4").has_value());
    st.gc_candidates.push_back(4);
    st.collect_garbage();
    EXPECT_EQ(st.stats.records_gc, 0u);
  }
  {
    // A record added during the call and dropped again is collected and never written.
    EditableDoc d = index_document(step_file(data));
    EditState st(d, 0);
    auto c = st.clone_record(4, {});
    ASSERT_TRUE(st.set_field(5, 1, fmt::format("#{}", *c)).has_value());
    // Pointing #5 back at #4 leaves the clone without a holder.
    ASSERT_TRUE(st.set_field(5, 1, "#4").has_value());
    st.gc_candidates.push_back(*c);
    st.collect_garbage();
    // Only the clone goes. The records it shared with #4 are still referenced by #4, so the
    // removal does not spread.
    EXPECT_EQ(st.stats.records_gc, 1u);
    EXPECT_EQ(st.emit(), step_file(data.substr(0, data.rfind("#5=")) + "#5=IFCLOCALPLACEMENT($,#4);\n"));
    // The counter tells how many records were minted, not how many survive, so collection does not
    // lower it.
    EXPECT_EQ(st.stats.records_minted, 1u);
    EXPECT_EQ(st.stats.records_out, 5u);
  }
}

TEST(GuidMint, SeededSequenceAndIdForm) {
  // A given seed yields a fixed sequence, and each call advances the state it is passed.
  std::uint64_t s = initial_guid_state(0);
  EXPECT_EQ(next_guid_candidate(s), "3Y8AWvUnrDhwvudcgXkMNq");
  EXPECT_EQ(next_guid_candidate(s), "06n5qOW0b5JxYBkAXoJ87i");
  EXPECT_EQ(next_guid_candidate(s), "0REObgKQX4cvFBdmnqVgBg");

  std::uint64_t wrap = initial_guid_state(~std::uint64_t{0});
  for (int i = 0; i < 200; ++i) {
    const std::string g = next_guid_candidate(wrap);
    ASSERT_EQ(g.size(), 22u);
    // 22 characters of 6 bits make 132 bits for a 128-bit value, so the first character carries
    // only two bits and stays within 0 to 3.
    ASSERT_TRUE(g[0] >= '0' && g[0] <= '3');
    // Decode back to 128 bits: version 4, variant 10.
    unsigned __int128 n = 0;
    for (char ch : g) n = (n << 6) | static_cast<unsigned>(std::string_view(GUID_ALPHABET).find(ch));
    const auto hi = static_cast<std::uint64_t>(n >> 64), lo = static_cast<std::uint64_t>(n);
    // The version is the nibble at bits 12 to 15 of the high half; the variant is the top two bits
    // of the low half, binary 10, which reads as 2.
    EXPECT_EQ((hi >> 12) & 0xF, 4u);
    EXPECT_EQ(lo >> 62, 2u);
  }
  // Without a seed, two states must differ, or separate edits would mint the same ids.
  std::uint64_t a = initial_guid_state(std::nullopt), b = initial_guid_state(std::nullopt);
  EXPECT_NE(a, b);
}

TEST(GuidMint, SkipsGlobalIdsInUse) {
  // The wall already carries the first id of the seed 0 sequence, so minting passes over it and
  // returns the second and third.
  EditableDoc d = index_document(step_file("#1=IFCWALL('3Y8AWvUnrDhwvudcgXkMNq',$,$,$);\n"));
  EditState st(d, 0);
  EXPECT_EQ(st.mint_global_id(), "06n5qOW0b5JxYBkAXoJ87i");
  EXPECT_EQ(st.mint_global_id(), "0REObgKQX4cvFBdmnqVgBg");
}

}  // namespace
}  // namespace brenlow::doc
