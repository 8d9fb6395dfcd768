#include "platform/heap_release.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brenlow::platform {

void return_large_blocks_to_system() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    // 128 KiB: the allocator's own initial threshold. Setting it also fixes the trim threshold
    // at its default, so a pool's free end goes back once it passes 128 KiB.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  });
#endif
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace brenlow::platform
