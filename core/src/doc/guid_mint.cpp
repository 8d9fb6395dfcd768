/*
 * Produces GlobalId candidates from a 64-bit state that the caller holds: initial_guid_state
 * chooses the start, and each next_guid_candidate call derives one identifier and moves the state
 * on. Nothing here checks whether a candidate is already in use.
 */
#include "doc/guid_mint.h"

#include <absl/hash/hash.h>

#include <chrono>
#include <random>

namespace brenlow::doc {

namespace {

constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ull;

// Each step is reversible modulo 2^64, so different inputs give different results.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t initial_guid_state(std::optional<std::uint64_t> seed) {
  if (seed) return *seed;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t t = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  // absl's hash is keyed per process; the random device keys it per call as well.
  std::random_device rd;
  const std::uint64_t key = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return absl::HashOf(t, key);
}

std::string next_guid_candidate(std::uint64_t& state) {
  const std::uint64_t s = state;
  state = s + 2 * kGamma;
  std::uint64_t hi = mix(s + kGamma);
  std::uint64_t lo = mix(s + 2 * kGamma);
  hi = (hi & ~0xF000ull) | 0x4000ull;                               // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;        // variant 10
  const unsigned __int128 n = (static_cast<unsigned __int128>(hi) << 64) | lo;
  std::string out(22, '0');
  // 22 digits of 6 bits would hold 132 bits, so the first digit carries only the top 2 of the 128
  // and lies between '0' and '3'. Digit 1 then starts at bit 120 and digit 21 at bit 0.
  out[0] = GUID_ALPHABET[static_cast<unsigned>(n >> 126)];
  for (int k = 1; k <= 21; ++k) {
    out[k] = GUID_ALPHABET[static_cast<unsigned>((n >> (126 - 6 * k)) & 63)];
  }
  return out;
}

}  // namespace brenlow::doc
