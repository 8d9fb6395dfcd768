#pragma once
// Writing a whole file so that readers only ever see the old file or the complete new one: the
// bytes go to a temporary sibling created exclusively (O_EXCL | O_NOFOLLOW, so no existing file
// or symbolic link is ever opened through that name), which is then renamed over the final name.
// rename() replaces a symbolic link at the final name instead of writing through it, and the
// input of an edit can be the output: the old file stays intact until the rename.
#include <string>
#include <string_view>

#include "util/result.h"

namespace brenlow::platform {

// The temporary sibling's name: "<path>.tmp.<pid>.<random hex>".
std::string temp_sibling_name(std::string_view path);

// A file being written under a temporary sibling name. Errors are the operating system's errno.
// Destroying it before commit() removes the temporary file.
class AtomicFile {
 public:
  static Result<AtomicFile, int> create(std::string_view path);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  Result<void, int> write(std::string_view bytes);
  // Flushes the data to disk and renames the file over the final name.
  Result<void, int> commit();

 private:
  AtomicFile(std::string final_name, std::string temp_name, int fd)
      : final_(std::move(final_name)), temp_(std::move(temp_name)), fd_(fd) {}
  void discard();

  std::string final_;
  std::string temp_;
  int fd_ = -1;
  bool done_ = false;
};

// Writes `bytes` to `path` through a temporary sibling.
Result<void, int> write_file_atomically(std::string_view path, std::string_view bytes);

}  // namespace brenlow::platform
