#pragma once
// Monotonic timings in milliseconds.
#include <chrono>

namespace brenlow {

using MonoTime = std::chrono::steady_clock::time_point;

inline MonoTime mono_now() { return std::chrono::steady_clock::now(); }

// (whole seconds + nanoseconds / 1e9) * 1000.0, and 0.0 when `later` is not after `earlier`.
inline double elapsed_ms(MonoTime earlier, MonoTime later) {
  if (later <= earlier) return 0.0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier).count();
  long long secs = ns / 1000000000LL;
  long long rem = ns % 1000000000LL;
  return (static_cast<double>(secs) + static_cast<double>(rem) / 1e9) * 1000.0;
}

inline double ms_since(MonoTime earlier) { return elapsed_ms(earlier, mono_now()); }

}  // namespace brenlow
