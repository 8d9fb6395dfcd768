#pragma once
// How freed heap memory goes back to the system.
//
// The C library's allocator raises its threshold for mapping large blocks on their own each
// time such a block is freed (up to tens of megabytes), and from then on keeps blocks below it
// in its per-thread pools, returning a pool's free memory only when tens of megabytes of it lie
// at its end. A job that builds and frees large working sets on many threads, and then goes on
// allocating on other threads (the bundle: its context beside the mesh pass), ends up holding
// all of that memory resident, free, besides what it uses.

namespace brenlow::platform {

// Keeps large blocks mapped on their own, so that freeing one returns it to the system at once
// (the allocator's default threshold, held fixed). Process-wide and lasting; done once however
// often it is called; nothing where the C library offers no such setting.
void return_large_blocks_to_system();

// Hands the free memory of the allocator's pools back to the system: the pages of every pool that
// hold no allocated block, wherever in the pool they lie. For a job that has just freed a large
// working set built on many threads, whose pools would otherwise keep it resident for the next
// job. Costs a walk of the pools' free lists, with each pool's lock held in turn; nothing where
// the C library offers no such call.
void give_back_free_memory();

}  // namespace brenlow::platform
