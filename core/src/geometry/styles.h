#pragma once
// Surface colours from the model's presentation styles: the colour of every representation item
// a styled item reaches, and of every product whose associated material has a styled
// representation. Built once per mesh pass, read-only afterwards.
#include <cstdint>
#include <optional>
#include <string_view>

#include "entity_table.h"
#include "geometry/records.h"
#include "util/hashing.h"

namespace brenlow::mesh {

// The most FirstOperand links followed when a boolean result inherits a colour.
inline constexpr int kColourOperandChainLimit = 64;

struct StyleIndex {
  HashMap<StepId, Rgba> item_colours;
  HashMap<StepId, Rgba> product_colours;
};

StyleIndex build_style_index(const EntityTable& t);
// The same index, its reading spread over `parallel_for` in pieces whose results are joined in
// file order, so that it is the same whatever the split.
StyleIndex build_style_index(const EntityTable& t, const ParallelFor& parallel_for);

// An IFCCOLOURRGB as (r, g, b) in 0..1 (components above 1.5 are read on a 0..255 scale).
std::optional<Vec3f> colour_rgb(const EntityTable& t, StepId id);
// The colour of an IFCSURFACESTYLE: its first rendering with a colour, else its first shading's.
std::optional<Rgba> surface_style_colour(const EntityTable& t, StepId id);
// The first colour a Styles list (inner text) resolves to through `surface_colours` and nested
// presentation style assignments.
std::optional<Rgba> style_assignment_colour(const EntityTable& t, std::string_view styles,
                                            const HashMap<StepId, Rgba>& surface_colours);

}  // namespace brenlow::mesh
