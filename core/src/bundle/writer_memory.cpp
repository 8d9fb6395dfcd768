#include "bundle/writer_memory.h"

#include <new>
#include <utility>

namespace brenlow::bundle {

arrow::Status WriterMemory::checked(arrow::Status status) {
  if (status.IsOutOfMemory()) {
    ran_out_.store(true, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  return status;
}

arrow::Status WriterMemory::Allocate(int64_t size, int64_t alignment, uint8_t** out) {
  if (ran_out()) throw std::bad_alloc();
  return checked(base_->Allocate(size, alignment, out));
}

arrow::Status WriterMemory::Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) {
  // The old block stays the caller's (and is freed through Free) when this throws.
  if (ran_out()) throw std::bad_alloc();
  return checked(base_->Reallocate(old_size, new_size, alignment, ptr));
}

void WriterMemory::Free(uint8_t* buffer, int64_t size, int64_t alignment) { base_->Free(buffer, size, alignment); }

}  // namespace brenlow::bundle
