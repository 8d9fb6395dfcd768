// Model source: plain files (map, trailer test), ifczip archives under DecompressLimits, and the
// exact refusal texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "source.h"

using namespace brenlow;
namespace fs = std::filesystem;

namespace {

// The trailer proper is the first 16 bytes. The semicolon and newline count as bytes after it,
// which matters for the window arithmetic in the tail cases below.
const std::string kTrailerText = "END-ISO-10303-21;\n";

// Created on demand but not emptied, so files from earlier tests and earlier runs are still there.
// Tests therefore need file names of their own, and none may write missing.ifc, which must stay
// absent.
fs::path tmp_dir() {
  fs::path d = fs::path(BRENLOW_TEST_TMP) / "source_test";
  fs::create_directories(d);
  return d;
}

// The stream is a temporary that dies at the end of its statement, so the bytes are flushed and
// the file is closed before a caller gets the path. A file left from an earlier run is truncated.
std::string write_file(const std::string& name, const std::string& bytes) {
  fs::path p = tmp_dir() / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both. An unexpected
// success shows up as "<opened>" in the failure message.
std::string open_error(const std::string& path) {
  auto r = read_source(path);
  return r ? std::string("<opened>") : r.error().render();
}

// ---- A small ZIP writer for fixtures, with every field under the test's control. -----------

struct Member {
  // Not explicit, so that fixtures can be written as brace lists: {"m.ifc", "data", 12} is a
  // member labelled with method 12. The defaults give a sound deflated member, and each later
  // argument bends one header field without touching the data.
  Member(std::string n, std::string d, std::uint16_t m = 8, std::uint16_t f = 0,
         std::optional<std::uint32_t> declared = std::nullopt, bool bad_crc = false)
      : name(std::move(n)), data(std::move(d)), method(m), flags(f), declared_size(declared), corrupt_crc(bad_crc) {}
  std::string name;
  std::string data;
  std::uint16_t method;
  std::uint16_t flags;
  std::optional<std::uint32_t> declared_size;  // uncompressed size written in the directory
  bool corrupt_crc;
};

// ZIP stores its integers low byte first, whatever the host's order. Bits above the low 16 are
// dropped: 0x04034b50 through put32 comes out as 50 4b 03 04, the letters PK first.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

// Negative window bits make zlib write a bare deflate stream without its own header and checksum,
// which is the form a ZIP member holds. The buffer has deflateBound's worst-case size, so one call
// with Z_FINISH is enough; the string is then cut to the bytes really produced.
std::string deflate_raw(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Both counts can disagree with the members really written, so a test can declare thousands of
// members without building them.
struct ZipOptions {
  std::optional<std::uint16_t> declared_total = std::nullopt;  // overrides the end record's count
  std::optional<std::uint64_t> zip64_total = std::nullopt;     // adds a ZIP64 record and locator
};

// Writes the members one after another while gathering their directory entries in a second string,
// then appends that directory, the optional ZIP64 pair and the end record. Offsets are taken from
// the growing output, so each must be read before the bytes it points at are added.
std::string make_zip(const std::vector<Member>& members, const ZipOptions& opt = {}) {
  std::string out, dir;
  for (const Member& m : members) {
    // Computed over the uncompressed data, as ZIP requires. Flipping the lowest bit is enough to
    // make the check fail while the stream itself still inflates.
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()))) ^
        (m.corrupt_crc ? 1u : 0u);
    // Only method 8 is compressed. Under any other number the data goes in unchanged, so a member
    // labelled 12 is plain bytes with a label the reader must refuse.
    const std::string payload = m.method == 8 ? deflate_raw(m.data) : m.data;
    const std::uint32_t usize = m.declared_size.value_or(static_cast<std::uint32_t>(m.data.size()));
    // Taken before the local header is appended, because the directory entry has to point at that
    // header's signature.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    // The local header and the directory entry share this run of fields, so a false size, flag or
    // checksum is the same in both places and the two never contradict each other. The date 0x21
    // is 1 January 1980, the earliest one the format can express.
    auto header_fields = [&](std::string& s) {
      put16(s, 20);
      put16(s, m.flags);
      put16(s, m.method);
      put16(s, 0);
      put16(s, 0x21);
      put32(s, crc);
      put32(s, static_cast<std::uint32_t>(payload.size()));
      put32(s, usize);
      put16(s, static_cast<std::uint32_t>(m.name.size()));
      put16(s, 0);
    };
    put32(out, 0x04034b50);
    header_fields(out);
    out += m.name;
    out += payload;

    put32(dir, 0x02014b50);
    put16(dir, 20);
    header_fields(dir);
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk
    put16(dir, 0);  // internal attributes
    put32(dir, 0);  // external attributes
    put32(dir, offset);
    dir += m.name;
  }
  const std::uint32_t dir_offset = static_cast<std::uint32_t>(out.size());
  out += dir;
  if (opt.zip64_total) {
    // The locator below needs the record's own position, so it is saved before the record is
    // written.
    const std::uint64_t rec = out.size();
    put32(out, 0x06064b50);
    // The record's size leaves out its first 12 bytes, the signature and this field: 56 - 12 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, *opt.zip64_total);
    put64(out, *opt.zip64_total);
    put64(out, dir.size());
    put64(out, dir_offset);
    // The locator is 20 bytes long and must stand directly before the end record, since a reader
    // finds it by stepping back from there.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, rec);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Goes into both count fields of the end record. The value 0xFFFF is ZIP's sign that the real
  // count is in the ZIP64 record.
  const std::uint16_t total = opt.declared_total.value_or(static_cast<std::uint16_t>(members.size()));
  put16(out, total);
  put16(out, total);
  put32(out, static_cast<std::uint32_t>(dir.size()));
  put32(out, dir_offset);
  put16(out, 0);
  return out;
}

std::string zip_error(const std::string& archive, const DecompressLimits& limits = {}) {
  auto r = read_ifczip(archive, limits);
  return r ? std::string("<inflated>") : r.error().render();
}

// ---- Plain files ---------------------------------------------------------------------------

TEST(ReadSource, PlainFilesAndTheTrailerTest) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: accepted
  };
  const std::string model = "ISO-10303-21;\nHEADER;ENDSEC;\nDATA;\nENDSEC;\n" + kTrailerText;
  // Stops just before the byte count, so that each case can add the number it expects.
  const std::string refused = "IFC file is truncated or unterminated (no END-ISO-10303-21 trailer in the last ";
  const Case cases[] = {
      {"empty.ifc", "", ""},
      {"model.ifc", model, ""},
      {"ten.ifc", "0123456789", refused + "10 bytes)"},
      {"three.ifc", "PK\x03", refused + "3 bytes)"},
      {"emptyzip.ifc", std::string("PK\x05\x06", 4) + std::string(18, '\0'), refused + "22 bytes)"},
      // The trailer followed by 240 more bytes (";\n" and blanks) still lies inside the last 256.
      {"tail240.ifc", model + std::string(238, ' '), ""},
      // One byte more and it no longer does, whatever follows it.
      {"tail241.ifc", model + std::string(239, ' '), refused + "256 bytes)"},
      {"cut.ifc", model.substr(0, model.size() - 5), refused},
  };
  // The trailer token is 16 bytes and the window 256, so 240 bytes may follow it: ";\n" and 238
  // blanks. With 239 blanks its first letter falls outside.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_file(c.name, c.bytes);
    auto r = read_source(path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().render();
      EXPECT_EQ(r->bytes(), c.bytes);
      EXPECT_TRUE(r->is_mapped());
    } else {
      // ASSERT rather than EXPECT, because the next lines read the error, which exists only if the
      // read failed.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, IoError::Kind::InvalidData);
      // Compares just as many characters as the case spells out. That lets cut.ifc give the text
      // without its byte count.
      EXPECT_EQ(r.error().render().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(ReadSource, SystemErrorsAndPathChecks) {
  EXPECT_EQ(open_error((tmp_dir() / "missing.ifc").string()), "No such file or directory (os error 2)");
  EXPECT_EQ(open_error(tmp_dir().string()), "Is a directory (os error 21)");
  // The explicit length keeps the NUL and what follows it; built from the bare literal, the string
  // would end after "a".
  EXPECT_EQ(open_error(std::string("a\0b.ifc", 7)), "file name contained an unexpected NUL byte");
  EXPECT_EQ(read_source(std::string("a\0b", 3)).error().kind, IoError::Kind::InvalidInput);

  // Only a regular file is read, and opening anything else never waits: a FIFO without a
  // writer is refused at once (the alarm ends the test if the open blocks).
  const std::string fifo = (tmp_dir() / "fifo.ifc").string();
  ::unlink(fifo.c_str());
  // mkfifo fails if the name exists, hence the unlink before it, whose result is ignored because a
  // first run has nothing to remove.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::alarm(20);
  // EXPECT lets the test go on to alarm(0) even when the text differs. A pending alarm would
  // otherwise kill whatever test is running 20 seconds later.
  EXPECT_EQ(open_error(fifo), "not a regular file (a FIFO); only a regular file can be read as a model");
  ::alarm(0);
  EXPECT_EQ(open_error("/dev/null"),
            "not a regular file (a character device); only a regular file can be read as a model");

  const std::string missing = (tmp_dir() / "missing.ifc").string();
  auto opened = open_source(missing);
  ASSERT_FALSE(opened.has_value());
  // open_source puts the path in front of the system's text, while the error code and the path
  // stay available as separate fields.
  EXPECT_EQ(opened.error().message, "open " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(opened.error().os_code, ENOENT);
  EXPECT_EQ(opened.error().path, missing);

  auto ok = open_source(write_file("ok.ifc", "DATA;ENDSEC;" + kTrailerText));
  ASSERT_TRUE(ok.has_value());
  EXPECT_GE(ok->open_ms, 0.0);
}

// Goes through both move construction and move assignment. The bytes must still be readable from
// the last owner, and the value moved from must report itself empty.
TEST(ReadSource, MovedValueOwnsTheMapping) {
  const std::string bytes = "DATA;ENDSEC;" + kTrailerText;
  auto r = read_source(write_file("moved.ifc", bytes));
  ASSERT_TRUE(r.has_value());
  SourceBytes a = std::move(*r);
  SourceBytes b;
  b = std::move(a);
  EXPECT_EQ(b.bytes(), bytes);
  EXPECT_EQ(a.size(), 0u);
}

// ---- ifczip --------------------------------------------------------------------------------

TEST(ReadIfczip, ArchiveFileIsInflatedWithoutTrailerTest) {
  const std::string model = "ISO-10303-21;\nDATA;\n#1=IFCWALL('x');\nENDSEC;\n";  // no trailer
  const std::string path = write_file("one.ifczip", make_zip({{"model.ifc", model}}));
  auto r = read_source(path);
  ASSERT_TRUE(r.has_value()) << r.error().render();
  // The bytes come out of the inflater, so there is no file mapping behind them, unlike the plain
  // files above.
  EXPECT_FALSE(r->is_mapped());
  EXPECT_EQ(r->bytes(), model);

  // A stored member reads the same way.
  auto stored = read_ifczip(make_zip({{"model.ifc", model, 0}}), {});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, model);
}

// The data of the members differs within a case, so the text returned tells which member was
// picked. "f.stp/" is as large as "c.STP" and comes first, so it would win the tie if a directory
// name counted as a model.
TEST(ReadIfczip, ChoosesTheLargestModelMember) {
  struct Case {
    std::vector<Member> members;
    std::string chosen;  // the chosen member's data
  };
  const Case cases[] = {
      {{{"d.ifcxml", "xml"}, {"A.IFC", "upper"}}, "upper"},
      {{{"e.ifc.bak", "bak"}, {"b.Step", "step"}}, "step"},
      {{{"f.stp/", "dir"}, {"c.STP", "stp"}}, "stp"},
      {{{"one.ifc", "same"}, {"two.ifc", "SAME"}}, "same"},            // equal size: the earlier
      {{{"one.ifc", "small"}, {"two.ifc", "larger one"}}, "larger one"},  // strictly larger wins
      {{{"", "nameless"}, {"x.ifc", "x"}}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    auto r = read_ifczip(make_zip(c.members), {});
    ASSERT_TRUE(r.has_value()) << r.error().render();
    EXPECT_EQ(*r, c.chosen);
  }
}

TEST(ReadIfczip, Refusals) {
  const std::string no_model = ".ifczip: archive contains no .ifc / .step / .stp member";
  std::string only_eocd = make_zip({});
  // The 30 filler bytes leave room for a 20-byte locator before the end record. The reader can
  // then look for one, find none, and fall back on the declared 65535.
  std::string ffff_without_locator = std::string(30, 'x') + make_zip({}, ZipOptions{0xFFFF});

  struct Case {
    std::string what;
    std::string archive;
    std::string error;
  };
  const Case cases[] = {
      {"empty archive", only_eocd, no_model},
      {"no model member", make_zip({{"readme.txt", "hi"}, {"model.ifcxml", "<x/>"}}), no_model},
      {"65535 declared without ZIP64 locator", ffff_without_locator,
       ".ifczip: archive declares 65535 members, over the limit of 4096 (DecompressLimits::max_members). "
       "Refusing to walk the central directory."},
      {"ZIP64 record declares 5000", make_zip({{"m.ifc", "x"}}, ZipOptions{0xFFFF, 5000}),
       ".ifczip: archive declares 5000 members, over the limit of 4096 (DecompressLimits::max_members). "
       "Refusing to walk the central directory."},
      {"unsupported method", make_zip({{"a.txt", "x", 0}, {"m.ifc", "data", 12}}),
       ".ifczip entry 1: unsupported compression method 12"},
      {"encrypted", make_zip({{"m.ifc", "data", 0, 1}}), ".ifczip entry 0: encrypted members are not supported"},
      {"name of 1025 bytes", make_zip({{std::string(1025, 'n'), "x"}, {"m.ifc", "x"}}),
       ".ifczip: entry 0 carries a 1025-byte member name, over the limit of 1024 (DecompressLimits::max_name_len)."},
      {"not a zip", std::string("PK\x03\x04", 4) + std::string(100, 'g'),
       ".ifczip: invalid ZIP archive: no end-of-central-directory record"},
  };
  // Entry numbers in the messages count from 0 over all members, models or not: the unsupported
  // member stands second and is entry 1. The overlong name is refused although it is no model and
  // a good m.ifc follows it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zip_error(c.archive), c.error);
  }

  // A name of exactly 1024 bytes passes.
  const std::string name1024 = std::string(1020, 'n') + ".ifc";
  EXPECT_EQ(zip_error(make_zip({{name1024, "model"}})), "<inflated>");
  // Fewer than 20 bytes before a 0xFFFF end record: the declared-count test is skipped, and the
  // ZIP reader reports the damage instead.
  EXPECT_EQ(zip_error(make_zip({}, ZipOptions{0xFFFF})),
            ".ifczip: invalid ZIP archive: central-directory entry 0 is damaged");
}

TEST(ReadIfczip, SizeLimits) {
  DecompressLimits small;
  small.max_decompressed_bytes = 300000;

  // Declared over the limit: refused before inflating.
  EXPECT_EQ(zip_error(make_zip({{"big.ifc", "x", 8, 0, 300001}}), small),
            ".ifczip: member big.ifc declares 300001 decompressed bytes, over the limit of 300000 "
            "(DecompressLimits::max_decompressed_bytes). Refusing to inflate it.");

  // Declares 1 KiB but inflates further: cut at the first 256 KiB read that crosses the limit.
  EXPECT_EQ(zip_error(make_zip({{"liar.ifc", std::string(1 << 20, ' '), 8, 0, 1024}}), small),
            ".ifczip: member liar.ifc inflates past the decompressed-size limit of 300000 bytes "
            "(DecompressLimits::max_decompressed_bytes) — 524288 bytes produced before the stream was "
            "cut. Refusing to buffer it; raise the limit deliberately if this archive is genuine.");
  // Exactly at the limit is fine.
  small.max_decompressed_bytes = 262144;
  // One full 256 KiB read lands on the limit without crossing it. In the case before, the first
  // read gave 262144 bytes, under 300000, and the second brought it to 524288.
  EXPECT_EQ(zip_error(make_zip({{"exact.ifc", std::string(262144, ' ')}}), small), "<inflated>");
}

TEST(ReadIfczip, ExpansionRatio) {
  // Just under 8 MiB of blanks deflates ~1000x, but the ratio is only tested from 8 MiB on.
  const std::string under(8 * 1024 * 1024 - 1, ' ');
  EXPECT_EQ(zip_error(make_zip({{"under.ifc", under}})), "<inflated>");

  // Exactly 8 MiB produced is tested, and refused as a bomb.
  const std::string bomb(8 * 1024 * 1024, ' ');
  const std::string archive = make_zip({{"bomb.ifc", bomb}});
  // Compressing the same data again with the same settings gives the size of the member's payload,
  // so the expected message does not depend on how well the installed zlib packs.
  const std::size_t compressed = deflate_raw(bomb).size();
  const std::string err = zip_error(archive);
  const std::string head = ".ifczip: member bomb.ifc inflates past the expansion-ratio limit of 200x "
                           "(DecompressLimits::max_expansion_ratio) — " +
                           std::to_string(compressed) + " compressed bytes had already produced 8388608 bytes (";
  // The message is checked in two pieces around the computed ratio, which is left unchecked.
  ASSERT_EQ(err.substr(0, head.size()), head) << err;
  EXPECT_NE(err.find("x). Real IFC deflates ~2-6x, so this reads as a zip bomb; raise the limit deliberately "
                     "if this archive is genuine."),
            std::string::npos);

  // A limit raised deliberately lets it through.
  DecompressLimits generous;
  // Raises the ratio alone; the same archive then passes, which shows that no other limit was
  // refusing it.
  generous.max_expansion_ratio = 1e9;
  EXPECT_EQ(zip_error(archive, generous), "<inflated>");
}

TEST(ReadIfczip, CorruptMemberDataIsTheReadersError) {
  std::string err = zip_error(make_zip({{"m.ifc", "some model text", 8, 0, std::nullopt, true}}));
  // The messages of the limit checks begin with ".ifczip"; its absence shows that the error came
  // through from the ZIP reader unchanged.
  EXPECT_EQ(err.find(".ifczip"), std::string::npos) << err;
  EXPECT_NE(err.find("CRC-32"), std::string::npos) << err;

  // Cut the deflate stream short: the archive keeps its directory but loses member bytes.
  std::string archive = make_zip({{"m.ifc", std::string(100000, 'a') + std::string(100000, 'b')}});
  std::string damaged = archive;
  // The local header takes 30 bytes and the name "m.ifc" 5, so the payload starts at 35 and these
  // 20 bytes lie inside the deflate stream. Overwriting keeps the archive's length, so the
  // directory offsets still hold.
  for (std::size_t i = 40; i < 60; ++i) damaged[i] = '\xFF';
  err = zip_error(damaged);
  EXPECT_EQ(err.find(".ifczip"), std::string::npos) << err;
  EXPECT_NE(err, "<inflated>");
}

}  // namespace
