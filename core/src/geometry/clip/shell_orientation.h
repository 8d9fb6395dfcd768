#pragma once
// The closed shells of a solid, each faced outwards on its own. A closed shell bounds the same
// solid whichever way its faces turn, and an exporter may write one inside out; one item may hold
// several shells (apart, or nested: a hollow solid's cavity faces inwards), and one opening or
// host several items, a mirrored mapped copy among them. A sum over the shells says nothing of
// any one of them: each is judged by its own signed volume.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry/clip/subtraction.h"

namespace brenlow::mesh {

struct FacedShells {
  // The triangles with each closed shell facing away from the solid (outwards, a cavity's
  // inwards), and a shell that only bounds again what the shells around it bound (a box inside a
  // box facing the same way) left out: the solid is their union, never a volume counted twice.
  // None where nothing changes.
  std::optional<std::vector<std::uint32_t>> indices;
  // Shells that face different ways and may nest, where whether they do could not be told (their
  // surfaces cross or touch where a look falls): what solid they bound is not known, and nothing
  // is changed. Shells that all face one way are never undecided (each is turned on its own).
  bool undecided = false;
};

// The mesh's shells (the mesh closed and consistently oriented, each edge run as often each way,
// by its indices) faced as above. Shells are told apart by where they meet, not by their indices
// alone: triangles are joined through the edges two of them share, so that two shells that share
// a corner, or an edge (then run by four triangles), are each their own; a shell that pinches
// along an edge stays one. A shell is turned by the sign of its volume in 64 bits about a corner
// of its own. The shell right around each is told by a ray leaving it (the first face the ray
// meets, found through an index: a face it leaves is the shell around it, one it enters a shell
// that lies where it lies), so a nest of any depth costs near-linear time in its shells. A shell
// inside another is a cavity where it faces the other way, and bounds nothing more where it faces
// the same way; a nest whose outermost shell faces inwards is turned whole. Where that cannot be
// told, shells that all face one way are each turned on their own, and shells that face different
// ways are undecided. A mesh that is not closed, or whose buffers are refused, is left as it is.
// Never throws (but std::bad_alloc, and Stopped at its stop points and where the crossing check
// takes a stop).
FacedShells faced_outwards(MeshView m);

// As faced_outwards, each item on its own: the triangles of item k run from `item_starts[k]` (in
// indices, ascending, the first 0) to the next item's start. Items bound their union: the shells
// of different items never make cavities of each other. Undecided, and nothing changed, when an
// item is.
FacedShells faced_outwards_by_item(MeshView m, std::span<const std::uint32_t> item_starts);

}  // namespace brenlow::mesh
