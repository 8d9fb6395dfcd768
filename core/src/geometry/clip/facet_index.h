#pragma once
// Finding the triangles that lie in one plane with a given one without visiting the others. A
// sort by plane offset alone does not do: one grid-meshed face puts thousands of triangles into
// one offset, and a polygon's fan puts hundreds of long triangles over one spot. Here triangles
// are grouped by the direction of their normal (cells of a grid over the normal's coordinates,
// ten times wider than the angle that counts as parallel) and, within a group, held in a tree of
// their boxes (BoxTree, a run per group), so a query looks only at the groups near the normal it asks for and, in those, at
// the boxes that meet its own.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/clip/box_tree.h"
#include "geometry/geom.h"

namespace brenlow::mesh {

class FacetIndex {
 public:
  struct Entry {
    Vec3d n;       // unit normal
    Vec3d lo, hi;  // bounding box
  };

  // `slack`: how far normals may differ, per coordinate, and still be found; boxes are found when
  // they meet within `grow`.
  FacetIndex(std::span<const Entry> entries, double slack, double grow);

  // The entries whose normals differ from `normal` by at most the slack in every coordinate and
  // whose boxes meet [lo, hi] grown by the index's `grow`, as ascending positions in the entries
  // given: `out` is cleared first. Entries whose normals lie a little farther may be given too
  // (those of the normal cells near it), never one twice: callers test each entry in full.
  void find(Vec3d normal, Vec3d lo, Vec3d hi, std::vector<std::uint32_t>& out) const;

 private:
  std::uint64_t key_of(std::int64_t x, std::int64_t y, std::int64_t z) const;

  double cell_ = 1;
  double slack_ = 0;
  double grow_ = 0;
  std::vector<std::uint32_t> order_;  // entry positions, grouped by normal cell
  std::vector<std::uint64_t> keys_;   // per group, ascending: its normal cell
  BoxTree tree_;                      // the entries' boxes in that order, a run per group
};

}  // namespace brenlow::mesh
