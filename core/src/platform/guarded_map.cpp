#include "platform/guarded_map.h"
#include "util/thread_local.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace brenlow::platform {

namespace {

// The table of live maps. A slot's `begin` is 0 when free and kBusy while being filled; readers
// (the signal handler) take a slot only when `begin` is an address, and check it again after
// reading the rest. Everything the handler touches is a lock-free atomic.
constexpr std::uintptr_t kBusy = 1;
constexpr int kSlots = 4096;

struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};  // page-rounded end of the map
  std::atomic<std::atomic<bool>*> lost{nullptr};
};

Slot g_slots[kSlots];
std::uintptr_t g_page_size = 4096;

// The disposition that was in force before ours, kept in two halves so the handler always reads
// a complete copy: a writer fills the half not in use, then switches.
struct sigaction g_previous[2];
std::atomic<int> g_previous_half{0};
// Set when the handler has handed a foreign signal on once; a second one goes to the default
// action, so two handlers that each hand over to the other cannot loop.
std::atomic<bool> g_handed_on{false};
std::mutex g_install_mutex;

// A child forked while another thread installed the handler has that thread's lock held and not
// the thread: it takes a lock of its own (the handler is in force or not, as the system says).
void fresh_install_lock_in_child() { new (&g_install_mutex) std::mutex; }
[[maybe_unused]] const bool g_fork_handler = pthread_atfork(nullptr, nullptr, fresh_install_lock_in_child) == 0;

BRENLOW_THREAD_LOCAL InputWatch* t_watch = nullptr;

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Hands a signal that is not ours to the disposition that was in force before ours.
void hand_on(int sig, const siginfo_t* info) {
  struct sigaction act;
  if (g_handed_on.exchange(true)) {
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = SIG_DFL;
  } else {
    act = g_previous[g_previous_half.load(std::memory_order_acquire)];
  }
  sigaction(sig, &act, nullptr);
  // A fault is raised again when the faulting access runs again on return; a signal sent by a
  // process is sent again (it stays pending until this handler returns).
  if (!info || info->si_code <= 0) raise(sig);
}

void on_sigbus(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (info && info->si_code > 0) {
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& s : g_slots) {
      const std::uintptr_t begin = s.begin.load(std::memory_order_acquire);
      if (begin <= kBusy) continue;
      const std::uintptr_t end = s.end.load(std::memory_order_acquire);
      std::atomic<bool>* lost = s.lost.load(std::memory_order_acquire);
      if (addr < begin || addr >= end || !lost || s.begin.load(std::memory_order_acquire) != begin) continue;
      // Zero pages from the faulting page to the end of the map; the access then goes on.
      const std::uintptr_t page = addr & ~(g_page_size - 1);
      void* patched = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (patched != MAP_FAILED) {
        lost->store(true, std::memory_order_release);
        errno = saved_errno;
        return;
      }
      break;
    }
  }
  hand_on(sig, info);
  errno = saved_errno;
}

// Makes our handler the one in force, keeping whatever was in force as the one to hand on to.
// Called for every new map, so a handler installed after ours (faulthandler enabled later) is
// put behind ours again.
int install_handler() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  struct sigaction current;
  if (sigaction(SIGBUS, nullptr, &current) != 0) return errno;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigbus) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) g_page_size = static_cast<std::uintptr_t>(page);
  const int half = 1 - g_previous_half.load(std::memory_order_relaxed);
  g_previous[half] = current;
  g_previous_half.store(half, std::memory_order_release);
  struct sigaction ours;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ours.sa_sigaction = on_sigbus;
  g_handed_on.store(false);
  if (sigaction(SIGBUS, &ours, nullptr) != 0) return errno;
  return 0;
}

int claim_slot(std::uintptr_t begin, std::uintptr_t end, std::atomic<bool>* lost) {
  for (int i = 0; i < kSlots; ++i) {
    std::uintptr_t expected = 0;
    if (!g_slots[i].begin.compare_exchange_strong(expected, kBusy)) continue;
    g_slots[i].end.store(end, std::memory_order_release);
    g_slots[i].lost.store(lost, std::memory_order_release);
    g_slots[i].begin.store(begin, std::memory_order_release);
    return i;
  }
  return -1;
}

void free_slot(int i) {
  g_slots[i].begin.store(kBusy, std::memory_order_release);
  g_slots[i].lost.store(nullptr, std::memory_order_release);
  g_slots[i].end.store(0, std::memory_order_release);
  g_slots[i].begin.store(0, std::memory_order_release);
}

}  // namespace

// ---- GuardedMap -----------------------------------------------------------------------------

Result<GuardedMap, int> GuardedMap::map(int fd, std::size_t length, std::string_view name) {
  if (int err = install_handler(); err != 0) return std::unexpected(err);
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return std::unexpected(errno);
  GuardedMap m;
  m.addr_ = static_cast<const char*>(p);
  m.len_ = length;
  m.mark_ = std::make_shared<MapMark>();
  m.mark_->name = std::string(name);
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t end = (begin + length + g_page_size - 1) & ~(g_page_size - 1);
  m.slot_ = claim_slot(begin, end, &m.mark_->lost);
  if (m.slot_ < 0) return std::unexpected(EMFILE);  // m unmaps on the way out
  for (InputWatch* w = t_watch; w; w = w->outer_) w->marks_.push_back(m.mark_);
  return m;
}

GuardedMap::GuardedMap(GuardedMap&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)),
      len_(std::exchange(o.len_, 0)),
      slot_(std::exchange(o.slot_, -1)),
      mark_(std::move(o.mark_)) {}

GuardedMap& GuardedMap::operator=(GuardedMap&& o) noexcept {
  if (this != &o) {
    release();
    addr_ = std::exchange(o.addr_, nullptr);
    len_ = std::exchange(o.len_, 0);
    slot_ = std::exchange(o.slot_, -1);
    mark_ = std::move(o.mark_);
  }
  return *this;
}

GuardedMap::~GuardedMap() { release(); }

void GuardedMap::release() {
  // Out of the table first: once unmapped, the addresses may be given to another map.
  if (slot_ >= 0) free_slot(slot_);
  if (addr_ && len_) ::munmap(const_cast<char*>(addr_), len_);
  addr_ = nullptr;
  len_ = 0;
  slot_ = -1;
  mark_.reset();
}

void GuardedMap::drop_resident_pages() const {
  // The map is shared and never written: dropping its pages loses nothing.
  if (addr_ && len_) ::madvise(const_cast<char*>(addr_), len_, MADV_DONTNEED);
}

// ---- InputWatch -----------------------------------------------------------------------------

InputWatch::InputWatch() : outer_(t_watch) { t_watch = this; }

InputWatch::~InputWatch() { t_watch = outer_; }

std::optional<std::string> InputWatch::changed_input() const {
  for (const auto& m : marks_) {
    if (m->lost.load(std::memory_order_acquire)) return m->name;
  }
  return std::nullopt;
}

std::optional<std::string> changed_input_on_this_thread() {
  for (const InputWatch* w = t_watch; w; w = w->outer_) {
    if (auto name = w->changed_input()) return name;
  }
  return std::nullopt;
}

}  // namespace brenlow::platform
