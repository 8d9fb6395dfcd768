// Output files: the one-member .ifczip archive and its member name, and the temporary-sibling
// write that never leaves a partial file or follows a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "doc/emit.h"
#include "doc_test_util.h"
#include "platform/zip.h"
#include "platform/zip_writer.h"
#include "scratch_files.h"

namespace brenlow::doc {
namespace {

using test::slurp;

namespace fs = std::filesystem;
using testing::step_file;

// Reads back the single member of an archive held in memory, and its name if asked. A failed step
// is recorded as a test failure and gives an empty string or the bytes read so far, so the
// caller's own comparison still runs.
std::string read_member(const std::string& archive, std::string* name = nullptr) {
  auto a = zip::Archive::open(archive);
  EXPECT_TRUE(a.has_value());
  if (!a) return {};
  EXPECT_EQ(a->size(), 1u);
  if (name) *name = a->entry(0).name;
  auto m = a->open_member(0);
  EXPECT_TRUE(m.has_value());
  if (!m) return {};
  std::string out;
  char buf[4096];
  while (true) {
    auto n = m->read(buf, sizeof buf);
    EXPECT_TRUE(n.has_value());
    // A read of 0 bytes marks the end of the member. The check for an error comes first, because a
    // failed read has no count to look at.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Gives each test its own directory by name. Two tests below count the directory entries, so they
// depend on it starting out empty.
fs::path scratch(const char* name) { return test::scratch_dir("doc_output", name); }

// An output made of the given pieces.
class PieceList final : public Output {
 public:
  // These are views: the strings behind them must outlive this object and must not be modified
  // while it is in use.
  std::vector<std::string_view> pieces;
  void for_each_piece(PieceSink sink) const override {
    for (std::string_view p : pieces) sink(p);
  }
};

TEST(Output, WriteIntoCopiesEveryPieceInPlace) {
  std::string big(9u << 20, 'x');
  // Stamps a letter every 4093 bytes so that a chunk copied to the wrong place shows up. The
  // remainder moves on by 11 each time: offset 0 gets 'a', 4093 gets 'l', 8186 gets 'w'.
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  PieceList out;
  // Mixes pieces of 9 MiB and 5 MiB with tiny ones and an empty one; the 5 MiB view starts at the
  // odd offset 17 of the same buffer. The loop below adds 3000 more short pieces, so both large
  // copies and many small ones are covered.
  out.pieces = {"head;", big, "", "#1=A();\n", std::string_view(big).substr(17, 5u << 20), "tail"};
  for (int i = 0; i < 3000; ++i) out.pieces.push_back(i % 2 ? "#2=B(#1);\n" : "x");
  std::string expected;
  for (std::string_view p : out.pieces) expected.append(p);
  // One guard byte on each side of the target shows a write outside the range. write_into gets a
  // bare pointer, so the caller must provide room for size() bytes.
  std::string buf(expected.size() + 2, '?');
  out.write_into(buf.data() + 1);
  EXPECT_EQ(buf.front(), '?');
  EXPECT_EQ(buf.back(), '?');
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 14 MiB.
  EXPECT_TRUE(buf.substr(1, expected.size()) == expected);
  EXPECT_EQ(out.size(), expected.size());
}

TEST(EmitSourceRecords, ATouchedListGivesWhatAskingEveryRecordGives) {
  // The comment after #2 and the CRLF after #3 put text between records, which both ways of
  // writing have to treat alike.
  const std::string src = step_file("#1=A();\n#2=B(#1); /* c */\n#3=C();\r\n#4=D();\n#5=E();\n#6=F();\n");
  const EditableDoc d = index_document(src);
  const EditableDoc empty = index_document(step_file(""));
  struct Case {
    const EditableDoc* doc;
    std::vector<std::pair<StepId, char>> choices;  // 's' skip, 'r' replace, 'k' keep; others kept
  };
  // The cases cover no choices, the first and last record, neighbours, a whole file skipped or
  // replaced, and a document without records. {2, 'k'} lists a record as touched that is then
  // kept, so being listed must not by itself change the output.
  const Case cases[] = {
      {&d, {}},
      {&d, {{1, 's'}}},
      {&d, {{6, 's'}}},
      {&d, {{1, 'r'}, {2, 's'}, {3, 'r'}}},
      {&d, {{2, 'k'}, {5, 'r'}}},
      {&d, {{1, 's'}, {2, 's'}, {3, 's'}, {4, 's'}, {5, 's'}, {6, 's'}}},
      {&d, {{1, 'r'}, {2, 'r'}, {3, 'r'}, {4, 'r'}, {5, 'r'}, {6, 'r'}}},
      {&d, {{3, 's'}, {6, 'r'}}},
      {&empty, {}},
  };
  for (const Case& c : cases) {
    const EditableDoc& doc = *c.doc;
    auto choose = [&](StepId id) {
      for (const auto& [cid, kind] : c.choices) {
        if (cid != id) continue;
        if (kind == 's') return RecordChoice::skip();
        if (kind == 'r') return RecordChoice::replace("#0=NEW();\n");
      }
      return RecordChoice::keep();
    };
    std::vector<std::size_t> touched;
    // The list holds record positions, not ids, so each id is translated first. index_of is
    // dereferenced without a check because the ids in the cases exist in the document.
    for (const auto& entry : c.choices) touched.push_back(*doc.index_of(entry.first));
    // Positions are handed over in ascending order, whatever order a case names its ids in.
    std::sort(touched.begin(), touched.end());
    std::string all, sparse;
    std::size_t all_pieces = 0, sparse_pieces = 0;
    const std::uint64_t n_all = emit_source_records(doc, choose, [&](std::string_view p) { all += p; ++all_pieces; });
    const std::uint64_t n_sparse = emit_source_records_touched(doc, touched, choose, [&](std::string_view p) {
      sparse += p;
      ++sparse_pieces;
    });
    EXPECT_EQ(sparse, all) << c.choices.size();
    EXPECT_EQ(n_sparse, n_all);
    // Equal text is not enough: the number of pieces must match too, so unchanged stretches have
    // to be split or joined in the same way by both functions.
    EXPECT_EQ(sparse_pieces, all_pieces);
  }
}

TEST(ZipWriter, OneDeterministicMemberWithFixedFields) {
  std::string data;
  for (int i = 0; i < 5000; ++i) {
    data += '#';
    data += std::to_string(i);
    data += "=IFCCARTESIANPOINT((0.0,1.0,2.0));\n";
  }
  // Packing the same data twice must give the same bytes, which rules out a clock time or any
  // other changing value in the headers.
  auto a = zip::write_single_member("model.ifc", data);
  auto b = zip::write_single_member("model.ifc", data);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_LT(a->size(), data.size() / 4);
  EXPECT_EQ(read_member(*a), data);

  auto a_zip = zip::Archive::open(*a);
  ASSERT_TRUE(a_zip.has_value());
  // Method 8 is deflate; the size check above confirms that the repetitive text really shrinks.
  EXPECT_EQ(a_zip->entry(0).method, 8);
  // Header fields are read as unsigned bytes. Offsets 10 and 12 of the local file header hold time
  // and date; 0x0021 is year 0 since 1980, month 1 (1 << 5) and day 1.
  const auto* b0 = reinterpret_cast<const unsigned char*>(a->data());
  EXPECT_EQ(zip::le16(b0 + 10), 0x0000);  // DOS time
  EXPECT_EQ(zip::le16(b0 + 12), 0x0021);  // DOS date 1980-01-01
  // The length 4 is given explicitly for the signature of a central directory entry. The offsets
  // used below count from that signature.
  const std::size_t cd = a->find(std::string("PK\x01\x02", 4));
  ASSERT_NE(cd, std::string::npos);
  const auto* c = b0 + cd;
  EXPECT_EQ(zip::le16(c + 4), (3 << 8) | 20);  // made on Unix, version 2.0
  // The upper 16 bits hold the Unix mode: 0x81A4 is octal 100644.
  EXPECT_EQ(zip::le32(c + 38), 0x81A40000u);   // regular file, 0644
}

TEST(ZipWriter, Zip64AndUnicodeNamesReadBack) {
  auto z = zip::write_single_member("model.ifc", "DATA;", {6, true});
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(read_member(*z), "DATA;");

  auto u = zip::write_single_member("pl\xC3\xA4n.ifc", "x");
  ASSERT_TRUE(u.has_value());
  std::string name;
  EXPECT_EQ(read_member(*u, &name), "x");
  EXPECT_EQ(name, "pl\xC3\xA4n.ifc");
  // Offset 6 of the local header holds the flags. Bit 11 declares the name to be UTF-8; without it
  // a reader may decode the name in an older code page.
  EXPECT_EQ(zip::le16(reinterpret_cast<const unsigned char*>(u->data()) + 6), 1 << 11);
}

TEST(OutputPaths, ArchiveChoiceAndMemberName) {
  struct Case {
    const char* path;
    bool zip;
    const char* member;
  };
  // Only the last extension counts, in any case, so x.ifczip.bak is no archive. The member name
  // drops the directory and swaps that extension for .ifc. A name that is just .ifczip has no
  // extension to swap and gets .ifc appended. Where no usable name is left, as with '..' or bytes
  // that are not valid UTF-8, model.ifc is used.
  const Case cases[] = {
      {"out.ifczip", true, "out.ifc"},
      {"dir/out.IFCZIP", true, "out.ifc"},
      {"a.b.ifczip", true, "a.b.ifc"},
      {"x.ifczip.bak", false, "x.ifczip.ifc"},
      {"a.zip", false, "a.ifc"},
      {"ifczip", false, "ifczip.ifc"},
      {".ifczip", true, ".ifczip.ifc"},
      {"dir/..", false, "model.ifc"},
      {"d/\xFF\xFE.ifczip", true, "model.ifc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wants_ifczip(c.path), c.zip) << c.path;
    EXPECT_EQ(ifczip_member_name(c.path), c.member) << c.path;
  }
}

// Writes and publishes, as the editing functions do.
bool store(const fs::path& path, const Output& output) {
  // Publishing needs the value returned by the write, so it runs only if the write succeeded.
  auto w = write_edited_output(path.string(), output);
  return w.has_value() && publish_edited_output(*w).has_value();
}

TEST(WriteEditedOutput, ReplacesThroughATemporarySibling) {
  const fs::path dir = scratch("replace");
  const fs::path out = dir / "m.ifc";
  {
    std::ofstream(out) << "old";
  }
  ASSERT_TRUE(store(out, TextOutput("new bytes")));
  EXPECT_EQ(slurp(out), "new bytes");

  // A symbolic link at the final name is refused: neither followed nor replaced.
  const fs::path target = dir / "target.ifc";
  {
    std::ofstream(target) << "precious";
  }
  const fs::path link = dir / "link.ifc";
  fs::create_symlink(target, link);
  // The refusal comes from the write step already, before anything could be published.
  auto linked = write_edited_output(link.string(), TextOutput("edited"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind, OutputError::Kind::Write);
  EXPECT_EQ(slurp(target), "precious");
  EXPECT_TRUE(fs::is_symlink(link));

  // An archive path gets the archive.
  const fs::path z = dir / "m.ifczip";
  ASSERT_TRUE(store(z, TextOutput("DATA;")));
  std::string member;
  EXPECT_EQ(read_member(slurp(z), &member), "DATA;");
  EXPECT_EQ(member, "m.ifc");

  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
  // m.ifc, target.ifc, link.ifc and m.ifczip: the link counts as an entry of its own, and no
  // temporary file may be left among them.
  EXPECT_EQ(files, 4u);
}

TEST(WriteEditedOutput, FailureLeavesNothingBehind) {
  const fs::path dir = scratch("fail");
  // Missing parent directories are not created. The detail carries the system's error text, so a
  // user can see why the write failed.
  auto missing = write_edited_output((dir / "no" / "such" / "x.ifc").string(), TextOutput("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, OutputError::Kind::Write);
  EXPECT_NE(missing.error().detail.find("No such file or directory"), std::string::npos);

  // Renaming a file over a directory fails after the data was written: the temporary goes.
  fs::create_directories(dir / "taken.ifc");
  // The name is taken by a directory, and write_edited_output itself reports this without a
  // publish call.
  auto over_dir = write_edited_output((dir / "taken.ifc").string(), TextOutput("x"));
  ASSERT_FALSE(over_dir.has_value());
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  // The one entry is the directory taken.ifc. A leftover temporary file, or a directory created
  // for the first path, would raise the count.
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace brenlow::doc
