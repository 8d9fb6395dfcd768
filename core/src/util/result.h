#pragma once
// Failures are values: every fallible operation returns Result<T>, whose error is the message
// text, with context prefixes added on the way up.
#if __has_include(<expected>)
#include <expected>
#endif
#if !defined(__cpp_lib_expected)
#include "util/expected_compat.h"
#endif
#include <string>
#include <utility>

namespace brenlow {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string msg) { return std::unexpected(std::move(msg)); }

// Internal fault: a broken invariant or an exhausted resource. Thrown inside a call's work and
// caught at the Python call frame's guard, never by the core itself.
struct InternalFault {
  std::string message;  // empty when the fault carries no text
};

// Outside input refused part way through work that has no failure path of its own (a pattern
// that the regular-expression engine gave up on at its time limit, deep in an evaluation).
// Thrown like an internal fault and caught at the same guard, but reported as a plain refusal
// carrying `message` alone: it is the input's doing, not a fault of ours.
struct InputRefused {
  std::string message;
};

}  // namespace brenlow
