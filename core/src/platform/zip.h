#pragma once
// A small ZIP archive reader over a byte slice held in memory: the central directory (ZIP64
// included), member local headers, and streaming reads of stored and DEFLATE members through
// zlib's raw inflate, with the CRC-32 test at the end of each member's data.
//
// Errors are plain texts; callers add their own context.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace brenlow::zip {

// Fixed signatures of the ZIP format (little-endian 32-bit values).
inline constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
inline constexpr std::uint32_t kEndOfCentralDirSig = 0x06054b50;
inline constexpr std::uint32_t kZip64EndOfCentralDirSig = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

// Little-endian readers over a byte slice; the caller checks the bounds.
inline std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// CRC-32 (the ZIP polynomial) of `data`, continuing from `crc` (0 to start).
std::uint32_t crc32_update(std::uint32_t crc, std::string_view data);

// One central-directory entry.
struct Entry {
  std::string name;  // as text: UTF-8 when the entry says so, else decoded from code page 437
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
};

class MemberReader;

class Archive {
 public:
  // Reads the end-of-central-directory record and every central-directory entry.
  static Result<Archive> open(std::string_view bytes);

  std::size_t size() const { return entries_.size(); }
  const Entry& entry(std::size_t i) const { return entries_[i]; }

  // Reads member i's local header and prepares its decompressor.
  Result<MemberReader> open_member(std::size_t i) const;

 private:
  std::string_view bytes_;
  std::vector<Entry> entries_;
};

// Streaming reader of one member's uncompressed bytes. Move-only.
class MemberReader {
 public:
  MemberReader(MemberReader&&) noexcept;
  MemberReader& operator=(MemberReader&&) noexcept;
  ~MemberReader();

  const Entry& entry() const { return entry_; }

  // Reads up to `cap` bytes into `buf`: the number read, 0 at the end of the data (after the
  // CRC-32 test), or an error for corrupt or cut-short data or a checksum mismatch.
  Result<std::size_t> read(char* buf, std::size_t cap);

 private:
  friend class Archive;
  struct Inflater;
  MemberReader(Entry entry, std::string_view data);

  Entry entry_;
  std::string_view data_;  // the member's compressed bytes
  std::size_t consumed_ = 0;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
  bool checked_ = false;
  std::unique_ptr<Inflater> inflater_;  // DEFLATE members only
};

}  // namespace brenlow::zip
