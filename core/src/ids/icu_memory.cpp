#include "ids/icu_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unicode/uclean.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "util/thread_local.h"
#include "util/thread_start.h"

namespace brenlow::ids {

namespace {

// A reserve: one private mapping. This record stands at its start; the blocks follow it, each a
// header (its size with the low bit set while it is handed out, and the size of the block before
// it) and then its bytes. A freed block joins the free ones beside it. Only what runs out of
// memory allocates here, so a walk of the blocks is fast enough.
struct Reserve {
  std::size_t mapped;  // bytes of the mapping
  std::size_t room;    // bytes of blocks not handed out
  std::size_t live;    // blocks handed out
  char* begin;         // the first block
  char* end;
};

struct BlockHeader {
  std::size_t size_used;  // size of the block, header included; low bit: handed out
  std::size_t prev_size;  // size of the block before it; 0 for the first
};

constexpr std::size_t kAlign = 16;
constexpr std::size_t kHeader = sizeof(BlockHeader);
constexpr std::size_t kSmallest = 2 * kHeader;
static_assert(kHeader % kAlign == 0);
constexpr std::size_t kRecord = (sizeof(Reserve) + kAlign - 1) & ~(kAlign - 1);
// A reserve larger than this (for a long pattern or value) is let go at the end of its work.
constexpr std::size_t kKept = std::size_t(1) << 20;

BlockHeader* header_of(char* at) { return reinterpret_cast<BlockHeader*>(at); }
std::size_t size_of(const BlockHeader* b) { return b->size_used & ~std::size_t(1); }
bool used(const BlockHeader* b) { return b->size_used & 1; }

bool inside(const Reserve* r, const void* p) {
  const char* c = static_cast<const char*>(p);
  return c >= r->begin && c < r->end;
}

Reserve* map_reserve(std::size_t bytes) {
  const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  if (bytes > SIZE_MAX / 2) return nullptr;
  const std::size_t mapped = (bytes + kRecord + page - 1) / page * page;
  void* at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  auto* r = static_cast<Reserve*>(at);
  r->mapped = mapped;
  r->begin = static_cast<char*>(at) + kRecord;
  r->end = static_cast<char*>(at) + mapped;
  r->room = std::size_t(r->end - r->begin);
  r->live = 0;
  *header_of(r->begin) = BlockHeader{r->room, 0};
  return r;
}

void unmap_reserve(Reserve* r) { munmap(r, r->mapped); }

void* reserve_alloc(Reserve* r, std::size_t n) {
  if (n > r->room) return nullptr;
  const std::size_t need = std::max(kSmallest, (n + kHeader + kAlign - 1) & ~(kAlign - 1));
  for (char* at = r->begin; at < r->end;) {
    BlockHeader* b = header_of(at);
    std::size_t size = size_of(b);
    if (!used(b) && size >= need) {
      if (size - need >= kSmallest) {
        *header_of(at + need) = BlockHeader{size - need, need};
        if (at + size < r->end) header_of(at + size)->prev_size = size - need;
        size = need;
      }
      b->size_used = size | 1;
      r->room -= size;
      ++r->live;
      return at + kHeader;
    }
    at += size;
  }
  return nullptr;
}

void reserve_free(Reserve* r, void* p) {
  char* at = static_cast<char*>(p) - kHeader;
  std::size_t size = size_of(header_of(at));
  r->room += size;
  --r->live;
  if (at + size < r->end && !used(header_of(at + size))) size += size_of(header_of(at + size));
  std::size_t prev = header_of(at)->prev_size;
  if (prev != 0 && !used(header_of(at - prev))) {
    at -= prev;
    size += prev;
    prev = header_of(at)->prev_size;
  }
  *header_of(at) = BlockHeader{size, prev};
  if (at + size < r->end) header_of(at + size)->prev_size = size;
}

std::size_t reserve_block_bytes(void* p) { return size_of(header_of(static_cast<char*>(p) - kHeader)) - kHeader; }

// The calling thread's reserve and work. Plain values: nothing is allocated for them, and a
// thread's end gives the reserve back (g_reserve_end).
BRENLOW_THREAD_LOCAL Reserve* t_reserve = nullptr;
BRENLOW_THREAD_LOCAL int t_depth = 0;
BRENLOW_THREAD_LOCAL bool t_ran_out = false;

// Reserves left with blocks handed out (ICU keeps some of what it allocates for the life of the
// process: the sets of its character properties, made at their first use), whichever thread gives
// those back. Never unmapped; a lock orders the frees into them.
constexpr int kMostLeft = 256;
std::atomic<Reserve*> g_left[kMostLeft] = {};
std::atomic<int> g_left_count{0};
std::mutex g_left_mu;

Reserve* left_holding(const void* p) {
  const int n = std::min(g_left_count.load(std::memory_order_acquire), kMostLeft);
  for (int i = 0; i < n; ++i) {
    Reserve* r = g_left[i].load(std::memory_order_acquire);
    if (r && inside(r, p)) return r;
  }
  return nullptr;
}

// The calling thread lets go of its reserve: unmapped when nothing of it is handed out, else left.
void let_go_of_reserve() {
  Reserve* r = std::exchange(t_reserve, nullptr);
  if (!r) return;
  if (r->live == 0) {
    unmap_reserve(r);
    return;
  }
  const int slot = g_left_count.fetch_add(1, std::memory_order_acq_rel);
  // Past the last slot it stays mapped unlisted: what is left in it is ICU's for good.
  if (slot < kMostLeft) g_left[slot].store(r, std::memory_order_release);
}

const AtThreadEnd g_reserve_end{let_go_of_reserve};

#ifdef BRENLOW_FAULT_INJECTION
std::atomic<unsigned long> g_refuse_from{0};
std::atomic<unsigned long> g_counted{0};
#endif

// Whether the C library is to be asked at all (test builds may refuse it in the work).
bool ask_the_library() {
#ifdef BRENLOW_FAULT_INJECTION
  if (t_depth > 0) {
    const unsigned long from = g_refuse_from.load(std::memory_order_relaxed);
    if (from != 0 && g_counted.fetch_add(1, std::memory_order_relaxed) + 1 >= from) return false;
  }
#endif
  return true;
}

// An allocation the C library refused: from the reserve, inside a work; the work has run out.
void* from_reserve(std::size_t n) {
  if (t_depth == 0 || !t_reserve) return nullptr;
  t_ran_out = true;
  return reserve_alloc(t_reserve, n);
}

void* U_CALLCONV icu_alloc(const void*, std::size_t n) {
  if (ask_the_library()) {
    if (void* p = std::malloc(n)) return p;
  }
  return from_reserve(n);
}

void U_CALLCONV icu_free(const void*, void* p) {
  if (!p) return;
  if (Reserve* r = t_reserve; r && inside(r, p)) {
    reserve_free(r, p);
    return;
  }
  if (g_left_count.load(std::memory_order_acquire) > 0) {
    if (Reserve* r = left_holding(p)) {
      std::lock_guard lock(g_left_mu);
      reserve_free(r, p);
      return;
    }
  }
  std::free(p);
}

// Moves a block of a reserve to a new one of `n` bytes (the library's or a reserve's).
void* moved_from_reserve(void* p, std::size_t n) {
  void* q = icu_alloc(nullptr, n);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(n, reserve_block_bytes(p)));
  icu_free(nullptr, p);
  return q;
}

void* U_CALLCONV icu_realloc(const void*, void* p, std::size_t n) {
  if (!p) return icu_alloc(nullptr, n);
  if (Reserve* r = t_reserve; r && inside(r, p)) {
    if (n <= reserve_block_bytes(p)) return p;
    return moved_from_reserve(p, n);
  }
  if (g_left_count.load(std::memory_order_acquire) > 0 && left_holding(p)) {
    if (n <= reserve_block_bytes(p)) return p;
    return moved_from_reserve(p, n);
  }
  if (ask_the_library()) {
    if (void* q = std::realloc(p, n)) return q;
  }
  void* q = from_reserve(n);
  if (!q) return nullptr;  // p stays as it was, as realloc leaves it
  std::memcpy(q, p, std::min(n, malloc_usable_size(p)));
  std::free(p);
  return q;
}

// Set as the module loads, before our first use of ICU. ICU takes them at any time (memory it
// allocated before comes back to icu_free and icu_realloc, which hand it to the C library); where
// it refused them, its allocations stay the C library's and no work ever finds it ran out.
struct Hooks {
  Hooks() {
    UErrorCode status = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, icu_alloc, icu_realloc, icu_free, &status);
  }
} g_hooks;

}  // namespace

std::size_t icu_compile_reserve(std::size_t pattern_bytes) {
  return (std::size_t(256) << 10) + std::min(pattern_bytes, SIZE_MAX / 8192) * 2048;
}

std::size_t icu_match_reserve(std::size_t value_bytes) {
  return (std::size_t(64) << 10) + std::min(value_bytes, SIZE_MAX / 64) * 8;
}

IcuWork::IcuWork(std::size_t reserve) : outer_(t_depth == 0) {
  if (outer_) {
    if (!t_reserve || t_reserve->room < reserve) {
      let_go_of_reserve();
      t_reserve = map_reserve(std::max(reserve, std::size_t(256) << 10));
      if (!t_reserve) throw std::bad_alloc();
    }
    t_ran_out = false;
  }
  ++t_depth;
}

IcuWork::~IcuWork() {
  --t_depth;
  // What ICU still holds of the reserve once the work is over (its caches, made in a work that ran
  // out) may be given back on any thread: the reserve is left where every thread finds it.
  if (outer_ && t_reserve && (t_reserve->live > 0 || t_reserve->mapped > kKept)) let_go_of_reserve();
}

bool IcuWork::ran_out() const { return t_ran_out; }

void IcuWork::check() const {
  if (t_ran_out) throw std::bad_alloc();
}

#ifdef BRENLOW_FAULT_INJECTION
void refuse_icu_allocations_from(unsigned long n) {
  g_counted.store(0);
  g_refuse_from.store(n);
}
#endif

}  // namespace brenlow::ids
