#include "bundle/parquet_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arrow/util/io_util.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "bundle/writer_memory.h"
#include "platform/atomic_file.h"
#include "platform/io_error.h"
#include "util/numfmt.h"
#include "util/stop.h"

namespace brenlow::bundle {
namespace {

std::string os_text(int code) { return IoError::os(code).render(); }

#ifdef BRENLOW_FAULT_INJECTION
bool injected(const char* name, int value) {
  const char* f = std::getenv(name);
  return f && std::atoi(f) == value;
}
#endif

// Test builds only: BRENLOW_INJECT_PUBLISH_FAULT=n makes the n-th rename of a publish (1-based)
// fail with EIO, whether it exchanges two names or replaces one, so the tests can see what a
// publish that breaks half way leaves behind; BRENLOW_INJECT_ROLLBACK_FAULT=1 makes every step that
// gives a name its old file back fail too.
bool rename_fault_injected([[maybe_unused]] int ordinal) {
#ifdef BRENLOW_FAULT_INJECTION
  if (injected("BRENLOW_INJECT_PUBLISH_FAULT", ordinal)) {
    errno = EIO;
    return true;
  }
#endif
  return false;
}

bool rollback_fault_injected() {
#ifdef BRENLOW_FAULT_INJECTION
  if (injected("BRENLOW_INJECT_ROLLBACK_FAULT", 1)) {
    errno = EIO;
    return true;
  }
#endif
  return false;
}

int rename_checked(const char* from, const char* to, int ordinal) {
  if (rename_fault_injected(ordinal)) return -1;
  return ::rename(from, to);
}

// Swaps the files at the two names, both of which must exist. Test builds only:
// BRENLOW_INJECT_NO_EXCHANGE=1 makes the file system refuse it (EINVAL), as network and older
// file systems do.
int exchange_checked(const char* from, const char* to, int ordinal) {
#ifdef BRENLOW_FAULT_INJECTION
  if (injected("BRENLOW_INJECT_NO_EXCHANGE", 1)) {
    errno = EINVAL;
    return -1;
  }
#endif
  if (rename_fault_injected(ordinal)) return -1;
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
}

// Test builds only: BRENLOW_INJECT_NO_LINKS=1 makes the file system refuse hard links (EPERM),
// as some network and FUSE file systems do.
int link_checked(const char* from, const char* to) {
#ifdef BRENLOW_FAULT_INJECTION
  if (injected("BRENLOW_INJECT_NO_LINKS", 1)) {
    errno = EPERM;
    return -1;
  }
#endif
  return ::link(from, to);
}

// Why a publish stops: the system's error number, and the text that says so when the error
// number alone would not.
struct Refusal {
  int code = 0;
  std::string why;
  std::string path;  // the file the error number is about, when not the final name of the publish

  Refusal() = default;
  Refusal(int c, std::string w, std::string p = {}) : code(c), why(std::move(w)), path(std::move(p)) {}
};

// The file at a final name kept under a temporary name of its own while a publish may still need
// to put it back, and locked meanwhile, so that no writer's sweep takes it for a stale temporary.
// The final name itself is never left: it holds the old file until the new one replaces it.
struct Kept {
  std::optional<std::string> backup;
  int lock_fd = -1;
  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() {
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

// Copies the bytes of `from` to `to` (both open), by cloning where the file system can.
bool copy_bytes(int from, int to, off_t size) {
  if (::ioctl(to, FICLONE, from) == 0) return true;
  off_t done = 0;
  while (done < size) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(size - done), 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) return true;  // the file got shorter: what there was is copied
    if (errno == EINTR) continue;
    break;
  }
  if (done >= size) return true;
  // No copy_file_range here (or across these files): plain reads and writes.
  if (::lseek(from, done, SEEK_SET) != done || ::lseek(to, done, SEEK_SET) != done) return false;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t r = ::read(from, buf.data(), buf.size());
    if (r == 0) return true;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t w = 0; w < r;) {
      const ssize_t k = ::write(to, buf.data() + w, static_cast<std::size_t>(r - w));
      if (k < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      w += k;
    }
  }
}

// A copy of the regular file `from` (open) under a fresh temporary sibling of `final`, with its
// permission bits, on disk; locked through the returned descriptor. Empty on failure, with the
// system's error number in `error`.
std::optional<std::string> copy_old_file(const std::string& final, int from, const struct stat& st, int& lock_fd,
                                         int& error) {
  platform::TempSibling copy = platform::create_temp_sibling(final);
  if (copy.fd < 0) {
    error = copy.error;
    return std::nullopt;
  }
  if (!copy_bytes(from, copy.fd, st.st_size) || ::fchmod(copy.fd, st.st_mode & 07777) != 0 ||
      (::fsync(copy.fd) != 0 && errno != EINVAL && errno != EROFS)) {
    error = errno != 0 ? errno : EIO;
    ::close(copy.fd);
    ::unlink(copy.name.c_str());
    return std::nullopt;
  }
  lock_fd = copy.fd;
  return copy.name;
}

// The file at a final name before the publish: opened (and locked, shared) before it gets a
// second name, where it can be. Where it cannot be opened (another user's file that the caller
// may not read) or locked (no locks on this file system), the sweep still spares it: it cannot
// open it either, or it is young.
struct OldFile {
  bool present = false;  // a file that the new one replaces (not a directory, which refuses it)
  int fd = -1;
  int open_error = 0;
  struct stat st {};
  OldFile() = default;
  OldFile(const OldFile&) = delete;
  OldFile& operator=(const OldFile&) = delete;
  ~OldFile() {
    if (fd >= 0) ::close(fd);
  }
};

// 0, or the system's error number when what is at `final` cannot be told.
int open_old_file(const std::string& final, OldFile& old) {
  if (::lstat(final.c_str(), &old.st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(old.st.st_mode)) return 0;
  old.fd = ::open(final.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  old.open_error = errno;
  if (old.fd >= 0) {
    (void)::flock(old.fd, LOCK_SH | LOCK_NB);
    if (::fstat(old.fd, &old.st) != 0 || !S_ISREG(old.st.st_mode)) return S_ISDIR(old.st.st_mode) ? EISDIR : EINVAL;
  }
  old.present = true;
  return 0;
}

// Keeps the old file reachable under a fresh temporary name without ever taking it from `final`,
// where names cannot be exchanged: a hard link when the file system allows one, else a copy. The
// lock on the old file (or its copy) is then held through `lock_fd`.
std::optional<std::string> keep_old_file(const std::string& final, OldFile& old, int& lock_fd, Refusal& refusal) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string backup = platform::temp_sibling_name(final);
    platform::before_publish_step();
    if (link_checked(final.c_str(), backup.c_str()) == 0) {
      lock_fd = std::exchange(old.fd, -1);
      return backup;
    }
    if (errno == EEXIST) continue;
    // No links here: the old file is copied, which leaves it where it is.
    const int link_error = errno;
    int copy_error = old.open_error;
    if (old.fd >= 0) {
      const int flags = ::fcntl(old.fd, F_GETFL);
      if (flags >= 0) ::fcntl(old.fd, F_SETFL, flags & ~O_NONBLOCK);
      if (auto copied = copy_old_file(final, old.fd, old.st, lock_fd, copy_error)) return copied;
    }
    refusal = {copy_error, fmt::format("the old file cannot be kept to put it back should the publish fail: no "
                                       "exchange of names on this file system, no hard link ({}), no copy ({})",
                                       os_text(link_error), os_text(copy_error))};
    return std::nullopt;
  }
  refusal = {EEXIST, os_text(EEXIST)};
  return std::nullopt;
}

// Puts the new file at its final name, the old file (if any) kept in `kept` until the publish
// ends: the two names exchanged where the file system can (the old file is then at the temporary
// name), else the old file linked or copied before the rename. `pending` says whether the
// temporary name still holds the new file.
std::optional<Refusal> put_in_place(const std::string& temp, const std::string& final, bool& pending, Kept& kept,
                                    int ordinal, const LastLook& last_look) {
  OldFile old;
  if (const int error = open_old_file(final, old)) return Refusal{error, os_text(error)};
  if (old.present) {
    platform::before_publish_step();
    if (last_look) last_look();
    if (exchange_checked(temp.c_str(), final.c_str(), ordinal) == 0) {
      // Only a regular file is replaced: what took the name after it was looked at goes back.
      struct stat now;
      if (::lstat(temp.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) {
        const int error = S_ISDIR(now.st_mode) ? EISDIR : EINVAL;
        ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final.c_str(), RENAME_EXCHANGE);
        return Refusal{error, os_text(error)};
      }
      pending = false;
      kept.backup = temp;
      kept.lock_fd = std::exchange(old.fd, -1);
      return std::nullopt;
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOENT) return Refusal{error, os_text(error)};
    if (error != ENOENT) {
      Refusal refusal;
      kept.backup = keep_old_file(final, old, kept.lock_fd, refusal);
      if (!kept.backup) return refusal;
    }
  }
  platform::before_publish_step();
  if (last_look) last_look();
  if (rename_checked(temp.c_str(), final.c_str(), ordinal) != 0) {
    const int error = errno;
    return Refusal{error, os_text(error)};
  }
  pending = false;
  return std::nullopt;
}

// Test builds only: BRENLOW_INJECT_LOCK_ERROR=n makes the folder lock of a publish fail with the
// system's error number n (95 EOPNOTSUPP, or 37 ENOLCK as NFS without its lock service gives:
// a file system without locks), and BRENLOW_INJECT_LOCK_WAIT_PAUSE=1 stops the process (SIGSTOP)
// when it first finds the folder locked by another, so the tests can see it wait there.
int flock_checked(int fd, int operation) {
#ifdef BRENLOW_FAULT_INJECTION
  if (const char* f = std::getenv("BRENLOW_INJECT_LOCK_ERROR"); f && std::atoi(f) > 0) {
    errno = std::atoi(f);
    return -1;
  }
#endif
  return ::flock(fd, operation);
}

void on_lock_found_taken() {
#ifdef BRENLOW_FAULT_INJECTION
  if (injected("BRENLOW_INJECT_LOCK_WAIT_PAUSE", 1)) ::raise(SIGSTOP);
#endif
}

// Calls `attempt` until it gives a value. Between tries it sleeps, 1 ms at first and twice as long
// each time up to 50 ms, with no lock of ours held, and looks for a stop (throws Stopped): the wait
// lasts as long as what it waits for, and Ctrl-C ends it.
template <class Attempt>
auto wait_in_slices(Attempt attempt) {
  std::chrono::microseconds slice{1000};
  for (;;) {
    if (auto answer = attempt()) return *answer;
    stop_point();
    std::this_thread::sleep_for(slice);
    slice = std::min<std::chrono::microseconds>(2 * slice, std::chrono::milliseconds(50));
  }
}

// The error numbers by which a file system says it has no locks (or none on a folder).
bool no_locks_here(int error) {
  return error == EOPNOTSUPP || error == ENOTSUP || error == ENOLCK || error == EINVAL || error == ENOSYS ||
         error == EBADF;
}

// The descriptors of the publish locks this process holds or waits for, closed in a forked child:
// the child has no thread to let them go, and must not keep another's publish waiting for it.
// Slots, not a list under a lock, so that the child's handler takes no lock a thread of the
// parent may have held at the fork. A slot holds the descriptor plus one (0: free).
constexpr int kLockSlots = 64;
std::atomic<int> g_lock_fds[kLockSlots];

// The turn of the thread of this process that publishes without the folder's lock (0: nobody's),
// by which such publishes take turns. A word rather than a mutex, so that a child forked while a
// thread of the parent held the turn starts with it free, and a publish carried into that child
// by the fork lets go of its own turn only, never one the child's threads took since.
std::atomic<std::uint64_t> g_publish_turn{0};
std::atomic<std::uint64_t> g_last_turn{0};

void forget_the_parents_publishes_in_child() {
  for (std::atomic<int>& slot : g_lock_fds) {
    if (const int held = slot.exchange(0)) ::close(held - 1);
  }
  g_publish_turn.store(0);
}

// Registered as the library loads: registering waits for a fork under way (see made_once).
[[maybe_unused]] const bool g_publishes_fork_handler =
    ::pthread_atfork(nullptr, nullptr, forget_the_parents_publishes_in_child) == 0;

// A turn for one publish without the lock: a number no publish of this process (or of a parent it
// was forked from) had before.
std::uint64_t new_publish_turn() {
  return g_last_turn.fetch_add(1) + 1;
}

bool take_publish_turn(std::uint64_t turn) {
  std::uint64_t free = 0;
  return g_publish_turn.compare_exchange_strong(free, turn);
}

void give_back_publish_turn(std::uint64_t turn) { (void)g_publish_turn.compare_exchange_strong(turn, 0); }

void register_lock_fd(int fd) {
  for (std::atomic<int>& slot : g_lock_fds) {
    int free = 0;
    if (slot.compare_exchange_strong(free, fd + 1)) return;
  }
  // Every slot taken: the descriptor still closes at an exec (O_CLOEXEC).
}

void close_lock_fd(int fd) {
  for (std::atomic<int>& slot : g_lock_fds) {
    int mine = fd + 1;
    if (slot.compare_exchange_strong(mine, 0)) break;
  }
  ::close(fd);
}

// True when `path` names the file open at `fd`.
bool names_file(const std::string& path, int fd) {
  struct stat at, open;
  return ::lstat(path.c_str(), &at) == 0 && ::fstat(fd, &open) == 0 && at.st_dev == open.st_dev &&
         at.st_ino == open.st_ino;
}

// The lock by which the publishes of every process into one folder take turns: an exclusive
// flock on the file kLockName in the folder, which exists only while a publish holds it. A
// publish opens the file (making it, readable by every user, when there is none), locks it, and
// goes on once the name still leads to the file it locked; it removes the file before it lets go,
// so that whoever waited on the file it removed opens a new one. The folder itself is never
// locked: a lock that a user takes on it (`flock DIR cmd`) is theirs and never holds a publish. A
// child forked meanwhile closes its copy of the descriptor (and one that keeps it holds a removed
// file), so no child ever holds another's publish; a killed holder's lock goes with its process,
// and the next publish removes the file it left. Two threads of one process each open the file,
// so their locks exclude each other as two processes' do.
//
// The lock is waited for in slices (wait_in_slices). Where the file system has no locks, or the
// file cannot be made or opened (a folder the caller may not write, a file of another user's that
// the caller may not read), or something else is at its name (left as it is), the publish goes on
// without it: the threads of this process still take turns, and the bundle token lets a reader
// refuse the tables of two calls.
class FolderLock {
 public:
  static constexpr std::string_view kLockName = ".brenlow-publishing";

  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) {
      // Removed while still held: nobody can have taken the name over meanwhile.
      if (held_ && names_file(path_, fd_)) ::unlink(path_.c_str());
      close_lock_fd(fd_);
    }
    if (turn_ != 0) give_back_publish_turn(turn_);
  }

  // Waits for the lock of the folder of `output`; the refusal when it cannot be taken for another
  // reason than a file system without locks. Throws Stopped when the call is asked to stop first.
  std::optional<Refusal> take(std::string_view output) {
    const std::size_t slash = output.rfind('/');
    folder_ = slash == std::string_view::npos ? std::string(".")
                                               : std::string(output.substr(0, slash == 0 ? 1 : slash));
    path_ = (folder_ == "/" ? folder_ : folder_ + "/") + std::string(kLockName);
    bool found_taken = false;
    return wait_in_slices([&]() -> Answer {
      for (;;) {
        if (fd_ < 0) {
          if (auto answer = open_file()) return answer;
        }
        if (flock_checked(fd_, LOCK_EX | LOCK_NB) != 0) {
          const int error = errno;
          if (error == EWOULDBLOCK || error == EINTR) {
            if (!std::exchange(found_taken, true)) on_lock_found_taken();
            return std::nullopt;
          }
          if (created_) ::unlink(path_.c_str());
          if (no_locks_here(error)) return go_without(about_file(error));
          return Answer(std::in_place, refused(error));
        }
        // Locked: ours unless its holder removed it (or something else took the name) meanwhile.
        if (names_file(path_, fd_)) {
          held_ = true;
          return Answer(std::in_place);
        }
        close_lock_fd(std::exchange(fd_, -1));
        created_ = false;
      }
    });
  }

  // Empty while the folder is locked; else why it could not be, for the caller's warning.
  const std::string& unlocked_why() const { return unlocked_why_; }

 private:
  // Empty while the lock is still to be waited for; then no refusal (taken, or gone without), or one.
  using Answer = std::optional<std::optional<Refusal>>;

  // Opens the lock file, or makes it when there is none; an answer when the publish cannot use it.
  // Anything but a regular file at its name (a FIFO, a socket, a device, a folder, a symbolic link)
  // is left as it is, unopened: opening a FIFO or a device may wait or act on it.
  Answer open_file() {
    created_ = false;
    if (auto answer = not_a_regular_file()) return answer;
    for (;;) {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd_ < 0 && errno == ENOENT) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd_ < 0 && errno == EEXIST) continue;  // made by another meanwhile
        if (fd_ >= 0) {
          created_ = true;
          (void)::fchmod(fd_, 0644);  // whatever the umask: every user who may publish here opens it
        }
      }
      break;
    }
    if (fd_ < 0) {
      const int error = errno;
      if (error == EINTR) return std::nullopt;
      // Something else put there meanwhile (a socket gives ENXIO, a link ELOOP).
      if (auto answer = not_a_regular_file()) return answer;
      if (error == EACCES || error == EPERM || error == EROFS || error == ELOOP) return go_without(about_file(error));
      return Answer(std::in_place, refused(error));
    }
    register_lock_fd(fd_);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return go_without(about_file(errno));
    if (!S_ISREG(st.st_mode)) return go_without(of_kind(st.st_mode));
    return std::nullopt;
  }

  // Goes on without the lock when something other than a regular file is at the lock file's name.
  Answer not_a_regular_file() {
    struct stat at {};
    if (::lstat(path_.c_str(), &at) != 0 || S_ISREG(at.st_mode)) return std::nullopt;
    return go_without(of_kind(at.st_mode));
  }

  // Why the lock cannot be had: the system's error about the lock file, or what is at its name.
  std::string about_file(int error) const { return fmt::format("{}: {}", path_, os_text(error)); }
  std::string of_kind(unsigned mode) const {
    return fmt::format("{} is {}, not a regular file", path_, file_type_name(mode));
  }

  Answer go_without(std::string why) {
    if (fd_ >= 0) close_lock_fd(std::exchange(fd_, -1));
    created_ = false;
    unlocked_why_ = what_cannot_be_done(why);
    const std::uint64_t turn = new_publish_turn();
    wait_in_slices([&]() -> std::optional<bool> {
      if (take_publish_turn(turn)) return true;
      return std::nullopt;
    });
    turn_ = turn;
    return Answer(std::in_place);
  }

  std::string what_cannot_be_done(std::string_view why) const {
    return fmt::format("cannot lock {} to keep other processes from publishing into this folder at the same time: {}",
                       folder_, why);
  }

  Refusal refused(int code) const { return {code, what_cannot_be_done(about_file(code)), path_}; }

  std::string folder_;
  std::string path_;
  int fd_ = -1;
  bool created_ = false;  // the file at path_ was made by this lock
  bool held_ = false;
  std::uint64_t turn_ = 0;  // the turn this publish took without the lock (0: none)
  std::string unlocked_why_;
};

// The compressor's own name for an allocation of its that failed, which the library passes on as
// an I/O error ("ZSTD compression failed: Allocation error : not enough memory"; the same after
// "ZSTD decompression failed: ").
constexpr std::string_view kCompressorOutOfMemory = "Allocation error : not enough memory";

// The library's text for a file footer (or page header) whose decoding ran out of memory: the
// decoder's std::bad_alloc, caught and passed on as a text, which otherwise reads as a damaged file.
constexpr std::string_view kDecoderOutOfMemory = "Couldn't deserialize thrift: std::bad_alloc";

// The library's text for a footer or page header it could not decode: kDecoderFailed, the
// decoder's reason and a line feed; for a page header kPageHeaderFailed follows. The library makes
// the text in a string stream, which drops, without a word, what it finds no memory for: a text
// cut short of its form is memory that ran out as it was made (typically "Couldn't deseri", as
// much as the stream holds before its first allocation).
constexpr std::string_view kDecoderFailed = "Couldn't deserialize thrift: ";
constexpr std::string_view kPageHeaderFailed = "Deserializing page header failed.\n";

bool decoder_text_cut(std::string_view text) {
  std::size_t same = 0;
  while (same < text.size() && same < kDecoderFailed.size() && text[same] == kDecoderFailed[same]) ++same;
  if (same == 0) return false;
  // Cut within the opening words, the page header's sentence (whole or cut) after them or not.
  if (same < kDecoderFailed.size()) return kPageHeaderFailed.starts_with(text.substr(same));
  // The reason runs to the first line feed.
  const std::size_t end = text.find('\n', same);
  if (end == std::string_view::npos) return true;
  const std::string_view rest = text.substr(end + 1);
  // A reason cut short, then the page header's whole sentence, whose line feed ends the text.
  if (rest.empty()) return text.ends_with(kPageHeaderFailed);
  return rest != kPageHeaderFailed && kPageHeaderFailed.starts_with(rest);
}

}  // namespace

void throw_if_out_of_memory(const arrow::Status& status) {
  if (status.IsOutOfMemory()) throw std::bad_alloc();
  if (status.IsIOError() && std::string_view(status.message()).ends_with(kCompressorOutOfMemory)) {
    throw std::bad_alloc();
  }
  throw_if_text_out_of_memory(status.message());
}

void throw_if_text_out_of_memory(std::string_view library_text) {
  if (library_text.find(kDecoderOutOfMemory) != std::string_view::npos || decoder_text_cut(library_text)) {
    throw std::bad_alloc();
  }
}

ParquetWriteError ParquetWriteError::facility(const arrow::Status& status) {
  throw_if_out_of_memory(status);
  return {Kind::Facility, status.ToString(), arrow::internal::ErrnoFromStatus(status), {}};
}

ParquetWriteError ParquetWriteError::about(std::string_view final_path) && {
  if (os_code != 0 && path.empty()) path = final_path;
  return std::move(*this);
}

ParquetWriteError ParquetWriteError::wrapped(std::string_view prefix) const {
  ParquetWriteError e = general(fmt::format("{}{}", prefix, display()));
  e.os_code = os_code;
  e.path = path;
  return e;
}

std::string ParquetWriteError::display() const {
  return kind == Kind::General ? "Parquet error: " + message : message;
}

std::shared_ptr<parquet::WriterProperties> parquet_writer_properties(arrow::MemoryPool* pool) {
  parquet::WriterProperties::Builder b;
  b.memory_pool(pool)
      ->compression(arrow::Compression::ZSTD)
      ->compression_level(1)
      ->enable_dictionary()
      ->version(parquet::ParquetVersion::PARQUET_2_6)
      ->data_page_version(parquet::ParquetDataPageVersion::V1)
      ->enable_statistics()
      ->data_pagesize(1 << 20)
      ->dictionary_pagesize_limit(1 << 20)
      ->max_rows_per_page(20000)
      ->write_batch_size(1024)
      ->max_row_group_length(1 << 20);
  return b.build();
}

std::shared_ptr<parquet::ArrowWriterProperties> parquet_arrow_writer_properties() {
  return parquet::ArrowWriterProperties::Builder().store_schema()->build();
}

std::string unit_scale_text(std::optional<double> unit_scale) { return fmt_double(unit_scale.value_or(1.0)); }

std::shared_ptr<const arrow::KeyValueMetadata> brenlow_schema_metadata(std::optional<double> unit_scale,
                                                                       std::string_view token) {
  std::vector<std::string> keys{std::string(kUnitScaleKey), std::string(kVersionKey)};
  std::vector<std::string> values{unit_scale_text(unit_scale), std::string(kBrenlowVersion)};
  if (!token.empty()) {
    keys.emplace_back(kBundleTokenKey);
    values.emplace_back(token);
  }
  return arrow::KeyValueMetadata::Make(std::move(keys), std::move(values));
}

std::string new_bundle_token() {
  return fmt::format("{:016x}{:016x}", platform::random_u64(), platform::random_u64());
}

Result<TempOutput, ParquetWriteError> TempOutput::create(std::string final_path) {
  if (final_path.find('\0') != std::string::npos) {
    return std::unexpected(ParquetWriteError::general(
        fmt::format("create {}: file name contained an unexpected NUL byte", final_path)));
  }
  TempOutput out;
  out.final_ = std::move(final_path);
  platform::TempSibling tmp = platform::create_temp_sibling(out.final_);
  out.temp_ = std::move(tmp.name);
  const int fd = tmp.fd;
  if (fd < 0) {
    return std::unexpected(
        ParquetWriteError::os(fmt::format("create {}: {}", out.temp_, os_text(tmp.error)), tmp.error, out.final_));
  }
  out.pending_ = true;
  auto stream = arrow::io::FileOutputStream::Open(fd);  // owns fd from here, also on failure
  if (!stream.ok()) {
    auto err = ParquetWriteError::facility(stream.status()).about(out.final_);
    out.discard();
    return std::unexpected(std::move(err));
  }
  out.stream_ = std::move(*stream);
  return out;
}

TempOutput TempOutput::adopt(std::string final_path, std::string temp_path) {
  TempOutput out;
  out.final_ = std::move(final_path);
  out.temp_ = std::move(temp_path);
  out.pending_ = true;
  out.finished_ = true;
  return out;
}

TempOutput::TempOutput(TempOutput&& o) noexcept
    : final_(std::move(o.final_)), temp_(std::move(o.temp_)), stream_(std::move(o.stream_)),
      pending_(std::exchange(o.pending_, false)), finished_(o.finished_), generation_(o.generation_) {}

TempOutput& TempOutput::operator=(TempOutput&& o) noexcept {
  if (this != &o) {
    discard();
    final_ = std::move(o.final_);
    temp_ = std::move(o.temp_);
    stream_ = std::move(o.stream_);
    pending_ = std::exchange(o.pending_, false);
    finished_ = o.finished_;
    generation_ = o.generation_;
  }
  return *this;
}

TempOutput::~TempOutput() { discard(); }

void TempOutput::discard() {
  if (stream_) {
    // Closed and let go of at work of the pool's, as all of Arrow's work (see create_substrate_sink).
    // At no work before, the thread waits for a fork under way, which waits for nothing this thread
    // holds (a publish lock included: no thread at work waits for one); in a forked child none is.
    const PoolWork in_arrow;
    if (!stream_->closed()) (void)stream_->Close();
    stream_.reset();
  }
  if (pending_) {
    if (pool_generation() == generation_) ::unlink(temp_.c_str());
    pending_ = false;
  }
}

Result<void, ParquetWriteError> TempOutput::finish() {
  if (stream_ && !stream_->closed()) {
    // The data reaches the disk before the name does, so a crash never publishes an empty file.
    (void)::fsync(stream_->file_descriptor());
    // At work of the pool's, as all of Arrow's work (see create_substrate_sink).
    const PoolWork in_arrow;
    if (auto st = stream_->Close(); !st.ok()) return std::unexpected(ParquetWriteError::facility(st).about(final_));
  }
  finished_ = true;
  platform::remove_stale_temporaries(final_);
  return {};
}

Result<ParquetWriter, ParquetWriteError> open_parquet_writer(const TempOutput& file,
                                                             const std::shared_ptr<arrow::Schema>& schema) {
  auto memory = std::make_shared<WriterMemory>();
  auto writer = parquet::arrow::FileWriter::Open(*schema, memory.get(), file.stream(),
                                                 parquet_writer_properties(memory.get()),
                                                 parquet_arrow_writer_properties());
  if (!writer.ok()) return std::unexpected(ParquetWriteError::facility(writer.status()).about(file.final_path()));
  return ParquetWriter(writer->release(), ParquetWriterDelete{std::move(memory)});
}

Result<void, ParquetWriteError> publish_together(std::span<TempOutput* const> files,
                                                 const BeforeRenames& before_renames, const LastLook& last_look) {
  for (TempOutput* f : files) {
    if (!f->finished_) (void)f->finish();
  }
  auto discard_all = [&] {
    for (TempOutput* f : files) f->discard();
  };
  auto failed = [](const TempOutput& f, const Refusal& refusal) {
    return std::unexpected(ParquetWriteError::os(fmt::format("publish {}: {}", f.final_, refusal.why), refusal.code,
                                                 refusal.path.empty() ? f.final_ : refusal.path));
  };

  // Every final name is checked before any is replaced: one that is not a regular file (a FIFO,
  // a symbolic link, a directory) is left as it is and the whole publish is refused.
  for (TempOutput* f : files) {
    if (auto refused = platform::refuse_special_output(f->final_)) {
      discard_all();
      return failed(*f, {refused->system_code(), refused->render()});
    }
  }
  // One file needs no copy of its old one: the rename either replaces it whole or leaves it.
  if (files.size() == 1) {
    TempOutput& f = *files[0];
    platform::before_publish_step();
    if (rename_checked(f.temp_.c_str(), f.final_.c_str(), 1) != 0) {
      const int error = errno;
      discard_all();
      return failed(f, {error, os_text(error)});
    }
    f.pending_ = false;
    return {};
  }

  // Several files: the publishes of other processes (and threads) into this folder wait meanwhile,
  // so that none of them puts its files between these.
  FolderLock folder;
  try {
    if (auto refused = folder.take(files[0]->final_)) {
      discard_all();
      return failed(*files[0], *refused);
    }
    if (before_renames && !before_renames(folder.unlocked_why().empty() ? nullptr : &folder.unlocked_why())) {
      discard_all();
      return std::unexpected(ParquetWriteError::general("not published: the caller withdrew it"));
    }
  } catch (...) {
    discard_all();
    throw;
  }
  // Each old file is kept under a second name until every new file is in place, so that a rename
  // failing half way can give every name its old file back. No name is ever without a whole file:
  // a process killed at any step leaves each final name holding its old file or its new one.
  std::vector<Kept> kept(files.size());
  auto drop_backups = [&] {
    for (std::size_t j = 0; j < files.size(); ++j) {
      if (!kept[j].backup) continue;
      platform::before_publish_step();
      ::unlink(kept[j].backup->c_str());
    }
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    TempOutput& f = *files[i];
    std::optional<Refusal> refused;
    if (i == 0) {
      // Up to the first rename the caller may still withdraw the publish (a stop): nothing is
      // replaced then, and the old file's second name goes.
      try {
        refused = put_in_place(f.temp_, f.final_, f.pending_, kept[i], 1, last_look);
      } catch (...) {
        drop_backups();
        discard_all();
        throw;
      }
    } else {
      refused = put_in_place(f.temp_, f.final_, f.pending_, kept[i], static_cast<int>(i) + 1, {});
    }
    if (!refused) continue;
    // Undo the renames already done, newest first: each final name gets its earlier file back
    // (the kept one renamed over it), or loses the new one when it had none. Should a step of that
    // fail too, the error says what each name holds then, and where an old file is kept.
    std::vector<std::string> held(files.size(), "unchanged");
    bool undone = true;
    for (std::size_t j = i; j-- > 0;) {
      const std::string& final = files[j]->final_;
      platform::before_publish_step();
      if (kept[j].backup) {
        if (!rollback_fault_injected() && ::rename(kept[j].backup->c_str(), final.c_str()) == 0) {
          held[j] = "its old file again";
        } else {
          // The old file stays under its kept name, which the error gives.
          held[j] = fmt::format("the new file, its old one kept as {} ({})", *kept[j].backup, os_text(errno));
          undone = false;
        }
        kept[j].backup.reset();
      } else if ((!rollback_fault_injected() && ::unlink(final.c_str()) == 0) || errno == ENOENT) {
        held[j] = "no file again";
      } else {
        held[j] = fmt::format("the new file, where there was none before ({})", os_text(errno));
        undone = false;
      }
    }
    drop_backups();
    discard_all();
    if (!undone) {
      std::string states;
      for (std::size_t j = 0; j < files.size(); ++j) {
        states += fmt::format("{}{}: {}", j == 0 ? "" : "; ", files[j]->final_, held[j]);
      }
      refused->why = fmt::format("{}; putting the old files back failed too, so the names now hold: {}", refused->why,
                                 states);
    }
    return failed(f, *refused);
  }
  drop_backups();
  return {};
}

}  // namespace brenlow::bundle
