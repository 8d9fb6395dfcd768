#include "bundle/writer_memory.h"

#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include <unistd.h>

namespace brenlow::bundle {

arrow::MemoryPool* arrow_memory() { return arrow::system_memory_pool(); }

namespace {

// The large blocks of every writer of the process: how many are held, and by which writer. A
// forked child starts with none: the writers that held them are its parent's, and never run in it
// (a fork is made only while no writer is at work, so the lock is free then).
struct LargeBlocks {
  std::mutex mu;
  std::condition_variable freed;
  const void* holder = nullptr;  // the writer that took the latest one
  int held = 0;
  pid_t process = 0;  // the process the count is of

  // Whether the count is this process's; a child's is started afresh.
  bool ours() {
    const pid_t now = ::getpid();
    if (process == now) return true;
    process = now;
    holder = nullptr;
    held = 0;
    return false;
  }
};
// Made on the first large block and never destroyed: a writer thread may still give one back as
// the process exits.
LargeBlocks& large_blocks() {
  static LargeBlocks* const blocks = new LargeBlocks;
  return *blocks;
}

void take_large_block(const void* writer) {
  LargeBlocks& b = large_blocks();
  std::unique_lock lock(b.mu);
  b.ours();
  b.freed.wait_for(lock, WriterMemory::kLargeBlockWait, [&] { return b.held == 0 || b.holder == writer; });
  ++b.held;
  b.holder = writer;
}

void give_large_block() {
  LargeBlocks& b = large_blocks();
  {
    std::lock_guard lock(b.mu);
    // A block the parent took is not counted in a child.
    if (!b.ours()) return;
    if (--b.held == 0) b.holder = nullptr;
  }
  b.freed.notify_all();
}

}  // namespace

WriterMemory::WriterMemory(arrow::MemoryPool* base, bool writer_turns) : base_(base) {
#ifdef BRENLOW_FAULT_INJECTION
  // Test builds only: BRENLOW_INJECT_WRITER_OOM=n makes the n-th allocation or reallocation
  // (1-based) of each writer (and of each reader) fail as the allocator fails when memory runs
  // out.
  if (const char* f = std::getenv("BRENLOW_INJECT_WRITER_OOM")) inject_at_ = std::atol(f);
  // BRENLOW_INJECT_LARGE_BLOCK=n makes blocks of n bytes or more large ones, so that a small
  // model's writers meet the large blocks' wait.
  if (const char* f = std::getenv("BRENLOW_INJECT_LARGE_BLOCK"); f && std::atol(f) > 0) large_block_ = std::atol(f);
#endif
  if (!writer_turns) large_block_ = std::numeric_limits<int64_t>::max();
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
  if (!large(size)) return checked(base_->Allocate(size, alignment, out));
  take_large_block(this);
  const arrow::Status status = base_->Allocate(size, alignment, out);
  if (!status.ok()) give_large_block();
  return checked(status);
}

arrow::Status WriterMemory::Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) {
  // The old block stays the caller's (and is freed through Free) when this throws.
  if (ran_out()) throw std::bad_alloc();
  BRENLOW_INJECTED_OOM();
  const bool was_large = large(old_size), now_large = large(new_size);
  if (now_large && !was_large) take_large_block(this);
  const arrow::Status status = base_->Reallocate(old_size, new_size, alignment, ptr);
  // Whichever block the caller holds now counts.
  if (status.ok() ? was_large && !now_large : now_large && !was_large) give_large_block();
  return checked(status);
}

void WriterMemory::Free(uint8_t* buffer, int64_t size, int64_t alignment) {
  base_->Free(buffer, size, alignment);
  if (large(size)) give_large_block();
}

}  // namespace brenlow::bundle
