#pragma once
// Where the time of clipping and cutting goes, per thread: plane clips, bounded clips (their caps
// counted apart) and mesh subtractions. Read by the benchmark probe; costs two clock reads per
// operation.
#include "util/clock.h"
#include "util/thread_local.h"

namespace brenlow::mesh {

struct CutTimings {
  double plane_clip_ms = 0;
  double bounded_clip_ms = 0;  // caps included
  double caps_ms = 0;
  double subtraction_ms = 0;
};

inline CutTimings& cut_timings() {
  BRENLOW_THREAD_LOCAL CutTimings t;
  return t;
}

class ScopedCutTimer {
 public:
  explicit ScopedCutTimer(double CutTimings::*slot) : slot_(slot), start_(mono_now()) {}
  ~ScopedCutTimer() { cut_timings().*slot_ += ms_since(start_); }
  ScopedCutTimer(const ScopedCutTimer&) = delete;
  ScopedCutTimer& operator=(const ScopedCutTimer&) = delete;

 private:
  double CutTimings::*slot_;
  MonoTime start_;
};

}  // namespace brenlow::mesh
