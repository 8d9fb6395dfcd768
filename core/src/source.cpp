/*
 * Loads a model's bytes from a path, as a read-only map for a plain file or as an inflated buffer
 * for an ifczip archive. open_source times read_source, which opens the path, looks at the first
 * four bytes and takes one of the two routes. The archive route reads the whole file, picks one
 * member and inflates it under DecompressLimits; the plain route maps the file and requires the
 * STEP trailer near its end. Failures travel back as IoError values until open_source adds the
 * path to the message.
 */
#include "source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/zip.h"
#include "util/clock.h"

namespace brenlow {

namespace {

constexpr std::string_view kTrailer = "END-ISO-10303-21";
constexpr std::size_t kTrailerWindow = 256;
// An end-of-central-directory record is 22 bytes plus a comment of at most 65535, so its start
// lies within the last 65557 bytes.
constexpr std::size_t kEocdWindow = 65535 + 22;
constexpr std::size_t kInflateChunk = 262144;
// Caps the up-front reservation at 64 MiB, since the declared size it comes from is only the
// archive's own word; a larger member grows the buffer as bytes really arrive.
constexpr std::uint64_t kMaxReserve = 67108864;

// A file descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Only a regular file is read as a model. A directory keeps the system's own error; a FIFO,
// socket or device is refused by name.
std::optional<IoError> refuse_non_regular(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return IoError::os(EISDIR);
  return IoError::invalid_input(fmt::format(
      "not a regular file ({}); only a regular file can be read as a model", file_type_name(mode)));
}

// Opens a regular file for reading without ever waiting: a name that is not a regular file is
// refused before it is opened (opening a device node can have effects of its own), and the open
// itself is non-blocking, so a FIFO put in its place meanwhile cannot hold the call; the opened
// file is checked again.
Result<int, IoError> open_read_only(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::os(errno));
  if (auto refused = refuse_non_regular(st.st_mode)) return std::unexpected(std::move(*refused));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  Fd guard{fd};
  // The name may have been pointed at another file between stat and open, so the descriptor itself
  // is checked; from here on guard closes it on each error return.
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::os(errno));
  if (auto refused = refuse_non_regular(st.st_mode)) return std::unexpected(std::move(*refused));
  // O_NONBLOCK was only needed for the open, so it is taken off again while the other status flags
  // are kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(IoError::os(errno));
  guard.fd = -1;
  return fd;
}

// One read call, retried only when interrupted.
Result<std::size_t, IoError> read_some(int fd, char* buf, std::size_t cap) {
  while (true) {
    ssize_t r = ::read(fd, buf, cap);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
}

// The whole file, read to its end through a fresh descriptor.
Result<std::string, IoError> read_whole_file(const std::string& path) {
  auto opened = open_read_only(path);
  if (!opened) return std::unexpected(opened.error());
  Fd fd{*opened};
  std::string data;
  struct stat st;
  // The size is only a hint for the reservation; the loop below reads until a read gives 0, so a
  // file that has grown or shrunk since is still read to its end.
  if (::fstat(fd.fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<char> chunk(1 << 20);
  while (true) {
    auto r = read_some(fd.fd, chunk.data(), chunk.size());
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    data.append(chunk.data(), *r);
  }
  return data;
}

// Declared member count of the end-of-central-directory record, read from the raw bytes before
// any ZIP parsing; absent when there is no record to read.
std::optional<std::uint64_t> declared_member_count(std::string_view a) {
  const std::size_t n = a.size();
  const std::size_t start = n >= kEocdWindow ? n - kEocdWindow : 0;
  if (n - start < 22) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(a.data());
  // For a 100-byte archive start is 0 and the search runs from offset 78 back to 0, so the record
  // nearest the end wins.
  std::size_t rec = n - 22;
  bool found = false;
  while (true) {
    if (zip::le32(b + rec) == zip::kEndOfCentralDirSig) {
      found = true;
      break;
    }
    if (rec == start) break;
    --rec;
  }
  if (!found) return std::nullopt;
  // Offset 10 holds the 16-bit total of entries. 0xFFFF means the real count is in the ZIP64
  // record, reached through the 20-byte locator that sits just before this record.
  std::uint64_t declared = zip::le16(b + rec + 10);
  if (declared != 0xFFFF) return declared;
  if (rec < 20) return std::nullopt;
  if (zip::le32(b + rec - 20) != zip::kZip64LocatorSig) return declared;
  const std::uint64_t off = zip::le64(b + rec - 12);
  // Keeps off + 40 from wrapping round, so the bounds test on the next line holds for any 64-bit
  // offset.
  if (off > UINT64_MAX - 40) return std::nullopt;
  if (off + 40 > n || zip::le32(b + off) != zip::kZip64EndOfCentralDirSig) return declared;
  return zip::le64(b + off + 32);
}

bool is_model_member_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto ends = [&](std::string_view suffix) {
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends(".ifc") || ends(".step") || ends(".stp");
}

}  // namespace

// ---- SourceBytes ----------------------------------------------------------------------------

SourceBytes::SourceBytes(SourceBytes&& other) noexcept
    : mapped_(std::exchange(other.mapped_, false)),
      map_(std::move(other.map_)),
      owned_(std::move(other.owned_)) {
  // A moved-from string may still hold text; clearing it leaves other as an empty owned buffer,
  // since its mapped_ has been set to false.
  other.owned_.clear();
}

SourceBytes& SourceBytes::operator=(SourceBytes&& other) noexcept {
  if (this != &other) {
    mapped_ = std::exchange(other.mapped_, false);
    map_ = std::move(other.map_);
    owned_ = std::move(other.owned_);
    std::string().swap(other.owned_);
  }
  return *this;
}

SourceBytes SourceBytes::owned(std::string buffer) {
  SourceBytes s;
  s.owned_ = std::move(buffer);
  return s;
}

Result<SourceBytes, IoError> SourceBytes::map_file(int fd, std::size_t length, std::string_view name) {
  SourceBytes s;
  // Set before the zero-length return, so an empty file still reports is_mapped() although map_
  // holds nothing.
  s.mapped_ = true;
  if (length == 0) return s;  // mapping zero bytes fails: an empty file is an empty buffer
  // No access advice: the scans read front to back, but the mesh workers then read records at
  // random, and sequential advice would let the kernel drop pages they still need.
  auto m = platform::GuardedMap::map(fd, length, name);
  if (!m) return std::unexpected(IoError::os(m.error()));
  s.map_ = std::move(*m);
  return s;
}

// ---- Reading --------------------------------------------------------------------------------

std::optional<IoError> check_step_trailer(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // A text shorter than 256 bytes is searched whole. In a longer one the 16-byte trailer may be
  // followed by at most 240 bytes.
  const std::size_t window = std::min(bytes.size(), kTrailerWindow);
  if (bytes.substr(bytes.size() - window).find(kTrailer) != std::string_view::npos) return std::nullopt;
  return IoError::invalid_data(fmt::format(
      "IFC file is truncated or unterminated (no END-ISO-10303-21 trailer in the last {} bytes)",
      window));
}

Result<SourceBytes, IoError> read_source(std::string_view path_view) {
  // c_str() would end at an embedded NUL and open a different, shorter name.
  if (path_view.find('\0') != std::string_view::npos)
    return std::unexpected(IoError::invalid_input("file name contained an unexpected NUL byte"));
  const std::string path(path_view);
  auto opened = open_read_only(path);
  if (!opened) return std::unexpected(opened.error());
  Fd fd{*opened};

  char sig[4];
  auto got = read_some(fd.fd, sig, sizeof sig);
  if (!got) return std::unexpected(got.error());
  if (*got == 4 && std::memcmp(sig, "PK\x03\x04", 4) == 0) {
    // The first descriptor already stands four bytes in, so the archive is read from the start
    // through a descriptor of its own.
    auto archive = read_whole_file(path);
    if (!archive) return std::unexpected(archive.error());
    auto member = read_ifczip(*archive, DecompressLimits{});
    // The member is a string of its own, so the compressed bytes can be freed here before the
    // result is handed on.
    std::string().swap(*archive);
    if (!member) return std::unexpected(member.error());
    return SourceBytes::owned(std::move(*member));
  }

  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(IoError::os(errno));
  if (auto refused = refuse_non_regular(st.st_mode)) return std::unexpected(std::move(*refused));
  auto mapped = SourceBytes::map_file(fd.fd, static_cast<std::size_t>(st.st_size), path);
  if (!mapped) return std::unexpected(mapped.error());
  if (mapped->size() == 0) return std::move(*mapped);
  if (auto err = check_step_trailer(mapped->bytes())) return std::unexpected(std::move(*err));
  return std::move(*mapped);
}

Result<OpenedSource, FileError> open_source(std::string_view path) {
  const MonoTime t0 = mono_now();
  auto src = read_source(path);
  if (!src) {
    return std::unexpected(
        FileError::of(fmt::format("open {}: {}", path, src.error().render()), std::string(path), src.error()));
  }
  const double ms = ms_since(t0);
  return OpenedSource{std::move(*src), ms};
}

Result<std::string, IoError> read_ifczip(std::string_view archive, const DecompressLimits& limits) {
  auto bad = [](std::string text) { return std::unexpected(IoError::invalid_data(std::move(text))); };

  // Tested on the raw bytes, so an archive that declares too many members is refused before
  // Archive::open is called. An absent count passes here and leaves the decision to the size()
  // test below.
  if (auto declared = declared_member_count(archive); declared && *declared > limits.max_members) {
    return bad(fmt::format(
        ".ifczip: archive declares {} members, over the limit of {} "
        "(DecompressLimits::max_members). Refusing to walk the central directory.",
        *declared, limits.max_members));
  }

  auto opened = zip::Archive::open(archive);
  if (!opened) return bad(fmt::format(".ifczip: {}", opened.error()));
  const zip::Archive& zipf = *opened;

  const std::size_t members = zipf.size();
  if (members > limits.max_members) {
    return bad(fmt::format(
        ".ifczip: archive holds {} members, over the limit of {} (DecompressLimits::max_members).",
        members, limits.max_members));
  }

  std::optional<std::size_t> best;
  std::uint64_t best_size = 0;
  for (std::size_t i = 0; i < members; ++i) {
    // Each member is opened, not just the model ones, so one entry that fails to open refuses the
    // whole archive.
    auto m = zipf.open_member(i);
    if (!m) return bad(fmt::format(".ifczip entry {}: {}", i, m.error()));
    const zip::Entry& e = zipf.entry(i);
    const std::size_t name_len = e.name.size();
    if (name_len > limits.max_name_len) {
      return bad(fmt::format(
          ".ifczip: entry {} carries a {}-byte member name, over the limit of {} "
          "(DecompressLimits::max_name_len).",
          i, name_len, limits.max_name_len));
    }
    if (name_len > 0 && is_model_member_name(e.name)) {
      // The largest declared size wins and a tie keeps the earlier member: sizes 10, 30, 30 choose
      // index 1.
      if (!best || e.uncompressed_size > best_size) {
        best = i;
        best_size = e.uncompressed_size;
      }
    }
  }
  if (!best) return bad(".ifczip: archive contains no .ifc / .step / .stp member");

  auto member = zipf.open_member(*best);
  if (!member) return bad(fmt::format(".ifczip member: {}", member.error()));
  const zip::Entry& chosen = zipf.entry(*best);
  const std::uint64_t declared = chosen.uncompressed_size;
  if (declared > limits.max_decompressed_bytes) {
    return bad(fmt::format(
        ".ifczip: member {} declares {} decompressed bytes, over the limit of {} "
        "(DecompressLimits::max_decompressed_bytes). Refusing to inflate it.",
        chosen.name, declared, limits.max_decompressed_bytes));
  }
  // compressed_len is the divisor of the expansion ratio. The floor of 1 avoids dividing by zero,
  // and the cap at the archive's length stops an overstated compressed size from making the ratio
  // look small.
  const std::uint64_t compressed_len =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(chosen.compressed_size, archive.size()));
  return inflate_member(*member, chosen.name, compressed_len, std::min(declared, kMaxReserve), limits);
}

// Reads in chunks and tests each one before appending it, so out never grows past
// max_decompressed_bytes, whatever size the member declared. A read of 0 bytes is the normal end.
Result<std::string, IoError> inflate_member(zip::MemberReader& member, std::string_view name,
                                            std::uint64_t compressed_len, std::uint64_t reserve,
                                            const DecompressLimits& limits) {
  std::string out;
  out.reserve(static_cast<std::size_t>(reserve));
  std::vector<char> buf(kInflateChunk, 0);
  while (true) {
    auto got = member.read(buf.data(), buf.size());
    if (!got) return std::unexpected(IoError::invalid_data(got.error()));
    if (*got == 0) return out;
    const std::uint64_t produced = out.size() + *got;
    if (produced > limits.max_decompressed_bytes) {
      return std::unexpected(IoError::invalid_data(fmt::format(
          ".ifczip: member {} inflates past the decompressed-size limit of {} bytes "
          "(DecompressLimits::max_decompressed_bytes) — {} bytes produced before the stream was "
          "cut. Refusing to buffer it; raise the limit deliberately if this archive is genuine.",
          name, limits.max_decompressed_bytes, produced)));
    }
    if (produced >= limits.ratio_check_min_bytes) {
      // With a compressed_len of 50000 and the default limit of 200, 10,000,000 bytes still pass
      // and anything more is refused.
      const double ratio = static_cast<double>(produced) / static_cast<double>(compressed_len);
      if (ratio > limits.max_expansion_ratio) {
        return std::unexpected(IoError::invalid_data(fmt::format(
            ".ifczip: member {} inflates past the expansion-ratio limit of {:.0f}x "
            "(DecompressLimits::max_expansion_ratio) — {} compressed bytes had already produced {} "
            "bytes ({:.1f}x). Real IFC deflates ~2-6x, so this reads as a zip bomb; raise the limit "
            "deliberately if this archive is genuine.",
            name, limits.max_expansion_ratio, compressed_len, produced, ratio)));
      }
    }
    out.append(buf.data(), *got);
  }
}

}  // namespace brenlow
