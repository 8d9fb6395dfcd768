#include "util/thread_start.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>

#if defined(__GLIBC__)
#include <link.h>

// The C library's accessor of a module's thread-local block on the calling thread, which
// allocates the block when the thread has none yet (what compiled code calls for such variables).
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex* index);
#endif

namespace brenlow {

namespace {

// Marks the threads whose storage is reserved. Not a thread-local variable of this library: its
// first use on a thread would allocate the very block that is to be reserved.
struct ReservedMark {
  pthread_key_t key{};
  bool usable = pthread_key_create(&key, nullptr) == 0;
};

ReservedMark& reserved_mark() {
  static ReservedMark mark;
  return mark;
}

// The touches of ThreadStorageTouch, constant-initialised so that any static initialiser may add one.
constexpr int kMostTouches = 8;
std::atomic<void (*)()> g_touches[kMostTouches] = {};
std::atomic<int> g_touch_count{0};

#if defined(__GLIBC__)
constexpr std::size_t kMaxModules = 256;

// The modules with thread-local variables whose block this thread has not allocated yet (the
// C++ runtime's exception state among them), and the bytes those blocks take.
struct Unallocated {
  std::size_t modules[kMaxModules];
  std::size_t n = 0;
  std::size_t bytes = 0;
};

int note_unallocated(dl_phdr_info* info, std::size_t, void* data) {
  auto* u = static_cast<Unallocated*>(data);
  if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr || u->n == kMaxModules) return 0;
  u->modules[u->n++] = info->dlpi_tls_modid;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_TLS) u->bytes += ph.p_memsz + ph.p_align;
  }
  return 0;
}
#endif
}  // namespace

ThreadStorageTouch::ThreadStorageTouch(void (*touch)()) noexcept {
  const int at = g_touch_count.fetch_add(1);
  if (at < kMostTouches) {
    g_touches[at].store(touch);
  } else {
    std::abort();  // a fault of the build: more touches than kMostTouches
  }
}

bool thread_storage_reserved() {
  ReservedMark& mark = reserved_mark();
  return mark.usable && pthread_getspecific(mark.key) != nullptr;
}

bool reserve_thread_storage() {
  if (thread_storage_reserved()) return true;
  ReservedMark& mark = reserved_mark();
#if defined(__GLIBC__)
  Unallocated u;
  dl_iterate_phdr(note_unallocated, &u);
  // The blocks are allocated one by one, and the C library ends the process when one cannot be:
  // the memory for all of them (and for the table of blocks, with room to spare) is asked for
  // first, and given back for them to take. It is asked for in pieces that the allocator keeps in
  // this thread's arena once given back: each below the size it maps apart (which it would unmap),
  // and each followed by a small block still held while the blocks are allocated, which keeps a
  // piece carved from the arena's free end from joining it again (past a margin, the allocator
  // gives that end back to the system). Memory given back to the system could be taken by any
  // thread meanwhile; memory kept in the arena only by a thread that shares the arena.
  constexpr std::size_t kPiece = 96 * 1024;
  constexpr std::size_t kMostPieces = 16;
  void* pieces[kMostPieces];
  void* fences[kMostPieces];
  std::size_t held = 0;
  bool found = true;
  for (std::size_t need = 2 * u.bytes + 65536; need > 0 && found;) {
    const std::size_t size = held + 1 == kMostPieces ? need : std::min(need, kPiece);
    pieces[held] = std::malloc(size);
    fences[held] = pieces[held] ? std::malloc(1) : nullptr;
    if (!fences[held]) {
      std::free(pieces[held]);
      found = false;
      break;
    }
    ++held;
    need -= size;
  }
  for (std::size_t i = 0; i < held; ++i) std::free(pieces[i]);
  if (found) {
    // Allocated after the walk, outside the loader's lock.
    for (std::size_t i = 0; i < u.n; ++i) {
      TlsIndex index{static_cast<unsigned long>(u.modules[i]), 0};
      __tls_get_addr(&index);
    }
  }
  for (std::size_t i = 0; i < held; ++i) std::free(fences[i]);
  if (!found) return false;
#endif
  mark_thread_end();
  const int touches = std::min(g_touch_count.load(), kMostTouches);
  for (int i = 0; i < touches; ++i) {
    if (void (*touch)() = g_touches[i].load()) touch();
  }
  // Without memory for the mark the walk is only made again next time.
  if (mark.usable) (void)pthread_setspecific(mark.key, &mark);
  return true;
}

bool memory_for_a_thread() {
  std::size_t stack = 8u << 20;
  std::size_t guard = 0;
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) stack = size;
    (void)pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
  }
#endif
  // Mapped as the C library maps a new thread's stack (writable, private: charged to the
  // process's address space and to the system's commit), never touched, and given back at once.
  // Twice the stack: other threads ask for memory and give it back all the while, so a start
  // refused for want of memory may find, a moment later, room for the stack alone; where a limit
  // on threads refused it, memory is seldom that short.
  const std::size_t bytes = 2 * stack + std::max<std::size_t>(guard, 65536);
  void* probe = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, bytes);
  return true;
}

bool thread_start_refused(const std::error_code& e) {
  return e == std::errc::resource_unavailable_try_again || e == std::errc::not_enough_memory;
}

}  // namespace brenlow
