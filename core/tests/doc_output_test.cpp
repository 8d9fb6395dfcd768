// Output files: the one-member .ifczip archive and its member name, and the temporary-sibling
// write that never leaves a partial file or follows a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "doc/emit.h"
#include "platform/zip.h"
#include "platform/zip_writer.h"

namespace brenlow::doc {
namespace {

namespace fs = std::filesystem;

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
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

fs::path scratch(const char* name) {
  fs::path dir = fs::path(BRENLOW_TEST_TMP) / "doc_output" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ZipWriter, OneDeterministicMemberWithFixedFields) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "#" + std::to_string(i) + "=IFCCARTESIANPOINT((0.0,1.0,2.0));\n";
  auto a = zip::write_single_member("model.ifc", data);
  auto b = zip::write_single_member("model.ifc", data);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_LT(a->size(), data.size() / 4);
  EXPECT_EQ(read_member(*a), data);

  auto a_zip = zip::Archive::open(*a);
  ASSERT_TRUE(a_zip.has_value());
  EXPECT_EQ(a_zip->entry(0).method, 8);
  const auto* b0 = reinterpret_cast<const unsigned char*>(a->data());
  EXPECT_EQ(zip::le16(b0 + 10), 0x0000);  // DOS time
  EXPECT_EQ(zip::le16(b0 + 12), 0x0021);  // DOS date 1980-01-01
  const std::size_t cd = a->find(std::string("PK\x01\x02", 4));
  ASSERT_NE(cd, std::string::npos);
  const auto* c = b0 + cd;
  EXPECT_EQ(zip::le16(c + 4), (3 << 8) | 20);  // made on Unix, version 2.0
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
  EXPECT_EQ(zip::le16(reinterpret_cast<const unsigned char*>(u->data()) + 6), 1 << 11);
}

TEST(OutputPaths, ArchiveChoiceAndMemberName) {
  struct Case {
    const char* path;
    bool zip;
    const char* member;
  };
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

TEST(WriteEditedOutput, ReplacesThroughATemporarySibling) {
  const fs::path dir = scratch("replace");
  const fs::path out = dir / "m.ifc";
  {
    std::ofstream(out) << "old";
  }
  ASSERT_TRUE(write_edited_output(out.string(), TextOutput("new bytes")).has_value());
  EXPECT_EQ(slurp(out), "new bytes");

  // A symbolic link at the final name is replaced, its target left alone.
  const fs::path target = dir / "target.ifc";
  {
    std::ofstream(target) << "precious";
  }
  const fs::path link = dir / "link.ifc";
  fs::create_symlink(target, link);
  ASSERT_TRUE(write_edited_output(link.string(), TextOutput("edited")).has_value());
  EXPECT_EQ(slurp(target), "precious");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(slurp(link), "edited");

  // An archive path gets the archive.
  const fs::path z = dir / "m.ifczip";
  ASSERT_TRUE(write_edited_output(z.string(), TextOutput("DATA;")).has_value());
  std::string member;
  EXPECT_EQ(read_member(slurp(z), &member), "DATA;");
  EXPECT_EQ(member, "m.ifc");

  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, 4u);
}

TEST(WriteEditedOutput, FailureLeavesNothingBehind) {
  const fs::path dir = scratch("fail");
  auto missing = write_edited_output((dir / "no" / "such" / "x.ifc").string(), TextOutput("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, OutputError::Kind::Write);
  EXPECT_NE(missing.error().detail.find("No such file or directory"), std::string::npos);

  // Renaming a file over a directory fails after the data was written: the temporary goes.
  fs::create_directories(dir / "taken.ifc");
  auto over_dir = write_edited_output((dir / "taken.ifc").string(), TextOutput("x"));
  ASSERT_FALSE(over_dir.has_value());
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace brenlow::doc
