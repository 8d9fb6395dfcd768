#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>

#include "platform/guarded_map.h"

namespace brenlow::platform {

namespace {

std::uint64_t random_suffix() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// Refuses a final name that exists as anything but a regular file.
std::optional<IoError> refuse_final_name(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return IoError::os(errno);
  }
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return IoError::os(EISDIR);
  if (S_ISLNK(st.st_mode)) {
    return IoError::invalid_input(
        "the output name is a symbolic link; refusing to replace or follow it (name its target "
        "instead)");
  }
  return IoError::invalid_input(fmt::format(
      "the output name is {}, not a regular file; refusing to replace it", file_type_name(st.st_mode)));
}

}  // namespace

std::string temp_sibling_name(std::string_view path) {
  return fmt::format("{}.tmp.{}.{:016x}", path, static_cast<long>(::getpid()), random_suffix());
}

TempSibling create_temp_sibling(std::string_view path) {
  TempSibling t;
  for (int attempt = 0; attempt < 16; ++attempt) {
    t.name = temp_sibling_name(path);
    do {
      t.fd = ::open(t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (t.fd < 0 && errno == EINTR);
    if (t.fd >= 0) return t;
    t.error = errno;
    if (t.error != EEXIST) break;
  }
  return t;
}

Result<AtomicFile, IoError> AtomicFile::create(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::invalid_input("embedded null byte"));
  }
  if (auto refused = refuse_final_name(std::string(path))) return std::unexpected(std::move(*refused));
  TempSibling tmp = create_temp_sibling(path);
  if (tmp.fd < 0) return std::unexpected(IoError::os(tmp.error));
  return AtomicFile(std::string(path), std::move(tmp.name), tmp.fd);
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : final_(std::move(o.final_)), temp_(std::move(o.temp_)), fd_(std::exchange(o.fd_, -1)),
      done_(std::exchange(o.done_, true)) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!done_) {
    ::unlink(temp_.c_str());
    done_ = true;
  }
}

Result<void, IoError> AtomicFile::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    const ssize_t w = ::write(fd_, bytes.data() + done, chunk);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

Result<void, IoError> AtomicFile::commit() {
  if (auto changed = changed_input_on_this_thread()) {
    discard();
    return std::unexpected(IoError::invalid_data(fmt::format(
        "not written: the input {} was cut short while it was being read", *changed)));
  }
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return std::unexpected(IoError::os(errno));
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0 && errno != EINTR) return std::unexpected(IoError::os(errno));
  // Checked again: the name may have been taken by something else while the file was written.
  if (auto refused = refuse_final_name(final_)) return std::unexpected(std::move(*refused));
  if (::rename(temp_.c_str(), final_.c_str()) != 0) return std::unexpected(IoError::os(errno));
  done_ = true;
  return {};
}

Result<void, IoError> write_file_atomically(std::string_view path, std::string_view bytes) {
  auto f = AtomicFile::create(path);
  if (!f) return std::unexpected(f.error());
  if (auto w = f->write(bytes); !w) return w;
  return f->commit();
}

}  // namespace brenlow::platform
