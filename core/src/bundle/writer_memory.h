#pragma once
// The memory of one Parquet writer.
//
// Arrow's writer does not check every allocation it makes: a dictionary encoder whose hash table
// could not be allocated is set up all the same and then writes through a null table, and one
// whose table failed to grow keeps pointing at the freed old one, which closing the writer reads.
// A writer that runs out of memory must therefore stop at the allocation that failed and never
// go on with what it built before. Over this pool an allocation that memory cannot be found for
// throws std::bad_alloc (the call fails with MemoryError) instead of returning a status that a
// caller may drop, and every later allocation of the same writer throws too, so that closing or
// destroying a writer that ran out stops at its first allocation instead of reading its broken
// tables. Each writer has a pool of its own: one running out leaves the others as they are.
//
// A dictionary encoder's hash table grows fourfold, and an integer column's grows to 24 MiB in one
// step as its dictionary reaches the page limit, just before the column falls back to plain
// values and lets the table go. The two writers of a bundle often reach that step together (both
// tables count the same representations): a block of kLargeBlock or more is therefore taken by one
// writer at a time. A writer that asks for one while another writer holds one waits until it is
// freed, or kLargeBlockWait at most, and then takes its own all the same.
//
// A Parquet reader allocates from one too (made with `writer_turns` false: a reader takes no part
// in the writers' turns for large blocks): the library's reading paths copy a status that reports
// exhausted memory inside functions that cannot throw, which ends the process, while a failure
// thrown from the pool leaves them as any other exception does.
#include <arrow/memory_pool.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace brenlow::bundle {

// What every Arrow object of ours allocates from underneath (the writers' and readers' pools, the
// builders of the batches): the C library's allocator, through Arrow's system pool. Arrow's default
// pool (mimalloc, as pyarrow ships it) does not survive a thread whose per-thread heap it could not
// set up for want of memory: its next allocation there reads through a null heap and the process
// ends. The C library's allocator answers a failure with a null block, which the pool reports as a
// status.
arrow::MemoryPool* arrow_memory();

class WriterMemory final : public arrow::MemoryPool {
 public:
  static constexpr int64_t kLargeBlock = int64_t{16} << 20;
  static constexpr std::chrono::milliseconds kLargeBlockWait{50};

  explicit WriterMemory(arrow::MemoryPool* base = arrow_memory(), bool writer_turns = true);

  using arrow::MemoryPool::Allocate;
  using arrow::MemoryPool::Free;
  using arrow::MemoryPool::Reallocate;

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override;
  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override;
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override;
  void ReleaseUnused() override { base_->ReleaseUnused(); }

  int64_t bytes_allocated() const override { return base_->bytes_allocated(); }
  int64_t max_memory() const override { return base_->max_memory(); }
  int64_t total_bytes_allocated() const override { return base_->total_bytes_allocated(); }
  int64_t num_allocations() const override { return base_->num_allocations(); }
  std::string backend_name() const override { return base_->backend_name(); }

  // True once an allocation failed for want of memory.
  bool ran_out() const { return ran_out_.load(std::memory_order_relaxed); }
  // Whether a block of `size` bytes is a large one.
  bool large(int64_t size) const { return size >= large_block_; }

 private:
  // `status`, or std::bad_alloc thrown when it says that memory ran out.
  arrow::Status checked(arrow::Status status);

  arrow::MemoryPool* base_;
  std::atomic<bool> ran_out_{false};
  int64_t large_block_ = kLargeBlock;
#ifdef BRENLOW_FAULT_INJECTION
  bool injected_now();
  long inject_at_ = 0;
  std::atomic<long> allocations_{0};
#endif
};

}  // namespace brenlow::bundle
