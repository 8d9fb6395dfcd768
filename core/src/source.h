#pragma once
// The model's bytes, whatever the container: a plain STEP file is memory-mapped read-only; a
// file that starts with the ZIP local-header signature is read as an ifczip archive and its
// model member inflated into memory under DecompressLimits. Every reader of the model borrows
// its bytes from the one SourceBytes of a call.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/guarded_map.h"
#include "platform/io_error.h"
#include "util/result.h"

namespace brenlow {

namespace zip {
class MemberReader;
}

// Limits applied to ifczip input.
struct DecompressLimits {
  // Largest declared uncompressed size of the chosen member, and largest number of bytes its
  // inflation may produce.
  std::uint64_t max_decompressed_bytes = 4294967296ull;
  // Largest ratio of bytes produced to compressed bytes ...
  double max_expansion_ratio = 200.0;
  // ... tested only once this many bytes have been produced.
  std::uint64_t ratio_check_min_bytes = 8388608ull;
  // Most members an archive may declare or hold.
  std::uint64_t max_members = 4096;
  // Longest member name, in bytes.
  std::uint64_t max_name_len = 1024;
};

// The whole model as one read-only byte slice: a read-only shared memory map of a file, or an
// owned buffer holding an inflated archive member. Move-only; the map is removed (or the buffer
// freed) when the value is destroyed, on whichever thread that happens.
//
// A mapped file that another process cuts short while it is read does not crash the process:
// the pages past its new end read as zeros and lost_pages() becomes true (see
// platform/guarded_map.h); the call's frame then refuses the result.
class SourceBytes {
 public:
  SourceBytes() = default;
  SourceBytes(SourceBytes&& other) noexcept;
  SourceBytes& operator=(SourceBytes&& other) noexcept;
  SourceBytes(const SourceBytes&) = delete;
  SourceBytes& operator=(const SourceBytes&) = delete;
  ~SourceBytes() = default;

  // Takes ownership of a buffer.
  static SourceBytes owned(std::string buffer);
  // Maps the open file descriptor `fd` (of `length` bytes) read-only; the descriptor may be
  // closed afterwards. A length of 0 gives an empty mapped value without mapping anything.
  // `name` names the file in messages about it.
  static Result<SourceBytes, IoError> map_file(int fd, std::size_t length, std::string_view name = {});

  std::string_view bytes() const {
    return mapped_ ? std::string_view(map_.data(), map_.size()) : std::string_view(owned_);
  }
  const char* data() const { return bytes().data(); }
  std::size_t size() const { return mapped_ ? map_.size() : owned_.size(); }
  bool is_mapped() const { return mapped_; }
  // Whether the mapped file was cut short while mapped (its lost bytes read as zeros).
  bool lost_pages() const { return map_.lost_pages(); }
  // A mapped file's resident pages are let go (GuardedMap::drop_resident_pages), for a reader
  // that has finished with the bytes it read; nothing for an owned buffer.
  void drop_resident_pages() const {
    if (mapped_) map_.drop_resident_pages();
  }

 private:
  bool mapped_ = false;
  platform::GuardedMap map_;  // empty for an empty mapped file
  std::string owned_;
};

// The trailer test of a plain STEP file: "END-ISO-10303-21" must lie wholly within the last
// min(length, 256) bytes. An empty text passes (there is nothing to be truncated).
std::optional<IoError> check_step_trailer(std::string_view bytes);

// Opens a model path: an ifczip archive (by its first four bytes) is inflated, anything else is
// mapped and must pass the trailer test.
Result<SourceBytes, IoError> read_source(std::string_view path);

struct OpenedSource {
  SourceBytes source;
  double open_ms = 0.0;
};

// read_source, timed; the error's message is that of the OSError to raise: "open {path}: {error}".
Result<OpenedSource, FileError> open_source(std::string_view path);

// The model member of an ifczip archive held in memory, inflated.
Result<std::string, IoError> read_ifczip(std::string_view archive, const DecompressLimits& limits);

// Inflates one opened member into memory under the limits, in 256 KiB reads.
Result<std::string, IoError> inflate_member(zip::MemberReader& member, std::string_view name,
                                            std::uint64_t compressed_len, std::uint64_t reserve,
                                            const DecompressLimits& limits);

}  // namespace brenlow
