#pragma once
// GlobalIds for records that an edit copies: version 4 UUIDs drawn from a splitmix64 sequence,
// written in IFC's 22-character compressed form. A seed makes the sequence reproducible.
#include <cstdint>
#include <optional>
#include <string>

namespace brenlow::doc {

// The 64 digits of the compressed GlobalId form, value 0 to 63 in this order.
inline constexpr char GUID_ALPHABET[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$";

// The generator's starting state: the seed itself, or an unpredictable value without one.
std::uint64_t initial_guid_state(std::optional<std::uint64_t> seed);

// The next candidate GlobalId of the sequence; advances the state by two splitmix64 steps.
std::string next_guid_candidate(std::uint64_t& state);

}  // namespace brenlow::doc
