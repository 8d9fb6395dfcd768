/*
 * Writes a ZIP archive of one member into a string, compressing the data as it arrives. start
 * fixes the header layout from the declared size and leaves room for the checksum and sizes, add
 * extends the CRC-32 and the DEFLATE stream, and finish ends the stream, fills in the reserved
 * fields and appends the directory records. The calls must come in that order, and the added
 * pieces must sum to the declared size. The state is shared through one heap object, whose output
 * string holds the archive from its first byte, so positions in it are also archive offsets.
 */
#include "platform/zip_writer.h"

#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace brenlow::zip {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint16_t kDosTime = 0x0000;        // 00:00:00
constexpr std::uint16_t kDosDate = 0x0021;        // 1980-01-01
// The Unix mode sits in the upper 16 bits: 0x81A4 is octal 100644, a regular file with permissions
// 0644.
constexpr std::uint32_t kUnixFile0644 = 0x81A40000;
constexpr std::uint16_t kMadeOnUnix = 3 << 8;
constexpr std::uint16_t kFlagUtf8Name = 1 << 11;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
constexpr std::size_t kOutChunk = 1u << 20;
// zlib counts input in 32 bits, so larger pieces are split into slices of 1 GiB.
constexpr std::size_t kInSlice = 1u << 30;

void put16(std::string& o, std::uint16_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>(v >> 8);
}
void put32(std::string& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& o, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Overwrites bytes that put32 or put64 reserved earlier; the string does not grow, so the whole
// field has to exist already.
void patch32(std::string& o, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void patch64(std::string& o, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) o[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// Held by pointer because zlib's internal state refers back to zs, whose address must not change
// when the writer is moved.
struct SingleMemberWriter::State {
  z_stream zs{};
  bool zs_open = false;
  std::string out;
  std::string name;
  std::uint16_t flags = 0;
  bool zip64 = false;
  std::uint64_t declared = 0;
  std::uint64_t added = 0;
  uLong crc = 0;
  std::size_t size_fields_at = 0;
  std::size_t zip64_extra_at = 0;
  std::size_t data_at = 0;

  ~State() {
    if (zs_open) deflateEnd(&zs);
  }

  // Compresses data onto the end of out. The outer loop runs at least once even for empty data,
  // which finish relies on to end the stream without new input. Only the last slice gets the
  // caller's flush value: 2.5 GiB goes in as 1, 1 and 0.5 GiB, the first two with Z_NO_FLUSH.
  Result<void> deflate_some(std::string_view data, int flush) {
    std::size_t pos = 0;
    do {
      const std::size_t take = std::min(kInSlice, data.size() - pos);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
      zs.avail_in = static_cast<uInt>(take);
      pos += take;
      const int f = pos == data.size() ? flush : Z_NO_FLUSH;
      int rc;
      do {
        const std::size_t before = out.size();
        // Grows out by a full chunk and trims it to what deflate wrote. The pointer is taken anew
        // each time because resizing may move the string's storage.
        out.resize(before + kOutChunk);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
        zs.avail_out = static_cast<uInt>(kOutChunk);
        rc = deflate(&zs, f);
        out.resize(before + (kOutChunk - zs.avail_out));
        // Z_BUF_ERROR is let through: it only says there was nothing to do, as after output that
        // exactly filled the chunk.
        if (rc == Z_STREAM_ERROR) return fail("DEFLATE stream error");
      } while (zs.avail_out == 0 || (f == Z_FINISH && rc != Z_STREAM_END));
    } while (pos < data.size());
    return {};
  }
};

SingleMemberWriter::SingleMemberWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
SingleMemberWriter::SingleMemberWriter(SingleMemberWriter&&) noexcept = default;
SingleMemberWriter& SingleMemberWriter::operator=(SingleMemberWriter&&) noexcept = default;
SingleMemberWriter::~SingleMemberWriter() = default;

Result<SingleMemberWriter> SingleMemberWriter::start(std::string_view name, std::uint64_t size,
                                                     const WriterOptions& options) {
  // The header stores the name's length in 16 bits.
  if (name.size() > 0xFFFF) return fail("member name too long");
  if (options.level < 0 || options.level > 9) return fail("invalid compression level");
  auto s = std::make_unique<State>();
  if (deflateInit2(&s->zs, options.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("cannot start the DEFLATE compressor");
  }
  s->zs_open = true;
  s->name.assign(name);
  s->declared = size;
  s->crc = crc32(0L, Z_NULL, 0);
  // A pure ASCII name reads the same with or without the UTF-8 flag, so the flag is set only for
  // other names.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  s->flags = ascii ? 0 : kFlagUtf8Name;
  // ZIP64 when the data is 4 GiB - 1 or larger, or when DEFLATE's worst case could reach that.
  s->zip64 = options.force_zip64 || size >= kMax32 ||
             deflateBound(&s->zs, static_cast<uLong>(std::min<std::uint64_t>(size, kMax32))) >= kMax32;
  // Only a first guess at the capacity, a quarter of the input and at most 4 GiB; the string still
  // grows when the data compresses less well.
  s->out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size / 4, 1ull << 32)) + name.size() * 2 + 256);

  std::string& o = s->out;
  put32(o, kLocalSig);
  put16(o, s->zip64 ? 45 : 20);
  put16(o, s->flags);
  put16(o, kMethodDeflate);
  put16(o, kDosTime);
  put16(o, kDosDate);
  put32(o, 0);  // CRC-32, patched at the end
  s->size_fields_at = o.size();
  put32(o, 0);
  put32(o, 0);
  put16(o, static_cast<std::uint16_t>(name.size()));
  // The ZIP64 extra field takes 20 bytes: id 2, length 2 and two sizes of 8. It has to be reserved
  // now, because the compressed data follows it directly.
  put16(o, s->zip64 ? 20 : 0);
  o.append(name);
  if (s->zip64) {
    put16(o, 0x0001);
    put16(o, 16);
    s->zip64_extra_at = o.size();
    put64(o, 0);
    put64(o, 0);
  }
  s->data_at = o.size();
  return SingleMemberWriter(std::move(s));
}

Result<void> SingleMemberWriter::add(std::string_view data) {
  // added never exceeds declared, so the subtraction cannot wrap. With 10 declared and 8 added, a
  // piece of 3 bytes is refused before the checksum or the output changes.
  if (data.size() > s_->declared - s_->added) return fail("more data than the member's declared size");
  for (std::size_t pos = 0; pos < data.size(); pos += kInSlice) {
    const std::size_t take = std::min(kInSlice, data.size() - pos);
    s_->crc = crc32(s_->crc, reinterpret_cast<const Bytef*>(data.data() + pos), static_cast<uInt>(take));
  }
  s_->added += data.size();
  return s_->deflate_some(data, Z_NO_FLUSH);
}

Result<std::string> SingleMemberWriter::finish() {
  State& s = *s_;
  if (s.added != s.declared) return fail("less data than the member's declared size");
  if (auto r = s.deflate_some({}, Z_FINISH); !r) return std::unexpected(r.error());
  std::string& o = s.out;
  const std::uint64_t usize = s.added;
  const std::uint64_t csize = o.size() - s.data_at;
  // start chose the layout from an estimate; this tests the real size, because the 32-bit fields
  // could not hold it.
  if (!s.zip64 && csize >= kMax32) return fail("compressed member does not fit a ZIP without ZIP64");
  const auto crc = static_cast<std::uint32_t>(s.crc);
  // The CRC-32 is at offset 14, after the signature (4 bytes) and five 16-bit fields.
  patch32(o, 14, crc);
  if (s.zip64) {
    // Saturated 32-bit sizes send a reader to the extra field. The order differs between the two
    // places: the header has the compressed size first, the extra field the uncompressed one.
    patch32(o, s.size_fields_at, 0xFFFFFFFF);
    patch32(o, s.size_fields_at + 4, 0xFFFFFFFF);
    patch64(o, s.zip64_extra_at, usize);
    patch64(o, s.zip64_extra_at + 8, csize);
  } else {
    patch32(o, s.size_fields_at, static_cast<std::uint32_t>(csize));
    patch32(o, s.size_fields_at + 4, static_cast<std::uint32_t>(usize));
  }

  // Central directory: one entry; the member's local header is at offset 0.
  const std::uint64_t cd_at = o.size();
  const std::uint16_t version = s.zip64 ? 45 : 20;
  put32(o, kCentralSig);
  put16(o, kMadeOnUnix | version);
  put16(o, version);
  put16(o, s.flags);
  put16(o, kMethodDeflate);
  put16(o, kDosTime);
  put16(o, kDosDate);
  put32(o, crc);
  put32(o, s.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(csize));
  put32(o, s.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(usize));
  put16(o, static_cast<std::uint16_t>(s.name.size()));
  put16(o, s.zip64 ? 20 : 0);
  put16(o, 0);  // comment length
  put16(o, 0);  // disk number
  put16(o, 0);  // internal attributes
  put32(o, kUnixFile0644);
  put32(o, 0);  // local header offset
  o.append(s.name);
  if (s.zip64) {
    put16(o, 0x0001);
    put16(o, 16);
    put64(o, usize);
    put64(o, csize);
  }
  const std::uint64_t cd_size = o.size() - cd_at;

  // The directory's offset can pass the 32-bit limit even when both sizes fit, since the local
  // header and name come before the data: 4294967290 compressed bytes plus a 30-byte header are
  // enough.
  const bool zip64_end = s.zip64 || cd_at >= kMax32;
  if (zip64_end) {
    const std::uint64_t eocd64_at = o.size();
    put32(o, kZip64EocdSig);
    // The record has 56 bytes, and this count leaves out the signature and the count itself: 56 -
    // 12 = 44.
    put64(o, 44);  // size of the rest of this record
    put16(o, kMadeOnUnix | 45);
    put16(o, 45);
    put32(o, 0);   // this disk
    put32(o, 0);   // disk with the central directory
    put64(o, 1);   // entries on this disk
    put64(o, 1);   // entries in total
    put64(o, cd_size);
    put64(o, cd_at);
    put32(o, kZip64LocatorSig);
    put32(o, 0);
    put64(o, eocd64_at);
    put32(o, 1);   // number of disks
  }
  put32(o, kEocdSig);
  put16(o, 0);
  put16(o, 0);
  put16(o, 1);
  put16(o, 1);
  put32(o, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, kMax32)));
  // The saturated offset is what makes a reader look for the ZIP64 locator just before this
  // record; the entry counts stay at 1.
  put32(o, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_at));
  put16(o, 0);  // comment length
  // Moves the archive out of the state without a copy, so finish is the last call on a writer.
  return std::move(o);
}

Result<std::string> write_single_member(std::string_view name, std::string_view data,
                                        const WriterOptions& options) {
  auto w = SingleMemberWriter::start(name, data.size(), options);
  if (!w) return std::unexpected(w.error());
  if (auto r = w->add(data); !r) return std::unexpected(r.error());
  return w->finish();
}

}  // namespace brenlow::zip
