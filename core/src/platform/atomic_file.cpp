#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

// The process id of a temporary of `base` named `name` ("<base>.tmp.<pid>.<16 hex digits>"), or
// 0 when the name is not one.
pid_t temporary_owner(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return 0;
  name.remove_prefix(base.size());
  if (!name.starts_with(".tmp.")) return 0;
  name.remove_prefix(5);
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 9) return 0;
  std::int64_t pid = 0;
  for (char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  const std::string_view hex = name.substr(dot + 1);
  if (hex.size() != 16) return 0;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

std::optional<IoError> refuse_special_output(std::string_view path) {
  struct stat st;
  if (::lstat(std::string(path).c_str(), &st) != 0) {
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

void remove_stale_temporaries(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string_view::npos ? std::string(".")
                          : slash == 0                    ? std::string("/")
                                                          : std::string(path.substr(0, slash));
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.empty()) return;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    const pid_t owner = temporary_owner(e->d_name, base);
    if (owner <= 0 || owner == self) continue;
    // Still running (or not ours to signal, which also means it exists): its file is in use.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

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
  if (auto refused = refuse_special_output(path)) return std::unexpected(std::move(*refused));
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

Result<void, IoError> AtomicFile::finish() {
  if (auto changed = changed_input_on_this_thread()) {
    discard();
    return std::unexpected(IoError::invalid_data(fmt::format(
        "not written: the input {} was cut short while it was being read", *changed)));
  }
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return std::unexpected(IoError::os(errno));
  remove_stale_temporaries(final_);
  return {};
}

Result<void, IoError> AtomicFile::publish() {
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0 && errno != EINTR) return std::unexpected(IoError::os(errno));
  // Checked again: the name may have been taken by something else while the file was written.
  if (auto refused = refuse_special_output(final_)) return std::unexpected(std::move(*refused));
  if (::rename(temp_.c_str(), final_.c_str()) != 0) return std::unexpected(IoError::os(errno));
  done_ = true;
  return {};
}

Result<void, IoError> AtomicFile::commit() {
  if (auto f = finish(); !f) return f;
  return publish();
}

Result<AtomicFile, IoError> write_temporary(std::string_view path, std::string_view bytes) {
  auto f = AtomicFile::create(path);
  if (!f) return std::unexpected(f.error());
  if (auto w = f->write(bytes); !w) return std::unexpected(w.error());
  if (auto c = f->finish(); !c) return std::unexpected(c.error());
  return f;
}

}  // namespace brenlow::platform
