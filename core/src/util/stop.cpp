#include "util/stop.h"

namespace brenlow {
namespace {
thread_local StopRequest* t_request = nullptr;
thread_local bool t_own = false;
}  // namespace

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
