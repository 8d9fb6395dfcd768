#pragma once
// Cutter segments (the operands that a difference subtracts: solids, half-space slabs and bounded
// prisms) travel through a product mesh so that the opening cut can use them; everywhere else they
// are removed before output, so that a cutter never becomes material.
#include <cstdint>
#include <string_view>

#include "geometry/records.h"

namespace brenlow::mesh {

// A tag with a "boolean_second_operand" token: the item is subtracted by an enclosing difference.
bool is_cutter_tag(std::string_view tag);

// A cutter tag that also has a token starting with "halfspace_plane" or "halfspace_bounded": a
// synthetic half-space cutter, which is never material whatever happens to the cut.
bool is_halfspace_cutter_tag(std::string_view tag);

// Removes every cutter segment with its indices, its item instance and the vertices only it used
// (from the world-frame copy as well, when the mesh carries one); gives the number of segments
// removed (0: the mesh was not touched).
std::uint32_t strip_cutter_segments(ProductMesh& mesh);

// The same for the half-space cutter segments alone (what a cut that was not made leaves behind).
std::uint32_t strip_halfspace_cutter_segments(ProductMesh& mesh);

}  // namespace brenlow::mesh
