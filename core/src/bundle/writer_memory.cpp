#include "bundle/writer_memory.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace brenlow::bundle {

WriterMemory::WriterMemory(arrow::MemoryPool* base) : base_(base) {
#ifdef BRENLOW_FAULT_INJECTION
  // Test builds only: BRENLOW_INJECT_WRITER_OOM=n makes the n-th allocation or reallocation
  // (1-based) of each writer fail as the allocator fails when memory runs out.
  if (const char* f = std::getenv("BRENLOW_INJECT_WRITER_OOM")) inject_at_ = std::atol(f);
#endif
}

#ifdef BRENLOW_FAULT_INJECTION
bool WriterMemory::injected_now() {
  return inject_at_ > 0 && allocations_.fetch_add(1, std::memory_order_relaxed) + 1 == inject_at_;
}
#define BRENLOW_INJECTED_OOM() \
  if (injected_now()) return checked(arrow::Status::OutOfMemory("injected"))
#else
#define BRENLOW_INJECTED_OOM() (void)0
#endif

arrow::Status WriterMemory::checked(arrow::Status status) {
  if (status.IsOutOfMemory()) {
    ran_out_.store(true, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  return status;
}

arrow::Status WriterMemory::Allocate(int64_t size, int64_t alignment, uint8_t** out) {
  if (ran_out()) throw std::bad_alloc();
  BRENLOW_INJECTED_OOM();
  return checked(base_->Allocate(size, alignment, out));
}

arrow::Status WriterMemory::Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) {
  // The old block stays the caller's (and is freed through Free) when this throws.
  if (ran_out()) throw std::bad_alloc();
  BRENLOW_INJECTED_OOM();
  return checked(base_->Reallocate(old_size, new_size, alignment, ptr));
}

void WriterMemory::Free(uint8_t* buffer, int64_t size, int64_t alignment) { base_->Free(buffer, size, alignment); }

}  // namespace brenlow::bundle
