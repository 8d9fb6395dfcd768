#include "util/stop.h"

namespace brenlow {
namespace {
thread_local StopRequest* t_request = nullptr;
thread_local bool t_own = false;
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
  if (probe_ && !raised()) {
    const MonoTime now = mono_now();
    if (now - last_probe_ >= kProbeInterval) {
      last_probe_ = now;
      if (probe_(context_)) raise();
    }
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

bool stop_requested() {
  StopRequest* r = t_request;
  if (r == nullptr) return false;
  return t_own ? r->probe_when_due() : r->raised();
}

}  // namespace brenlow
