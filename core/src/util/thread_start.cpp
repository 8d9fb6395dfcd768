#include "util/thread_start.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <new>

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

// The functions of AtThreadEnd, constant-initialised so that any static initialiser may add one.
constexpr int kMostEnds = 8;
std::atomic<void (*)()> g_ends[kMostEnds] = {};
std::atomic<int> g_end_count{0};

void run_ends(void*) {
  const int n = std::min(g_end_count.load(), kMostEnds);
  for (int i = 0; i < n; ++i) {
    if (void (*end)() = g_ends[i].load()) end();
  }
}

// Marks the threads whose storage is reserved, and has their AtThreadEnd functions run as they
// end. Setting the mark takes memory only for a key past the first 32 of the process, and fails
// answerably when there is none.
struct ReservedMark {
  pthread_key_t key{};
  bool usable = pthread_key_create(&key, run_ends) == 0;
};

ReservedMark& reserved_mark() {
  static ReservedMark mark;
  return mark;
}

#if defined(__GLIBC__)
constexpr std::size_t kMaxModules = 256;

// The modules with thread-local variables whose block this thread has not allocated yet (the
// C++ runtime's exception state among them), and the bytes those blocks take.
struct Unallocated {
  std::size_t modules[kMaxModules];
  std::size_t sizes[kMaxModules];  // what the C library asks the allocator for each block
  // Each block's layout: its initial bytes (an image of `image_bytes` at `image`), its size and
  // its alignment, as the module's PT_TLS segment gives them.
  const void* image[kMaxModules];
  std::size_t image_bytes[kMaxModules];
  std::size_t block_bytes[kMaxModules];
  std::size_t align[kMaxModules];
  std::size_t n = 0;
  std::size_t bytes = 0;
  std::size_t allocated_module = 0;  // a module whose block this thread has (0: none)
};

int note_unallocated(dl_phdr_info* info, std::size_t, void* data) {
  auto* u = static_cast<Unallocated*>(data);
  if (info->dlpi_tls_modid != 0 && info->dlpi_tls_data != nullptr && u->allocated_module == 0) {
    u->allocated_module = info->dlpi_tls_modid;
  }
  if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr || u->n == kMaxModules) return 0;
  std::size_t size = 0;
  const ElfW(Phdr)* tls = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // A block whose alignment the allocator does not give is asked for with room to align it.
    if (ph.p_type == PT_TLS) {
      size += ph.p_memsz + (ph.p_align > alignof(std::max_align_t) ? ph.p_align : 0);
      tls = &ph;
    }
  }
  u->sizes[u->n] = size;
  u->image[u->n] = tls ? reinterpret_cast<const void*>(info->dlpi_addr + tls->p_vaddr) : nullptr;
  u->image_bytes[u->n] = tls ? tls->p_filesz : 0;
  u->block_bytes[u->n] = tls ? tls->p_memsz : 0;
  u->align[u->n] = tls ? tls->p_align : 0;
  u->modules[u->n++] = info->dlpi_tls_modid;
  u->bytes += size;
  return 0;
}

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The C library's table of a thread's blocks (its dtv), as glibc lays it out on x86-64: the word
// after the thread's control block points at entry 0, whose first word is the generation of the
// table; entry -1 holds the number of entries after it; entry m holds module m's block and the
// pointer the C library frees as the thread ends (the block itself, or the start of the
// allocation it was aligned in). A block not allocated yet is (void*)-1.
union DtvEntry {
  std::size_t counter;
  struct {
    void* val;
    void* to_free;
  } pointer;
};
void* const kDtvUnallocated = reinterpret_cast<void*>(~std::uintptr_t{0});

DtvEntry* thread_dtv() {
  DtvEntry* dtv;
  asm volatile("mov %%fs:8, %0" : "=r"(dtv));
  return dtv;
}

// Allocates the thread's blocks of the modules in `u` itself, as the C library would (malloc,
// aligned within the allocation where the allocator's alignment is not enough; the initial bytes
// copied, the rest zeroed), and enters them in the thread's table, where the C library finds them
// and frees them as the thread ends. A block the allocator refuses fails the reservation before
// any is entered: the C library, asked instead, would end the process. False also where the table
// is not as expected (nothing entered then; the caller lets the C library allocate instead).
enum class OwnBlocks { kEntered, kNoMemory, kNotHere };
OwnBlocks enter_own_blocks(const Unallocated& u) {
  if (u.allocated_module == 0) return OwnBlocks::kNotHere;
  // First the table brought up to date with the modules loaded since the thread last used it (the
  // C library's own step for a block it has, which allocates only where the table grows).
  TlsIndex current{static_cast<unsigned long>(u.allocated_module), 0};
  __tls_get_addr(&current);
  DtvEntry* dtv = thread_dtv();
  void* raw[kMaxModules] = {};
  void* block[kMaxModules] = {};
  auto give_back = [&] {
    for (std::size_t i = 0; i < u.n; ++i) std::free(raw[i]);
  };
  for (std::size_t i = 0; i < u.n; ++i) {
    const std::size_t m = u.modules[i];
    if (u.image[i] == nullptr || m > dtv[-1].counter || dtv[m].pointer.val != kDtvUnallocated ||
        u.image_bytes[i] > u.block_bytes[i]) {
      give_back();
      return OwnBlocks::kNotHere;
    }
    const std::size_t align = std::max<std::size_t>(u.align[i], 1);
    const bool padded = align > alignof(std::max_align_t);
    raw[i] = std::malloc(std::max<std::size_t>(u.block_bytes[i] + (padded ? align : 0), 1));
    if (!raw[i]) {
      give_back();
      return OwnBlocks::kNoMemory;
    }
    const auto at = reinterpret_cast<std::uintptr_t>(raw[i]);
    block[i] = padded ? reinterpret_cast<void*>((at + align - 1) / align * align) : raw[i];
    std::memcpy(block[i], u.image[i], u.image_bytes[i]);
    std::memset(static_cast<char*>(block[i]) + u.image_bytes[i], 0, u.block_bytes[i] - u.image_bytes[i]);
  }
  for (std::size_t i = 0; i < u.n; ++i) {
    DtvEntry& e = dtv[u.modules[i]];
    e.pointer.to_free = raw[i];
    e.pointer.val = block[i];
  }
  return OwnBlocks::kEntered;
}
#endif

// The largest request the allocator serves from a thread's own cache of freed blocks.
constexpr std::size_t kThreadCached = 1024;
#endif
}  // namespace

AtThreadEnd::AtThreadEnd(void (*end)()) noexcept {
  const int at = g_end_count.fetch_add(1);
  if (at < kMostEnds) {
    g_ends[at].store(end);
  } else {
    std::abort();  // a fault of the build: more functions than kMostEnds
  }
}

void end_thread_storage() noexcept {
  if (!thread_storage_reserved()) return;
  (void)pthread_setspecific(reserved_mark().key, nullptr);
  run_ends(nullptr);
}

bool thread_storage_reserved() {
  ReservedMark& mark = reserved_mark();
  return mark.usable && pthread_getspecific(mark.key) != nullptr;
}

#if defined(BRENLOW_FAULT_INJECTION)
namespace {
// Test builds only: BRENLOW_INJECT_RESERVE_STEAL=blocks takes every byte the allocator can give
// while a thread reserves its storage, after it found the memory for all of its blocks, as another
// thread may meanwhile; given back once the reservation has ended.
struct Stolen {
  Stolen* next;
};

Stolen* steal_all() {
  Stolen* held = nullptr;
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{64} << 10, std::size_t{4} << 10, std::size_t{256},
                           std::size_t{32}, std::size_t{1}}) {
    while (void* p = std::malloc(std::max(size, sizeof(Stolen)))) held = new (p) Stolen{held};
  }
  return held;
}

struct Theft {
  Stolen* held = nullptr;
  void at(const char* stage) {
    const char* f = std::getenv("BRENLOW_INJECT_RESERVE_STEAL");
    if (f && std::strcmp(f, stage) == 0 && !held) held = steal_all();
  }
  ~Theft() {
    while (held) {
      Stolen* next = held->next;
      std::free(held);
      held = next;
    }
  }
};
}  // namespace
#endif

#if defined(BRENLOW_FAULT_INJECTION)
namespace {
// Test builds only: a function for a thread's end under a key made as the module loads, before the
// key of reserved_mark(), as a library loaded before this module makes its own (the threading
// library's): on a thread that asked for it (hold_thread_end), it holds a lock for a while, as such
// a library's function holds that library's locks while it gives back the thread's data.
std::mutex g_end_lock;
std::atomic<bool> g_end_holding{false};

void hold_end(void* ms) {
  const std::lock_guard lock(g_end_lock);
  g_end_holding = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(reinterpret_cast<std::uintptr_t>(ms)));
  g_end_holding = false;
}

struct EndHoldKey {
  pthread_key_t key{};
  bool made = pthread_key_create(&key, hold_end) == 0;
};
const EndHoldKey g_end_hold_key;
}  // namespace

bool hold_thread_end(double seconds) {
  const auto ms = static_cast<std::uintptr_t>(std::clamp(seconds, 0.001, 60.0) * 1000.0);
  return g_end_hold_key.made && pthread_setspecific(g_end_hold_key.key, reinterpret_cast<void*>(ms)) == 0;
}

bool thread_end_holding() { return g_end_holding; }

void take_thread_end_lock() { const std::lock_guard lock(g_end_lock); }
#endif

namespace {
// Memory asked for, and held until given back: a piece of `size` bytes, and a small block after
// it that keeps the piece, once given back, from joining the allocator's free end (past a margin,
// the allocator gives that end back to the system, where any thread could take it).
struct Hold {
  void* piece = nullptr;
  void* fence = nullptr;
  bool take(std::size_t size) {
    piece = std::malloc(size);
    fence = piece ? std::malloc(1) : nullptr;
    if (!fence) {
      std::free(piece);
      piece = nullptr;
    }
    return fence != nullptr;
  }
  // Gives the piece back for the very next allocation of this thread to take.
  void release_piece() {
    std::free(piece);
    piece = nullptr;
  }
  ~Hold() {
    std::free(piece);
    std::free(fence);
  }
};
}  // namespace

bool reserve_thread_storage() {
  if (thread_storage_reserved()) return true;
  ReservedMark& mark = reserved_mark();
#if defined(BRENLOW_FAULT_INJECTION)
  Theft theft;
#endif
  // What the C library allocates here, it allocates or ends the process. So nothing of it is
  // asked for on memory found earlier: other threads (the interpreter's, the pool's at work, a
  // thread that reserves its own storage) allocate and free all the while, in the same allocation
  // arena when memory is short (a thread then gets no arena of its own), and take what this
  // thread found and gave back. Each allocation is preceded by memory for it, found and given
  // back just before it; when that memory is not there the reservation fails, answerably, and
  // what it has allocated by then stays for the next attempt.
#if defined(__GLIBC__)
  Unallocated u;
  dl_iterate_phdr(note_unallocated, &u);
  // All of the blocks first (and the table of blocks, with room to spare), asked for in pieces
  // below the size that the allocator maps apart, so that the thread does not begin what it
  // cannot finish.
  {
    constexpr std::size_t kPiece = 96 * 1024;
    constexpr std::size_t kMostPieces = 16;
    Hold pieces[kMostPieces];
    std::size_t held = 0;
    for (std::size_t need = 2 * u.bytes + 65536; need > 0; ++held) {
      const std::size_t size = held + 1 == kMostPieces ? need : std::min(need, kPiece);
      if (!pieces[held].take(size)) return false;
      need -= size;
    }
  }
#if defined(BRENLOW_FAULT_INJECTION)
  theft.at("blocks");
#endif
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The blocks allocated here, where a refusal is answered, and entered in the thread's table.
  switch (enter_own_blocks(u)) {
    case OwnBlocks::kEntered:
      return mark.usable && pthread_setspecific(mark.key, &mark) == 0;
    case OwnBlocks::kNoMemory:
      return false;
    case OwnBlocks::kNotHere:
      break;
  }
#endif
  // Allocated after the walk, outside the loader's lock: each block (and a larger table of blocks)
  // on a piece just given back. A small block is also given back on the thread's own cache of
  // freed blocks, where the allocator finds it for the block's request and no other thread can
  // take it.
  for (std::size_t i = 0; i < u.n; ++i) {
    Hold hold;
    if (!hold.take(u.sizes[i] + 16384)) return false;
    void* own = nullptr;
    if (u.sizes[i] <= kThreadCached && !(own = std::malloc(std::max<std::size_t>(u.sizes[i], 1)))) return false;
    hold.release_piece();
    std::free(own);
    TlsIndex index{static_cast<unsigned long>(u.modules[i]), 0};
    __tls_get_addr(&index);
  }
#endif
  // The mark, last: a key of the first 32 takes no memory to set.
  return mark.usable && pthread_setspecific(mark.key, &mark) == 0;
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
