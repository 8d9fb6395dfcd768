#include "util/stop.h"
#include "util/thread_local.h"

#ifdef BRENLOW_FAULT_INJECTION
#include <csignal>
#endif

namespace brenlow {
namespace {
BRENLOW_THREAD_LOCAL StopRequest* t_request = nullptr;
BRENLOW_THREAD_LOCAL bool t_own = false;
}  // namespace

void StopRequest::raise() {
  if (raised_.exchange(true, std::memory_order_relaxed)) return;
  std::lock_guard lock(hooks_mu_);
  for (StopHook* h = hooks_; h != nullptr; h = h->next_) h->cancel_(h->context_);
}

StopHook::StopHook(Cancel cancel, void* context) : request_(current_stop_request()), cancel_(cancel), context_(context) {
  if (request_ == nullptr) return;
  {
    std::lock_guard lock(request_->hooks_mu_);
    next_ = request_->hooks_;
    if (next_ != nullptr) next_->prev_ = this;
    request_->hooks_ = this;
  }
  // Raised before it was linked, the walk of the hooks may have missed it.
  if (request_->raised()) cancel_(context_);
}

StopHook::~StopHook() {
  if (request_ == nullptr) return;
  std::lock_guard lock(request_->hooks_mu_);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    request_->hooks_ = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

bool StopRequest::probe_when_due() {
  if (probe_ && !raised() && mono_now() - last_probe_ >= kProbeInterval) return probe_now();
  return raised();
}

bool StopRequest::probe_now() {
  if (probe_ && !raised()) {
    last_probe_ = mono_now();
    if (probe_(context_)) raise();
  }
  return raised();
}

StopScope::StopScope(StopRequest* request, bool own) : previous_(t_request), previous_own_(t_own) {
  t_request = request;
  t_own = own && request != nullptr;
}

StopScope::~StopScope() {
  t_request = previous_;
  t_own = previous_own_;
}

StopRequest* current_stop_request() { return t_request; }

bool on_call_thread() { return t_own; }

#ifdef BRENLOW_FAULT_INJECTION
namespace {
std::atomic<std::uint64_t> g_own_stop_points{0};
std::atomic<std::uint64_t> g_interrupt_in{0};  // own stop points to pass before the Ctrl-C
}  // namespace

std::uint64_t own_stop_points_passed() { return g_own_stop_points.load(); }
void interrupt_at_own_stop_point(std::uint64_t n) { g_interrupt_in.store(n); }
#endif

bool stop_requested() {
  StopRequest* r = t_request;
  if (r == nullptr) return false;
  if (!t_own) return r->raised();
#ifdef BRENLOW_FAULT_INJECTION
  // Once the call is stopping, a look for a stop (a wait's, a clean-up's) is no stop point that
  // its work goes on from: only those are counted.
  if (r->raised()) return true;
  g_own_stop_points.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t in = g_interrupt_in.load();
  while (in > 0 && !g_interrupt_in.compare_exchange_weak(in, in - 1)) {
  }
  if (in == 1) {
    std::raise(SIGINT);  // to this thread: its handler has run when raise returns
    return r->probe_now();
  }
#endif
  return r->probe_when_due();
}

}  // namespace brenlow
