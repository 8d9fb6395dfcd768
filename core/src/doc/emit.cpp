/*
 * Sends the text of an Output to where it is needed: a byte count, a string, a caller's buffer, an
 * archive held in memory, or a temporary file. The archive and plain file routes both push the
 * pieces through a BlockBuffer, whose finish() reports whether a flush failed along the way.
 * Writing and publishing are separate steps: write_edited_output leaves a finished temporary file,
 * and publish_edited_output then gives it the final name. The pieces are borrowed, so whatever
 * they point into must stay valid until the write returns.
 */
#include "doc/emit.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/zip_writer.h"
#include "util/pool_loop.h"
#include "util/stop.h"

namespace brenlow::doc {

namespace {

// Takes the sequence length from the lead byte alone. Bytes 0x80 to 0xC1 and 0xF5 upwards match no
// range, so stray continuation bytes and two-byte overlong forms fail at once. An empty text is
// valid.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    } else {
      return false;
    }
    // Must come before any p[i + k] is read: a sequence cut off by the end of the text fails here
    // instead of being read past the view.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    // E0 followed by a byte below A0 is an overlong form, and ED followed by A0 or above encodes a
    // surrogate: ED A0 80 would be U+D800.
    if (len == 3 && ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] >= 0xA0))) return false;
    // F0 followed by a byte below 90 is overlong, and F4 followed by 90 or above lies past
    // U+10FFFF: F4 90 80 80 would be U+110000.
    if (len == 4 && ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] >= 0x90))) return false;
    i += len;
  }
  return true;
}

// The last component of a path, with trailing separators and "." components dropped; empty
// when there is none (the root, an empty path) or when it is "..".
std::string_view file_name(std::string_view path) {
  // Repeats because dropping one "/." can expose another slash or dot: "a/b/./" becomes "a/b/.",
  // then "a/b", and the name is "b".
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return {};
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  return name;
}

}  // namespace

bool wants_ifczip(std::string_view out_path) {
  constexpr std::string_view kSuffix = ".ifczip";
  // Keeps the subtraction below from wrapping when the path is shorter than the suffix.
  if (out_path.size() < kSuffix.size()) return false;
  return ascii_iequals(out_path.substr(out_path.size() - kSuffix.size()), kSuffix);
}

std::string ifczip_member_name(std::string_view out_path) {
  std::string_view name = file_name(out_path);
  std::string_view stem = name;
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes, so "a.b.ifczip" gives "a.b.ifc". A dot in first place is not an
  // extension: ".ifczip" keeps its whole name and gives ".ifczip.ifc".
  if (dot != std::string_view::npos && dot > 0) stem = name.substr(0, dot);
  if (stem.empty() || !valid_utf8(stem)) stem = "model";
  return std::string(stem) + ".ifc";
}

namespace {

// Gathers small pieces into large blocks before handing them on, and hands a large piece on in
// slices of at most kSlice bytes (so that a long write can stop in between); `flush(block)`
// returns false to stop.
template <class Flush>
class BlockBuffer {
 public:
  explicit BlockBuffer(Flush flush) : flush_(std::move(flush)) { buf_.reserve(kBlock); }
  void add(std::string_view piece) {
    if (!ok_) return;
    // Pending bytes leave before a piece that would overfill the block, which keeps the output in
    // order. With 600 KiB pending, a 500 KiB piece causes a drain and is then buffered, while a 40
    // MiB piece goes straight to flush_ as slices of 16, 16 and 8 MiB.
    if (buf_.size() + piece.size() > kBlock) {
      drain();
      if (piece.size() >= kBlock) {
        for (std::size_t k = 0; ok_ && k < piece.size(); k += kSlice) ok_ = flush_(piece.substr(k, kSlice));
        return;
      }
    }
    buf_.append(piece);
  }
  // Must be called after the last add(): the final partial block is sent only here, as there is no
  // flush on destruction.
  bool finish() {
    drain();
    return ok_;
  }

 private:
  static constexpr std::size_t kBlock = 1u << 20;
  static constexpr std::size_t kSlice = 16u << 20;
  void drain() {
    if (ok_ && !buf_.empty()) ok_ = flush_(std::string_view(buf_));
    buf_.clear();
  }
  Flush flush_;
  std::string buf_;
  // Once false it stays false, so flush_ is not called again after a failure and later pieces have
  // no effect.
  bool ok_ = true;
};

}  // namespace

std::uint64_t Output::size() const {
  std::uint64_t n = 0;
  for_each_piece([&](std::string_view p) { n += p.size(); });
  return n;
}

std::string Output::to_string() const {
  std::string s;
  s.reserve(static_cast<std::size_t>(size()));
  for_each_piece([&](std::string_view p) { s.append(p); });
  return s;
}

void Output::write_into(char* out) const {
  // The pieces in slices of at most kSlice bytes, copied side by side: a large output is mostly
  // a few long runs of unchanged source bytes, and a fresh destination costs a page fault per
  // page, which several threads take faster than one.
  constexpr std::size_t kSlice = std::size_t{4} << 20;
  struct Slice {
    const char* from;
    std::size_t size;
    char* to;
  };
  // The serial walk fixes each slice's destination, so the parallel copies write to disjoint
  // ranges and need no lock. A 9 MiB piece becomes slices of 4, 4 and 1 MiB.
  std::vector<Slice> slices;
  for_each_piece([&](std::string_view p) {
    for (std::size_t k = 0; k < p.size(); k += kSlice) {
      const std::size_t n = std::min(kSlice, p.size() - k);
      slices.push_back({p.data() + k, n, out});
      out += n;
    }
  });
  parallel_index_for(slices.size(), [&](std::size_t k) {
    std::memcpy(slices[k].to, slices[k].from, slices[k].size);
  });
}

Result<std::string> build_ifczip(std::string_view out_path, const Output& output) {
  // The size is given before any data, so the output is walked twice, and both walks must yield
  // the same bytes.
  auto w = zip::SingleMemberWriter::start(ifczip_member_name(out_path), output.size());
  if (!w) return std::unexpected(w.error());
  std::string error;
  BlockBuffer buf([&](std::string_view block) -> bool {
    stop_point();
    auto r = w->add(block);
    // The flush callback can only say stop or go on, so the message is kept here for the return
    // after finish().
    if (!r) error = r.error();
    return r.has_value();
  });
  output.for_each_piece([&](std::string_view p) { buf.add(p); });
  if (!buf.finish()) return fail(std::move(error));
  return w->finish();
}

namespace {

std::unexpected<OutputError> os_error(const IoError& e) {
  return std::unexpected(OutputError{OutputError::Kind::Write, e.render(), e.system_code()});
}

}  // namespace

Result<platform::AtomicFile, OutputError> write_edited_output(std::string_view out_path, const Output& output) {
  if (wants_ifczip(out_path)) {
    auto z = build_ifczip(out_path, output);
    if (!z) return std::unexpected(OutputError{OutputError::Kind::Compress, ".ifczip: " + z.error()});
    // The archive is complete in memory by now, so a compression failure returns before any
    // temporary file is made.
    auto file = platform::write_temporary(out_path, *z);
    if (!file) return os_error(file.error());
    return std::move(*file);
  }
  auto file = platform::AtomicFile::create(out_path);
  if (!file) return os_error(file.error());
  IoError code;
  BlockBuffer buf([&](std::string_view block) -> bool {
    stop_point();
    auto r = file->write(block);
    if (!r) code = r.error();
    return r.has_value();
  });
  output.for_each_piece([&](std::string_view p) { buf.add(p); });
  if (!buf.finish()) return os_error(code);
  // Comes after buf.finish(), which still writes the last partial block to the file.
  if (auto f = file->finish(); !f) return os_error(f.error());
  return std::move(*file);
}

Result<void, OutputError> publish_edited_output(platform::AtomicFile& file) {
  if (auto p = file.publish(); !p) return os_error(p.error());
  return {};
}

}  // namespace brenlow::doc
