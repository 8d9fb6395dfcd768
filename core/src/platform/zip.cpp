/*
 * Reads ZIP archives from a byte slice that the caller keeps. Archive::open searches backwards for
 * the end record, follows it to the central directory and decodes each header into an Entry;
 * open_member then uses an Entry to find the member's data and gives that slice to a MemberReader,
 * whose read copies or inflates it piece by piece. The data is viewed, not copied, so the bytes
 * must outlive both the Archive and its readers. Offsets and lengths come from the archive itself,
 * so they are compared with the slice before they are followed. The CRC-32 test runs only when
 * read reaches the end, so a caller has to read until it gets 0.
 */
#include "platform/zip.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace brenlow::zip {

namespace {

// Sizes of the fixed parts of the records; names, extra fields and comments follow them and are
// counted separately.
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kZip64EocdSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;

// Code page 437, bytes 0x80..0xFF: the encoding of member names without the UTF-8 flag.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Three bytes are the longest form needed, because the highest code point in the table above is
// 0x25A0, which becomes E2 96 A0. Code points from 0x10000 up would need a fourth byte that is not
// produced here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes each sequence to its code point, since correct lead and continuation bytes alone do not
// make valid UTF-8. Lead bytes 0xC0 and 0xC1 are refused at once because they could only begin
// overlong two-byte forms, so length 2 needs no range test later.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the last code point: E0 80 80 decodes to
    // 0, ED A0 80 to 0xD800 and F4 90 80 80 to 0x110000.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// The result is valid UTF-8 in either case. A name that carries the UTF-8 flag but fails the test
// is decoded from code page 437 like an unflagged one, where each byte has a character, so
// decoding cannot fail.
std::string decode_name(std::string_view raw, std::uint16_t flags) {
  if ((flags & kFlagUtf8Name) && valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      append_utf8(out, kCp437High[c - 0x80]);
  }
  return out;
}

const unsigned char* at(std::string_view bytes, std::uint64_t off) {
  return reinterpret_cast<const unsigned char*>(bytes.data()) + off;
}

// Subtracts instead of adding off and len, because a 64-bit sum of values from the archive could
// wrap around. With 100 bytes and off 90, len 10 fits and 11 does not; off 100 with len 0 fits
// too.
bool fits(std::string_view bytes, std::uint64_t off, std::uint64_t len) {
  return off <= bytes.size() && len <= bytes.size() - off;
}

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::string_view data) {
  uLong c = crc;
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  std::size_t n = data.size();
  // zlib takes a 32-bit length, so longer data goes through in chunks, each continuing from the
  // checksum of the one before.
  while (n > 0) {
    uInt chunk = static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX));
    c = ::crc32(c, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<std::uint32_t>(c);
}

// ---- Archive --------------------------------------------------------------------------------

Result<Archive> Archive::open(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n < kEocdSize) return fail("invalid ZIP archive: too short to hold an end-of-central-directory record");
  // The end-of-central-directory record lies within the last 22 + 65535 (comment) bytes.
  const std::size_t lowest = n >= kEocdSize + 65535 ? n - kEocdSize - 65535 : 0;
  std::size_t eocd = n - kEocdSize;
  bool found = false;
  // Goes from the end towards the front, so the last signature in the range wins. For 100000 bytes
  // the search starts at 99978 and stops at 34443. The bound is tested before the decrement, which
  // keeps eocd from wrapping below 0 when lowest is 0.
  while (true) {
    if (le32(at(bytes, eocd)) == kEndOfCentralDirSig) {
      found = true;
      break;
    }
    if (eocd == lowest) break;
    --eocd;
  }
  if (!found) return fail("invalid ZIP archive: no end-of-central-directory record");

  const unsigned char* e = at(bytes, eocd);
  std::uint64_t total = le16(e + 10);
  std::uint64_t cd_size = le32(e + 12);
  std::uint64_t cd_offset = le32(e + 16);

  // A saturated field is only a hint, since a plain archive may hold exactly 65535 entries. ZIP64
  // values are used only if the locator stands directly before the end record; otherwise the
  // values already read remain.
  const bool may_be_zip64 = total == 0xFFFF || cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu;
  if (may_be_zip64 && eocd >= kZip64LocatorSize &&
      le32(at(bytes, eocd - kZip64LocatorSize)) == kZip64LocatorSig) {
    std::uint64_t z64 = le64(at(bytes, eocd - kZip64LocatorSize + 8));
    if (!fits(bytes, z64, kZip64EocdSize) || le32(at(bytes, z64)) != kZip64EndOfCentralDirSig)
      return fail("invalid ZIP archive: broken ZIP64 end-of-central-directory record");
    const unsigned char* z = at(bytes, z64);
    total = le64(z + 32);
    cd_size = le64(z + 40);
    cd_offset = le64(z + 48);
  }
  // After this test cd_offset + cd_size cannot wrap, and the loop below only has to keep within
  // cd_end.
  if (!fits(bytes, cd_offset, cd_size))
    return fail("invalid ZIP archive: the central directory lies outside the archive");

  Archive a;
  a.bytes_ = bytes;
  // Never reserve more than the directory's own bytes could hold.
  a.entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, cd_size / kCentralHeaderSize)));
  std::uint64_t pos = cd_offset;
  const std::uint64_t cd_end = cd_offset + cd_size;
  // The loop keeps pos at or below cd_end. An entry count higher than the directory really holds
  // ends in an error at the first missing header, and a count of 0 gives an archive without
  // entries.
  for (std::uint64_t k = 0; k < total; ++k) {
    if (pos > cd_end || cd_end - pos < kCentralHeaderSize || le32(at(bytes, pos)) != kCentralHeaderSig)
      return fail(fmt::format("invalid ZIP archive: central-directory entry {} is damaged", k));
    const unsigned char* h = at(bytes, pos);
    Entry en;
    en.flags = le16(h + 8);
    en.method = le16(h + 10);
    en.crc32 = le32(h + 16);
    en.compressed_size = le32(h + 20);
    en.uncompressed_size = le32(h + 24);
    const std::uint64_t name_len = le16(h + 28);
    const std::uint64_t extra_len = le16(h + 30);
    const std::uint64_t comment_len = le16(h + 32);
    en.local_header_offset = le32(h + 42);
    const std::uint64_t var_len = name_len + extra_len + comment_len;
    // The test at the top of the loop left at least 46 bytes, so this subtraction cannot wrap. It
    // covers name, extra field and comment together, before any of them is read.
    if (cd_end - pos - kCentralHeaderSize < var_len)
      return fail(fmt::format("invalid ZIP archive: central-directory entry {} is damaged", k));
    en.name = decode_name(bytes.substr(pos + kCentralHeaderSize, name_len), en.flags);

    // ZIP64 extended information: the 64-bit values of the fields saturated above, in order.
    std::uint64_t x = pos + kCentralHeaderSize + name_len;
    const std::uint64_t x_end = x + extra_len;
    // Each extra block is a two-byte id, a two-byte length and then its data. A block that claims
    // more than is left ends the walk without an error, and the entry keeps the values found so
    // far.
    while (x_end - x >= 4) {
      const std::uint16_t id = le16(at(bytes, x));
      const std::uint16_t len = le16(at(bytes, x + 2));
      if (x_end - x - 4 < len) break;
      if (id == 0x0001) {
        std::uint64_t f = x + 4;
        const std::uint64_t f_end = f + len;
        // Values have no tags of their own, so the position depends on which fields were
        // saturated. If only the offset was 0xFFFFFFFF, the first 8 bytes are the offset. A block
        // that is too short leaves the field as it was.
        auto take = [&](std::uint64_t& field) {
          if (f_end - f >= 8) {
            field = le64(at(bytes, f));
            f += 8;
          }
        };
        if (en.uncompressed_size == 0xFFFFFFFFu) take(en.uncompressed_size);
        if (en.compressed_size == 0xFFFFFFFFu) take(en.compressed_size);
        if (en.local_header_offset == 0xFFFFFFFFu) take(en.local_header_offset);
      }
      x += 4 + len;
    }
    a.entries_.push_back(std::move(en));
    pos += kCentralHeaderSize + var_len;
  }
  return a;
}

// An index past the last entry makes at() throw, unlike entry(), which does not check. The reader
// gets its own copy of the Entry, so it depends on the archive's bytes but not on the Archive
// object.
Result<MemberReader> Archive::open_member(std::size_t i) const {
  const Entry& en = entries_.at(i);
  const std::uint64_t off = en.local_header_offset;
  if (!fits(bytes_, off, kLocalHeaderSize) || le32(at(bytes_, off)) != kLocalHeaderSig)
    return fail("invalid ZIP archive: missing or damaged local file header");
  const unsigned char* h = at(bytes_, off);
  // The name and extra lengths are taken from the local header, because its extra field may differ
  // in length from the one in the central directory. The sizes come from the Entry, since a local
  // header may leave them at zero.
  const std::uint64_t data_start = off + kLocalHeaderSize + le16(h + 26) + le16(h + 28);
  if (data_start > bytes_.size())
    return fail("invalid ZIP archive: local file header runs past the end of the archive");
  if (en.flags & kFlagEncrypted) return fail("encrypted members are not supported");
  if (en.method != kMethodStored && en.method != kMethodDeflate)
    return fail(fmt::format("unsupported compression method {}", en.method));
  const std::uint64_t avail = bytes_.size() - data_start;
  // A member that runs past the end of the archive can still be opened: its data is clipped here,
  // and read reports the loss once it has delivered what is there.
  const std::uint64_t len = std::min(en.compressed_size, avail);
  MemberReader r(en, bytes_.substr(data_start, len));
  return r;
}

// ---- MemberReader ---------------------------------------------------------------------------

struct MemberReader::Inflater {
  // zlib's internal state points back to its z_stream, so the stream lives on the heap and keeps
  // its address when the MemberReader is moved.
  z_stream zs{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

MemberReader::MemberReader(Entry entry, std::string_view data)
    : entry_(std::move(entry)), data_(data) {
  if (entry_.method == kMethodDeflate) {
    inflater_ = std::make_unique<Inflater>();
    // Negative window bits select raw DEFLATE, the form ZIP stores, without zlib's header and
    // trailer.
    if (inflateInit2(&inflater_->zs, -MAX_WBITS) != Z_OK) throw InternalFault{"zlib inflateInit2 failed"};
    inflater_->ready = true;
  }
}

MemberReader::MemberReader(MemberReader&&) noexcept = default;
MemberReader& MemberReader::operator=(MemberReader&&) noexcept = default;
MemberReader::~MemberReader() = default;

// May return fewer bytes than cap before the end. A stored member of 10 bytes read with cap 4
// gives 4, 4, 2 and then 0, and that last call makes the CRC-32 test. With cap 0 the result is 0
// as well, but says nothing about the end.
Result<std::size_t> MemberReader::read(char* buf, std::size_t cap) {
  if (cap == 0) return std::size_t{0};
  std::size_t produced = 0;
  if (!finished_) {
    if (!inflater_) {
      produced = std::min<std::size_t>(cap, data_.size() - consumed_);
      std::memcpy(buf, data_.data() + consumed_, produced);
      consumed_ += produced;
      if (consumed_ == data_.size()) finished_ = true;
    } else {
      z_stream& zs = inflater_->zs;
      // inflate can consume input without giving output, so the loop goes on until there are bytes
      // to return or the stream ends; otherwise a 0 would look like the end of the data. Pointers
      // and counts are set again on each pass because avail_in and avail_out hold at most 32 bits.
      while (produced == 0 && !finished_) {
        const std::size_t in_left = data_.size() - consumed_;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data() + consumed_));
        zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = static_cast<uInt>(std::min<std::size_t>(cap, UINT_MAX));
        const uInt in_before = zs.avail_in;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        consumed_ += in_before - zs.avail_in;
        produced = static_cast<std::size_t>(reinterpret_cast<char*>(zs.next_out) - buf);
        if (rc == Z_STREAM_END) {
          finished_ = true;
        } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
          // Z_BUF_ERROR is not in this list because it only means that no progress was possible;
          // the next branch decides whether the input has run out.
          return fail(fmt::format("corrupt DEFLATE stream ({})", zs.msg ? zs.msg : "invalid data"));
        } else if (produced == 0 && consumed_ == data_.size()) {
          // No progress with all input consumed: the stream stops before its end.
          return fail("ZIP member data is cut short (DEFLATE stream ends early)");
        }
      }
    }
    // The checksum covers the uncompressed bytes, in the order they are handed out.
    crc_ = crc32_update(crc_, std::string_view(buf, produced));
  }
  if (produced == 0 && finished_ && !checked_) {
    checked_ = true;
    // Tested before the CRC-32 so that a clipped stored member gets the more exact message. A
    // clipped DEFLATE stream has already failed in the loop above.
    if (!inflater_ && entry_.compressed_size > data_.size())
      return fail("ZIP member data is cut short (the archive ends inside it)");
    if (crc_ != entry_.crc32)
      return fail(fmt::format("ZIP member {} fails its CRC-32 check (expected {:08x}, got {:08x})",
                              entry_.name, entry_.crc32, crc_));
  }
  return produced;
}

}  // namespace brenlow::zip
