#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "platform/guarded_map.h"
#include "util/clock.h"
#include "util/once.h"

namespace brenlow::platform {

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

namespace {

// The output name of a temporary named `name` ("<output>.tmp.<pid>.<16 hex digits>"), or none when
// the name is not one.
std::optional<std::string_view> temporary_output(std::string_view name) {
  constexpr std::size_t kHex = 16;
  if (name.size() < kHex + 1) return std::nullopt;
  const std::string_view hex = name.substr(name.size() - kHex);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  name.remove_suffix(kHex);
  if (!name.ends_with('.')) return std::nullopt;
  name.remove_suffix(1);
  std::size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= '0' && name[name.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits > 10) return std::nullopt;
  name.remove_suffix(digits);
  if (!name.ends_with(".tmp.") || name.size() == 5) return std::nullopt;
  name.remove_suffix(5);
  return name;
}

// The temporaries (of any output) that a reading of one directory found.
struct Listing {
  dev_t dev = 0;
  ino_t ino = 0;
  MonoTime read_at;
  std::vector<std::string> names;
};

// The directories read lately, newest last: each is read again only kStaleTemporaryAge later.
struct Listings {
  static constexpr std::size_t kKept = 64;
  std::mutex mu;
  std::deque<Listing> recent;

  Listing* find(const struct stat& dir, MonoTime now) {
    for (Listing& l : recent) {
      if (l.dev == dir.st_dev && l.ino == dir.st_ino && now - l.read_at < kStaleTemporaryAge) return &l;
    }
    return nullptr;
  }
};

// Never destroyed: a writer may still finish at exit. A child forked while another thread held
// the lock has the lock held and not the thread: it starts a list of its own (the old one is left
// as it is).
std::atomic<Listings*> g_listings{nullptr};

void fresh_listings_in_child() {
  if (g_listings.load()) g_listings.store(new (std::nothrow) Listings);
}

// Registered as the library loads: registering waits for a fork under way (see made_once).
[[maybe_unused]] const bool g_listings_fork_handler = pthread_atfork(nullptr, nullptr, fresh_listings_in_child) == 0;

Listings& listings() { return made_once(g_listings); }

// The names in the directory open as `dfd` that are temporaries of some output.
std::vector<std::string> read_temporary_names(int dfd) {
  std::vector<std::string> names;
  const int own = ::dup(dfd);
  if (own < 0) return names;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    if (temporary_output(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// Removes the temporary `name` when nobody holds a lock on it (or the file system keeps none) and
// nobody has changed it for kStaleTemporaryAge. True when it is gone (removed now or before).
bool remove_if_stale(int dfd, const std::string& name) {
  const int fd = ::openat(dfd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool stale = false;
  struct stat st;
  struct timespec now;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::clock_gettime(CLOCK_REALTIME, &now) == 0 &&
      now.tv_sec - st.st_mtim.tv_sec >= kStaleTemporaryAge.count()) {
    stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno == EOPNOTSUPP;
  }
  const bool removed = stale && ::unlinkat(dfd, name.c_str(), 0) == 0;
  ::close(fd);
  return removed;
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
  struct stat dir_st;
  if (::fstat(dfd, &dir_st) != 0) {
    ::close(dfd);
    return;
  }
  Listings& all = listings();
  const MonoTime now = mono_now();
  std::unique_lock lock(all.mu);
  if (!all.find(dir_st, now)) {
    lock.unlock();
    Listing fresh{dir_st.st_dev, dir_st.st_ino, now, read_temporary_names(dfd)};
    lock.lock();
    if (!all.find(dir_st, now)) {
      std::erase_if(all.recent, [&](const Listing& l) { return l.dev == dir_st.st_dev && l.ino == dir_st.st_ino; });
      if (all.recent.size() >= Listings::kKept) all.recent.pop_front();
      all.recent.push_back(std::move(fresh));
    }
  }
  std::vector<std::string> own;
  for (const std::string& name : all.find(dir_st, now)->names) {
    if (temporary_output(name) == base) own.push_back(name);
  }
  lock.unlock();

  std::vector<std::string> gone;
  for (const std::string& name : own) {
    if (remove_if_stale(dfd, name)) gone.push_back(name);
  }
  ::close(dfd);
  if (gone.empty()) return;
  lock.lock();
  if (Listing* l = all.find(dir_st, now)) {
    std::erase_if(l->names, [&](const std::string& n) { return std::find(gone.begin(), gone.end(), n) != gone.end(); });
  }
}

std::string temp_sibling_name(std::string_view path) {
  return fmt::format("{}.tmp.{}.{:016x}", path, static_cast<long>(::getpid()), random_u64());
}

TempSibling create_temp_sibling(std::string_view path) {
  TempSibling t;
#ifdef BRENLOW_FAULT_INJECTION
  // Test builds only: BRENLOW_INJECT_CREATE_ERROR=n makes the system refuse every temporary with
  // the error number n (EROFS, EPERM, ENOSPC, ... as a read-only, locked or full folder would).
  if (const char* f = std::getenv("BRENLOW_INJECT_CREATE_ERROR"); f && std::atoi(f) > 0) {
    t.name = temp_sibling_name(path);
    t.error = std::atoi(f);
    return t;
  }
#endif
  for (int attempt = 0; attempt < 16; ++attempt) {
    t.name = temp_sibling_name(path);
    do {
      t.fd = ::open(t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (t.fd < 0 && errno == EINTR);
    if (t.fd >= 0) {
      // A fresh file: nobody else holds a lock on it. Where the file system keeps no locks, the
      // file is left unlocked, and its age alone keeps it from the sweep.
      (void)::flock(t.fd, LOCK_EX | LOCK_NB);
      return t;
    }
    t.error = errno;
    if (t.error != EEXIST) break;
  }
  return t;
}

void before_publish_step() {
#ifdef BRENLOW_FAULT_INJECTION
  static std::atomic<long> steps{0};
  const long step = steps.fetch_add(1, std::memory_order_relaxed) + 1;
  auto at = [step](const char* name) {
    const char* f = std::getenv(name);
    return f && std::atol(f) == step;
  };
  if (at("BRENLOW_INJECT_PUBLISH_KILL")) ::raise(SIGKILL);
  if (at("BRENLOW_INJECT_PUBLISH_PAUSE")) {
    ::raise(SIGSTOP);
    // A signal sent while the process was stopped lands, once it goes on, on whichever thread
    // runs first: it is given a moment to land before the step is taken.
    ::usleep(50000);
  }
#endif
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
      done_(std::exchange(o.done_, true)), generation_(o.generation_) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!done_) {
    if (pool_generation() == generation_) ::unlink(temp_.c_str());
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

Result<void, IoError> AtomicFile::write_at(std::uint64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    const ssize_t w = ::pwrite(fd_, bytes.data() + done, chunk, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

void AtomicFile::start_writeback(std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)offset, (void)length;
#endif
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
  before_publish_step();
  if (::rename(temp_.c_str(), final_.c_str()) != 0) return std::unexpected(IoError::os(errno));
  done_ = true;
  return {};
}

std::string AtomicFile::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  done_ = true;
  return std::move(temp_);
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
