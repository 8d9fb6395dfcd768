#pragma once
// Threads of our own (the point-cloud worker), started detached with a stated stack size.
#include <cstddef>
#include <functional>

namespace brenlow::mesh {

// The environment variable that overrides a worker thread's stack size: a decimal byte count,
// optionally preceded by "+". Read at the first thread start of the process.
inline constexpr const char* kStackSizeEnv = "BRENLOW_MIN_STACK";
inline constexpr std::size_t kDefaultStackSize = std::size_t{2} << 20;  // 2 MiB
// Smaller settings are raised to this, so that a mistyped value cannot make the worker overflow
// its stack on an ordinary model.
inline constexpr std::size_t kSmallestStackSize = std::size_t{256} << 10;

// The stack size a setting gives: the default when it is absent or not a plain decimal count.
std::size_t parse_stack_size(const char* setting);
// The process's worker stack size (the setting read once).
std::size_t worker_stack_size();

// Starts `body` on a new detached thread with `stack_size` bytes of stack. Throws std::bad_alloc
// when the system lacks the memory for the thread, ThreadStartRefused (util/thread_start.h) when it
// refuses the thread itself (a limit on threads), InternalFault "failed to spawn thread: ..." when
// it cannot be created otherwise. The body begins on a thread without its storage
// (util/thread_start.h): it reserves it before it allocates or throws anything.
void spawn_detached(std::size_t stack_size, std::function<void()> body);

}  // namespace brenlow::mesh
