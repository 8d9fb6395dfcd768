/*
 * Starts detached threads and works out their stack size from a text setting. The size is parsed
 * once per process and kept, while spawn_detached uses whichever size its caller passes. The body
 * travels to the new thread as a heap object that thread_main owns and frees.
 */
#include "meshpass/worker_thread.h"

#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "util/result.h"
#include "util/thread_start.h"

namespace brenlow::mesh {
namespace {

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    // The body reports its own failures; nothing may escape a thread.
  }
  return nullptr;
}

}  // namespace

std::size_t parse_stack_size(const char* setting) {
  if (!setting) return kDefaultStackSize;
  const char* p = setting;
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return kDefaultStackSize;
  std::size_t v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return kDefaultStackSize;
    const std::size_t d = static_cast<std::size_t>(*p - '0');
    // Tested before multiplying, so v * 10 + d cannot overflow.
    if (v > (SIZE_MAX - d) / 10) return kDefaultStackSize;
    v = v * 10 + d;
  }
  // "300000" is kept, "4096" becomes 262144, and "2M" has already fallen back to the default.
  return v < kSmallestStackSize ? kSmallestStackSize : v;
}

std::size_t worker_stack_size() {
  static const std::size_t size = parse_stack_size(std::getenv(kStackSizeEnv));
  return size;
}

void spawn_detached(std::size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) throw InternalFault{std::string("failed to spawn thread: ") + std::strerror(e)};
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (int e = pthread_attr_setstacksize(&attr, stack_size); e != 0) {
    pthread_attr_destroy(&attr);
    throw InternalFault{std::string("failed to spawn thread: stack size: ") + std::strerror(e)};
  }
  // On the heap because the detached thread may still run after this call returns. Ownership
  // passes only if pthread_create succeeds; otherwise it is deleted below.
  auto* arg = new std::function<void()>(std::move(body));
  pthread_t tid;
  const int e = pthread_create(&tid, &attr, thread_main, arg);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    delete arg;
    const std::error_code code(e, std::generic_category());
    // A refused start becomes ThreadStartRefused only when the error is "try again" and memory for
    // a thread is there; other refusals count as lack of memory.
    if (thread_start_refused(code)) {
      // Sorted out as start_thread does: a limit on threads where the memory for one is there.
      if (code == std::errc::resource_unavailable_try_again && memory_for_a_thread()) throw ThreadStartRefused(e);
      throw std::bad_alloc();
    }
    throw InternalFault{std::string("failed to spawn thread: ") + std::strerror(e)};
  }
}

}  // namespace brenlow::mesh
