#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

namespace brenlow::platform {

namespace {

std::uint64_t random_suffix() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

std::string temp_sibling_name(std::string_view path) {
  return fmt::format("{}.tmp.{}.{:016x}", path, static_cast<long>(::getpid()), random_suffix());
}

Result<AtomicFile, int> AtomicFile::create(std::string_view path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = temp_sibling_name(path);
    int fd;
    do {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return AtomicFile(std::string(path), std::move(tmp), fd);
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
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

Result<void, int> AtomicFile::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    const ssize_t w = ::write(fd_, bytes.data() + done, chunk);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

Result<void, int> AtomicFile::commit() {
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return std::unexpected(errno);
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0 && errno != EINTR) return std::unexpected(errno);
  if (::rename(temp_.c_str(), final_.c_str()) != 0) return std::unexpected(errno);
  done_ = true;
  return {};
}

Result<void, int> write_file_atomically(std::string_view path, std::string_view bytes) {
  auto f = AtomicFile::create(path);
  if (!f) return std::unexpected(f.error());
  if (auto w = f->write(bytes); !w) return w;
  return f->commit();
}

}  // namespace brenlow::platform
