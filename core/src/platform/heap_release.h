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

}  // namespace brenlow::platform
