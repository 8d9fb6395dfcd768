#pragma once
// Read-only file maps that survive the file shrinking under them.
//
// Reading a page of a shared map that lies past the end of its file (another process truncated
// or rewrote the file while we read it) raises SIGBUS, which would kill the process. Every map
// made here is entered in a process-wide table, and a SIGBUS handler that finds the faulting
// address in that table maps zero pages over the rest of the map and marks it: the read goes on,
// sees zeros, and the call that owns the map fails when it ends. A SIGBUS at any other address
// goes to the handler that was installed before ours (Python's faulthandler, say), or to the
// default action.
//
// Marked maps are reported per thread: an InputWatch lives for a call's work on the calling
// thread and learns of every map made on that thread meanwhile, wherever its pages were read.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace brenlow::platform {

// The shared state of one map: whether a page was lost, and the file's name for messages.
struct MapMark {
  std::atomic<bool> lost{false};
  std::string name;
};

// A read-only shared map of the first `length` bytes of an open file. Move-only; unmapped when
// destroyed. Errors are the operating system's errno (EMFILE when too many maps are open).
class GuardedMap {
 public:
  GuardedMap() = default;
  GuardedMap(GuardedMap&& other) noexcept;
  GuardedMap& operator=(GuardedMap&& other) noexcept;
  GuardedMap(const GuardedMap&) = delete;
  GuardedMap& operator=(const GuardedMap&) = delete;
  ~GuardedMap();

  // `name` is the file's name as the caller knows it (used in messages). length must be > 0.
  static Result<GuardedMap, int> map(int fd, std::size_t length, std::string_view name);

  const char* data() const { return addr_; }
  std::size_t size() const { return len_; }
  // Whether a page of the file vanished while mapped: from that page on the map reads as zeros.
  bool lost_pages() const { return mark_ && mark_->lost.load(std::memory_order_acquire); }
  // Lets go of the pages of the map that are resident in this process: the next read of one
  // maps it again from the file's cached pages (or reads it again), with the same bytes, so other
  // threads may read the map meanwhile. Pages zeroed for a lost tail read as zeros again.
  void drop_resident_pages() const;

 private:
  void release();

  const char* addr_ = nullptr;
  std::size_t len_ = 0;
  int slot_ = -1;
  std::shared_ptr<MapMark> mark_;
};

// Collects the maps made on this thread while it lives (watches nest: a map is reported to every
// live watch of its thread).
class InputWatch {
 public:
  InputWatch();
  ~InputWatch();
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;

  // The name of the first map made under this watch that lost pages, if any.
  std::optional<std::string> changed_input() const;

 private:
  friend class GuardedMap;
  friend std::optional<std::string> changed_input_on_this_thread();
  std::vector<std::shared_ptr<MapMark>> marks_;
  InputWatch* outer_ = nullptr;
};

// The name of a map made under any live watch of this thread that lost pages, if any. A file
// written from such an input must not replace anything.
std::optional<std::string> changed_input_on_this_thread();

}  // namespace brenlow::platform
