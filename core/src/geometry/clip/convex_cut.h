#pragma once
// Subtracting convex cutters without the mesh boolean. Most cutters are convex (a bolt hole, a
// cope, a notch, a box opening), and the mesh boolean's cost is mostly fixed work per call: for
// a host of a few dozen triangles it spends far longer rebuilding and re-triangulating than the
// cut itself needs. Here a closed host loses a convex cutter directly: triangles the cutter
// misses are kept as they are, each triangle it reaches is re-triangulated around the piece it
// covers, and the cutter's faces within the host close the hole. Only the case in general
// position is taken: no host corner within `eps` of a cutter face's plane, no cutter corner on a
// host face, no cutter edge through a host edge. Everything else (flush faces, touching cutters,
// cutters that are not convex) is left to the mesh boolean.
#include <cstddef>
#include <optional>
#include <vector>

#include "geometry/clip/clip_buffers.h"
#include "geometry/clip/subtraction.h"

namespace brenlow::mesh {

// The host less each cutter that can be subtracted this way, in turn; `taken[k]` tells whether
// cutter k was, or needs no subtraction: a convex cutter that only touches the host from outside
// (wherever it lies), one that misses it, a copy of another. Only cutters whose boxes lie apart
// from every other cutter's (those needing no subtraction aside) are cut (where cutters meet, the
// mesh boolean decides). None when nothing was cut; otherwise the result is closed and
// consistently oriented (possibly empty). The host must be closed, consistently oriented and face
// outwards; `eps` is the distance below which two features count as meeting, `touch` (no more than
// `eps`) the depth to which a cutter may reach into the host and still count as touching it.
// `settled`, when given, tells whether any cutter was taken as only touching the host.
std::optional<MeshBuffers> subtract_convex_cutters(MeshView host, const std::vector<MeshView>& cutters,
                                                   std::vector<bool>& taken, double eps, double touch,
                                                   bool* settled = nullptr);

}  // namespace brenlow::mesh
