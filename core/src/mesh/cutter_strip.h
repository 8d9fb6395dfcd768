#pragma once
// Half-space cutter segments (a slab or a bounded prism that is the second operand of a
// difference) travel through a product mesh so that the opening cut can use them; everywhere
// else they are removed before output.
#include <cstdint>
#include <string_view>

#include "mesh/records.h"

namespace brenlow::mesh {

// A tag with a "boolean_second_operand" token and a token starting with "halfspace_plane" or
// "halfspace_bounded".
bool is_cutter_tag(std::string_view tag);

// Removes every cutter segment with its indices, its item instance and the vertices only it used;
// gives the number of segments removed (0: the mesh was not touched).
std::uint32_t strip_cutter_segments(ProductMesh& mesh);

}  // namespace brenlow::mesh
