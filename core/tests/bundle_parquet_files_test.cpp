// Temporary Parquet outputs, the all-or-nothing publish of files that belong together, and the
// library's statuses that are running out of memory.
#include <arrow/util/compression.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bundle/parquet_files.h"
#include "bundle/writer_memory.h"
#include "scratch_files.h"

namespace brenlow::bundle {
namespace {

using test::slurp;
using test::spit;

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) { return test::scratch_dir("bundle_parquet_files_test", name); }

std::vector<std::string> names_in(const fs::path& d) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TempOutput temp_with(const fs::path& final, const std::string& bytes) {
  auto t = TempOutput::create(final.string());
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().display());
  EXPECT_TRUE(t->stream()->Write(bytes.data(), static_cast<int64_t>(bytes.size())).ok());
  return std::move(*t);
}

TEST(ParquetFiles, UnitScaleTextIsShortestPositional) {
  EXPECT_EQ(unit_scale_text(std::nullopt), "1");
  EXPECT_EQ(unit_scale_text(1.0), "1");
  EXPECT_EQ(unit_scale_text(0.001), "0.001");
  EXPECT_EQ(unit_scale_text(0.3048), "0.3048");
  EXPECT_EQ(unit_scale_text(1e-7), "0.0000001");
}

TEST(ParquetFiles, TemporaryIsExclusiveRandomAndRemovedWhenDropped) {
  const fs::path d = scratch("temp");
  const fs::path final = d / "instances.parquet";
  std::string first, second;
  {
    TempOutput a = temp_with(final, "a");
    TempOutput b = temp_with(final, "b");  // a second writer of the same file gets its own name
    first = a.temp_path();
    second = b.temp_path();
    const std::string prefix = final.string() + ".tmp." + std::to_string(::getpid()) + ".";
    EXPECT_EQ(first.rfind(prefix, 0), 0u) << first;
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::exists(first));
  }
  EXPECT_TRUE(names_in(d).empty());
}

TEST(ParquetFiles, NulInTheFinalNameIsRefusedBeforeAnyFileExists) {
  const fs::path d = scratch("nul");
  auto t = TempOutput::create((d / "x").string() + std::string(1, '\0') + "y");
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().display().find("NUL"), std::string::npos);
  EXPECT_TRUE(names_in(d).empty());
}

TEST(ParquetFiles, PublishReplacesEveryFileAndLeavesNothingElse) {
  const fs::path d = scratch("publish");
  spit(d / "a", "old a");
  TempOutput a = temp_with(d / "a", "new a");
  TempOutput b = temp_with(d / "b", "new b");
  TempOutput* both[] = {&a, &b};
  ASSERT_TRUE(publish_together(both).has_value());
  EXPECT_EQ(slurp(d / "a"), "new a");
  EXPECT_EQ(slurp(d / "b"), "new b");
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"a", "b"}));
}

// The second rename fails (its final name is a directory): the first final name gets its old file
// back, a name that had no file loses the new one, and no temporary or kept copy remains.
TEST(ParquetFiles, FailedPublishLeavesEveryFinalNameAsItWas) {
  for (bool first_existed : {true, false}) {
    const fs::path d = scratch(first_existed ? "fail_old" : "fail_new");
    if (first_existed) spit(d / "a", "old a");
    fs::create_directories(d / "b" / "inside");
    TempOutput a = temp_with(d / "a", "new a");
    TempOutput b = temp_with(d / "b", "new b");
    TempOutput* both[] = {&a, &b};
    auto r = publish_together(both);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display().rfind("Parquet error: publish " + (d / "b").string() + ": ", 0), 0u)
        << r.error().display();
    if (first_existed) {
      EXPECT_EQ(slurp(d / "a"), "old a");
      EXPECT_EQ(names_in(d), (std::vector<std::string>{"a", "b"}));
    } else {
      EXPECT_EQ(names_in(d), (std::vector<std::string>{"b"}));
    }
    EXPECT_TRUE(fs::is_directory(d / "b" / "inside"));
  }
}

bool out_of_memory(const arrow::Status& status) {
  try {
    throw_if_out_of_memory(status);
  } catch (const std::bad_alloc&) {
    return true;
  }
  return false;
}

// Caps the address space (RLIMIT_AS) at what the process holds now: no new mapping can be made.
void cap_address_space() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  unsigned long kib = 0;
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmSize: %lu kB", &kib) == 1) break;
  }
  if (f) std::fclose(f);
  rlimit limit{};
  ::getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = kib * 1024;
  ::setrlimit(RLIMIT_AS, &limit);
}

// A page as large as the writer's, and room for it compressed: the compressor's tables for a page
// so large are too large to come from memory the process already holds.
struct Page {
  std::unique_ptr<arrow::util::Codec> codec = arrow::util::Codec::Create(arrow::Compression::ZSTD, 1).ValueOrDie();
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(1 << 20);
  std::vector<std::uint8_t> out;
  Page() {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    out.resize(static_cast<std::size_t>(codec->MaxCompressedLen(static_cast<std::int64_t>(bytes.size()), bytes.data())));
  }
};

// The library's own want of memory is running out of memory; its other errors (the compressor's
// among them) and the system's refusals stay errors.
TEST(ParquetFiles, OnlyAWantOfMemoryIsOutOfMemory) {
  Page page;
  const auto not_a_frame = page.codec->Decompress(1 << 10, page.bytes.data(), 1 << 20, page.out.data());
  const auto missing = arrow::io::FileOutputStream::Open((scratch("oom") / "no" / "such").string());
  const struct {
    const char* what;
    arrow::Status status;
    bool out_of_memory;
  } cases[] = {
      {"the library's own", arrow::Status::OutOfMemory("pool"), true},
      {"bytes that are no frame", not_a_frame.status(), false},
      {"a folder that is missing", missing.status(), false},
      // A footer or page header that could not be decoded: the library's text is made in a string
      // stream, which drops what it finds no memory for. Whole texts are damaged files; texts cut
      // short of their form are memory that ran out as they were made.
      {"a damaged footer", arrow::Status::IOError("Couldn't deserialize thrift: No more data to read.\n"), false},
      {"a damaged page header",
       arrow::Status::IOError("Couldn't deserialize thrift: TProtocolException: Invalid data\n"
                              "Deserializing page header failed.\n"),
       false},
      {"the decoder out of memory", arrow::Status::IOError("Couldn't deserialize thrift: std::bad_alloc\n"), true},
      {"cut in the opening words", arrow::Status::IOError("Couldn't deseri"), true},
      {"cut in the reason", arrow::Status::IOError("Couldn't deserialize thrift: No more da"), true},
      {"a page header's cut in the opening words",
       arrow::Status::IOError("Couldn't deseriDeserializing page header failed.\n"), true},
      {"a page header's cut in the reason",
       arrow::Status::IOError("Couldn't deserialize thrift: TProtoDeserializing page header failed.\n"), true},
      {"a page header's cut in its last sentence",
       arrow::Status::IOError("Couldn't deserialize thrift: TProtocolException: Invalid data\nDeserial"), true},
      {"another text that begins alike", arrow::Status::IOError("Could not open the file"), false},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.status.ok()) << c.what;
    EXPECT_EQ(out_of_memory(c.status), c.out_of_memory) << c.what << ": " << c.status.ToString();
  }
}

// The compressor reports its own allocation that failed as an I/O error: that is running out of
// memory too.
TEST(ParquetFiles, TheCompressorRunningOutOfMemoryIsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own mappings need address space beyond any cap";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Page page;
  EXPECT_EXIT(
      {
        cap_address_space();
        const auto r = page.codec->Compress(static_cast<std::int64_t>(page.bytes.size()), page.bytes.data(),
                                            static_cast<std::int64_t>(page.out.size()), page.out.data());
        if (r.ok()) std::_Exit(2);
        std::fprintf(stderr, "%s\n", r.status().ToString().c_str());
        std::_Exit(out_of_memory(r.status()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WriterMemory, OneWriterAtATimeTakesALargeBlock) {
  using Clock = std::chrono::steady_clock;
  constexpr int64_t kSmall = int64_t{1} << 20;
  // How the first writer comes to hold a large block and lets it go: allocated and freed, or
  // grown from a small one and shrunk back.
  for (const bool by_reallocation : {false, true}) {
    SCOPED_TRACE(by_reallocation ? "reallocated" : "allocated");
    WriterMemory first(arrow::system_memory_pool()), second(arrow::system_memory_pool());
    uint8_t* held = nullptr;
    if (by_reallocation) {
      ASSERT_TRUE(first.Allocate(kSmall, &held).ok());
      ASSERT_TRUE(first.Reallocate(kSmall, WriterMemory::kLargeBlock, &held).ok());
    } else {
      ASSERT_TRUE(first.Allocate(WriterMemory::kLargeBlock, &held).ok());
    }
    Clock::time_point asked, got, let_go;
    uint8_t* other = nullptr;
    std::thread t([&] {
      asked = Clock::now();
      EXPECT_TRUE(second.Allocate(WriterMemory::kLargeBlock, &other).ok());
      got = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    let_go = Clock::now();
    if (by_reallocation) {
      ASSERT_TRUE(first.Reallocate(WriterMemory::kLargeBlock, kSmall, &held).ok());
      first.Free(held, kSmall);
    } else {
      first.Free(held, WriterMemory::kLargeBlock);
    }
    t.join();
    // The second writer had its block once the first let its own go, or after the longest wait.
    EXPECT_TRUE(got >= let_go || got - asked >= WriterMemory::kLargeBlockWait);
    second.Free(other, WriterMemory::kLargeBlock);
  }
  // A block never let go holds the others up for the longest wait only.
  WriterMemory first(arrow::system_memory_pool()), second(arrow::system_memory_pool());
  uint8_t *a = nullptr, *b = nullptr;
  ASSERT_TRUE(first.Allocate(WriterMemory::kLargeBlock, &a).ok());
  const Clock::time_point asked = Clock::now();
  ASSERT_TRUE(second.Allocate(WriterMemory::kLargeBlock, &b).ok());
  EXPECT_GE(Clock::now() - asked, WriterMemory::kLargeBlockWait);
  second.Free(b, WriterMemory::kLargeBlock);
  first.Free(a, WriterMemory::kLargeBlock);
}

#ifdef BRENLOW_FAULT_INJECTION
TEST(ParquetFiles, InjectedRenameFaultRestoresEarlierFiles) {
  // The old files kept by an exchange of names; by hard links where the file system exchanges no
  // names; by copies where it refuses links as well.
  for (const auto& [no_exchange, no_links] : {std::pair{"0", "0"}, {"1", "0"}, {"1", "1"}}) {
    const fs::path d = scratch(std::string("inject") + no_exchange + no_links);
    spit(d / "a", "old a");
    spit(d / "b", "old b");
    fs::permissions(d / "a", fs::perms::owner_read | fs::perms::owner_write);
    TempOutput a = temp_with(d / "a", "new a");
    TempOutput b = temp_with(d / "b", "new b");
    TempOutput* both[] = {&a, &b};
    ::setenv("BRENLOW_INJECT_NO_EXCHANGE", no_exchange, 1);
    ::setenv("BRENLOW_INJECT_NO_LINKS", no_links, 1);
    ::setenv("BRENLOW_INJECT_PUBLISH_FAULT", "2", 1);
    auto r = publish_together(both);
    ::unsetenv("BRENLOW_INJECT_PUBLISH_FAULT");
    ::unsetenv("BRENLOW_INJECT_NO_LINKS");
    ::unsetenv("BRENLOW_INJECT_NO_EXCHANGE");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(slurp(d / "a"), "old a");
    EXPECT_EQ(slurp(d / "b"), "old b");
    EXPECT_EQ(fs::status(d / "a").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"a", "b"}));
  }
}
#endif

}  // namespace
}  // namespace brenlow::bundle
