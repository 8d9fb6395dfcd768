/*
 * Turns mesh outcomes into the pass's counters and adds one set of counters to another. Each
 * outcome raises either the deferred or the meshed count, and its texts become keys of one shared
 * map, by_source. Nothing here locks, so two threads must not update the same stats at once.
 */
#include "meshpass/pass_stats.h"

#include <algorithm>
#include <string_view>

#include "geometry/clip/boolean.h"

namespace brenlow::mesh {
namespace {

constexpr std::string_view kManifoldClipToken = "halfspace_clip_manifold";

// A key counted before is found by its text: no string is made for it (one allocation a product
// and tag on the pass's driver otherwise).
void count(MeshPassStats& s, std::string_view key) {
  if (const auto it = s.by_source.find(absl::string_view(key.data(), key.size())); it != s.by_source.end()) {
    ++it->second;
    return;
  }
  ++s.by_source[std::string(key)];
}

// Compares whole tokens between bars, so "ab|c" holds "c" but not "a". A trailing bar leaves start
// at the tag's size, which substr still accepts, giving an empty last token.
bool has_token(std::string_view tag, std::string_view token) {
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = tag.find('|', start);
    const std::string_view t = tag.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (t == token) return true;
    if (bar == std::string_view::npos) return false;
    start = bar + 1;
  }
}

bool any_has_token(const std::vector<std::string>& tags, std::string_view token) {
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) { return has_token(tag, token); });
}

}  // namespace

void tally_mesh_outcome(const MeshOutcome& outcome, MeshPassStats& s) {
  if (const auto* k = std::get_if<Skipped>(&outcome)) {
    for (const std::string& w : k->warnings) count(s, w);
    ++s.products_deferred;
    count(s, k->reason);
    return;
  }
  const Meshed& m = std::get<Meshed>(outcome);
  ++s.products_meshed;
  s.triangles += m.triangle_count;
  // Adds 0 or 1, so a product counts once however many of its tags carry the token.
  s.halfspace_clip_unapplied += any_has_token(m.source_tags, kFlagUnclipped);
  s.halfspace_clip_manifold += any_has_token(m.source_tags, kManifoldClipToken);
  s.boolean_fallback += any_has_token(m.source_tags, kFlagBooleanFallback);
  // Keys are whole tags, unsplit: "a|b" is counted under "a|b", and a tag repeated within a
  // product counts each time.
  for (const std::string& tag : m.source_tags) count(s, tag);
  for (const std::string& w : m.warnings) count(s, w);
}

void add_mesh_tallies(MeshPassStats& into, const MeshPassStats& from) {
  into.products_meshed += from.products_meshed;
  into.products_deferred += from.products_deferred;
  into.triangles += from.triangles;
  into.halfspace_clip_unapplied += from.halfspace_clip_unapplied;
  into.halfspace_clip_manifold += from.halfspace_clip_manifold;
  into.boolean_fallback += from.boolean_fallback;
  // A key new to the target starts from zero.
  for (const auto& [key, n] : from.by_source) into.by_source[key] += n;
}

}  // namespace brenlow::mesh
