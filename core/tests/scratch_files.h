#pragma once
// Files for the tests that write to disk: a fresh scratch folder per case under the build's test
// folder, and whole-file reads and writes.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace brenlow::test {

// An empty folder <test tmp>/<suite>/<name>, emptied first when it exists.
inline std::filesystem::path scratch_dir(std::string_view suite, std::string_view name) {
  std::filesystem::path d = std::filesystem::path(BRENLOW_TEST_TMP) / suite / name;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace brenlow::test
