#pragma once
// Writing a whole file so that readers only ever see the old file or the complete new one: the
// bytes go to a temporary sibling created exclusively (O_EXCL | O_NOFOLLOW, so no existing file
// or symbolic link is ever opened through that name), which is then renamed over the final name.
// The input of an edit can be the output: the old file stays intact until the rename.
//
// Only a regular file is ever replaced. A final name that exists as anything else is refused,
// before anything is written and again just before the rename: a directory with the system's
// EISDIR, a FIFO, socket or device node (the rename would put a plain file in its place, and
// /dev/null would be gone), and a symbolic link, which is neither followed nor replaced: name
// its target to write there. A name holding a NUL byte is refused before any system call.
//
// A writer holds an advisory lock (flock) on its temporary while it writes it. Finishing a write
// also clears what killed writers of the same output left behind: its temporaries
// "<path>.tmp.<pid>.<hex>" that nobody holds a lock on and that nobody has changed for
// kStaleTemporaryAge, far longer than any call. The process id in the name is not asked about:
// it means nothing outside the writer's own namespace, and the folder may be shared with other
// containers and hosts. A live writer there holds its lock, which every host sees where the file
// system shares locks, and changes its file far more often than that where it does not. A
// temporary of another output is never touched.
//
// A process reads a folder for temporaries once per kStaleTemporaryAge: later writes into it
// consider the names of their own output that this reading found, so that a write's cost does
// not grow with the folder's other files. One left since that reading is found by the next.
//
// A file computed from a model that was cut short while it was read (see guarded_map.h) never
// replaces the final name: finish() refuses when a watch of this thread saw such an input.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.h"
#include "util/pool.h"
#include "util/result.h"

namespace brenlow::platform {

// 64 random bits from the system (std::random_device where it has none at hand).
std::uint64_t random_u64();

// The temporary sibling's name: "<path>.tmp.<pid>.<random hex>".
std::string temp_sibling_name(std::string_view path);

// Refuses a final name that exists as anything but a regular file (a directory with the system's
// EISDIR, a symbolic link without following it, a FIFO, socket or device node); none when the
// name is free or a regular file.
std::optional<IoError> refuse_special_output(std::string_view path);

inline constexpr std::chrono::seconds kStaleTemporaryAge{3600};

// Removes the stale temporaries of `path` (see above). Best effort: what cannot be listed, locked
// or removed is left.
void remove_stale_temporaries(std::string_view path);

// A temporary sibling created exclusively for writing, never through an existing file or link,
// trying a few random names, and locked (flock, exclusive) through `fd` for as long as that stays
// open. On success `fd` is open; otherwise it is -1, `error` holds the system's error number and
// `name` the last name tried.
struct TempSibling {
  std::string name;
  int fd = -1;
  int error = 0;
};
TempSibling create_temp_sibling(std::string_view path);

// A file being written under a temporary sibling name. Destroying it before commit() removes
// the temporary file.
class AtomicFile {
 public:
  static Result<AtomicFile, IoError> create(std::string_view path);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  Result<void, IoError> write(std::string_view bytes);
  // Writes `bytes` at `offset` (pwrite), leaving the file position alone: several threads may
  // write their own ranges at once.
  Result<void, IoError> write_at(std::uint64_t offset, std::string_view bytes);
  // Asks the system to begin writing [offset, offset + length) to disk without waiting for it,
  // so that finish() waits for less. Best effort: a failure of that writing is reported by
  // finish() all the same.
  void start_writeback(std::uint64_t offset, std::uint64_t length);
  // Makes the written file ready to be published: refuses one computed from an input cut short,
  // flushes the data to disk and clears the output's stale temporaries. The file stays locked
  // under its temporary name until publish().
  Result<void, IoError> finish();
  // Renames the finished file over the final name.
  Result<void, IoError> publish();
  // finish() and publish().
  Result<void, IoError> commit();
  // Hands the finished file over to a publish of several files together (see
  // bundle::publish_together): closes it and gives its temporary name, which this object then
  // neither publishes nor removes.
  std::string release();
  const std::string& final_path() const { return final_; }

 private:
  AtomicFile(std::string final_name, std::string temp_name, int fd)
      : final_(std::move(final_name)), temp_(std::move(temp_name)), fd_(fd) {}
  void discard();

  std::string final_;
  std::string temp_;
  int fd_ = -1;
  bool done_ = false;
  // The pool's generation at its making: a call carried into a forked child (see
  // pool_generation()) leaves the parent's temporary to the parent.
  std::uint64_t generation_ = pool_generation();
};

// Called before each step of a publish that changes a name in the output's folder (a rename, a
// link, a removal). Test builds only: BRENLOW_INJECT_PUBLISH_KILL=n kills the process (SIGKILL)
// just before the n-th such step it takes (1-based, counted over the whole process), so the tests
// can see what a publish killed at any moment leaves behind; BRENLOW_INJECT_PUBLISH_PAUSE=n stops
// the process (SIGSTOP) there instead, until it is continued (SIGCONT), so the tests can let
// another process run in the middle of a publish. Otherwise it does nothing.
void before_publish_step();

// Writes `bytes` for `path` to a temporary sibling, finished and waiting to be published.
Result<AtomicFile, IoError> write_temporary(std::string_view path, std::string_view bytes);

}  // namespace brenlow::platform
