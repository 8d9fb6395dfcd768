#include "cut/opening_cut.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <span>

#include "cut/cutter_strip.h"
#include "geometry/clip/box_tree.h"
#include "geometry/clip/cut_check.h"
#include "geometry/clip/plane_clip.h"
#include "geometry/clip/prism_cutter.h"
#include "geometry/clip/shell_orientation.h"
#include "geometry/step_read.h"
#include "geometry/clip/subtraction.h"
#include "geometry/item_mesh.h"
#include "util/pool.h"

namespace brenlow::mesh {
namespace {

constexpr std::array<std::string_view, 17> kKeys = {
    "cut_openings_cut",
    "cut_openings_passthrough",
    "cut_openings_fallback",
    "cut_openings_unsupported_non_manifold_input",
    "cut_openings_unsupported_self_intersecting_cutter",
    "cut_openings_unsupported_coplanar_face_degeneracy",
    "cut_openings_unsupported_kernel_internal_error",
    "cut_openings_unsupported_curved_surface_approximated",
    "cut_openings_unsupported_intersection_not_implemented",
    "cut_openings_unsupported_union_with_overlap",
    "cut_openings_unsupported_non_planar_base_surface",
    "cut_openings_unsupported_unhandled_cutter_entity",
    "cut_openings_unsupported_malformed_host",
    "cut_openings_unsupported_bsp_depth_exceeded",
    "cut_openings_unsupported_tight_polygonal_boundary_ignored",
    "cut_openings_unsupported_degenerate_cutter",
    "cut_openings_unsupported_host_consumed",
};

enum class SegmentClass { Host, Solid, Slab, Bounded };

bool has_token(std::string_view tag, std::string_view want) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = tag.find('|', start);
    if (tag.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start) == want) return true;
    if (bar == std::string_view::npos) return false;
    start = bar + 1;
  }
}

SegmentClass classify(std::string_view tag) {
  if (!has_token(tag, "boolean_second_operand")) return SegmentClass::Host;
  if (has_token(tag, "halfspace_bounded:agree") || has_token(tag, "halfspace_bounded:disagree")) {
    return SegmentClass::Bounded;
  }
  if (has_token(tag, "halfspace_plane:agree") || has_token(tag, "halfspace_plane:disagree")) return SegmentClass::Slab;
  return SegmentClass::Solid;
}

std::optional<ClipPlane> slab_plane(const MeshBuffers& c) {
  if (c.vertices.size() < 9 || c.indices.size() < 3) return std::nullopt;
  auto at = [&](std::uint32_t i) { return Vec3f{c.vertices[3 * i], c.vertices[3 * i + 1], c.vertices[3 * i + 2]}; };
  const Vec3f a = at(c.indices[0]), b = at(c.indices[1]), e = at(c.indices[2]);
  const Vec3f n = cross(b - a, e - a);
  const float len2 = dot(n, n);
  if (!(len2 >= 1e-12f) || c.vertices.size() < 12) return std::nullopt;
  Vec3f sum{0, 0, 0};
  const std::size_t nv = c.vertices.size() / 3;
  for (std::size_t i = 0; i < nv; ++i) sum = sum + at(static_cast<std::uint32_t>(i));
  const float inv_n = static_cast<float>(nv);
  return ClipPlane{{sum.x / inv_n, sum.y / inv_n, sum.z / inv_n}, n * (1.0f / std::sqrt(len2))};
}

// The geometry of a product replaced by one cut result: a single "cut_openings" segment covering
// it, or no segment at all when nothing is left (a segment never covers zero indices). The item
// instances go with the item segments; the colour the product shows through them does not: the
// first coloured item that is not a cutter gives the product its colour, as it would colour the
// product's whole mesh.
void replace_geometry(ProductMesh& m, MeshBuffers host) {
  for (const ItemInstance& inst : m.item_instances) {
    if (inst.colour && classify(inst.tag) == SegmentClass::Host) {
      m.colour = inst.colour;
      break;
    }
  }
  m.vertices = std::move(host.vertices);
  m.indices = std::move(host.indices);
  m.segments.clear();
  const std::uint32_t count = static_cast<std::uint32_t>(m.indices.size() - m.indices.size() % 3);
  if (count > 0) m.segments.push_back({std::string(kCutOpeningsTag), 0, count});
  m.item_instances.clear();
}

bool all_closed(const std::vector<MeshView>& meshes) {
  return std::all_of(meshes.begin(), meshes.end(), [](const MeshView& b) {
    return is_closed_oriented(std::vector<std::uint32_t>(b.indices.begin(), b.indices.end()));
  });
}

std::vector<MeshView> views(const std::vector<MeshBuffers>& meshes) {
  std::vector<MeshView> out;
  out.reserve(meshes.size());
  for (const MeshBuffers& b : meshes) out.push_back({b.vertices, b.indices});
  return out;
}

}  // namespace

void tally_cut_outcome(CutOpeningsOutcome o, CutOpeningsStats& stats) {
  const auto k = static_cast<std::size_t>(o);
  stats.counters[k >= 14 ? k - 14 : k + 3] += 1;
}

void tally_cut_host(const CutHost& h, CutOpeningsStats& stats) {
  tally_cut_outcome(h.outcome, stats);
  stats.counters[static_cast<std::size_t>(CutOpeningsOutcome::degenerate_cutter) + 3] += h.empty_openings;
}

std::string_view cut_openings_key(std::size_t counter) { return counter < kKeys.size() ? kKeys[counter] : ""; }

std::optional<MeshBuffers> merge_segments(const std::vector<float>& V, const std::vector<std::uint32_t>& I,
                                          const std::vector<MeshSegment>& segments) {
  if (segments.empty()) return std::nullopt;
  MeshBuffers out;
  HashMap<std::uint32_t, std::uint32_t> renumber;
  for (const MeshSegment& s : segments) {
    if (s.index_count == 0 || std::uint64_t{s.index_start} + s.index_count > I.size()) continue;
    for (std::size_t k = s.index_start; k < std::size_t{s.index_start} + s.index_count; ++k) {
      const std::uint32_t i = I[k];
      auto it = renumber.find(i);
      if (it != renumber.end()) {
        out.indices.push_back(it->second);
        continue;
      }
      if (!(3 * std::uint64_t{i} + 2 < V.size())) return std::nullopt;
      const std::uint32_t n = static_cast<std::uint32_t>(out.vertices.size() / 3);
      out.vertices.insert(out.vertices.end(), {V[3 * i], V[3 * i + 1], V[3 * i + 2]});
      renumber.emplace(i, n);
      out.indices.push_back(n);
    }
  }
  if (out.vertices.empty() || out.indices.empty()) return std::nullopt;
  return out;
}

CutOpeningsOutcome cut_product_mesh(ProductMesh& m, float s) {
  using O = CutOpeningsOutcome;
  auto finish = [&](O o) {
    if (o != O::cut) strip_halfspace_cutter_segments(m);
    return o;
  };
  if (m.segments.empty()) return finish(O::passthrough);
  std::vector<MeshSegment> hosts, cutters;
  for (const MeshSegment& seg : m.segments) {
    (classify(seg.tag) == SegmentClass::Host ? hosts : cutters).push_back(seg);
  }
  if (cutters.empty()) {
    bool uni = false, inter = false;
    for (const MeshSegment& seg : m.segments) {
      uni |= has_token(seg.tag, "boolean_union_operand");
      inter |= has_token(seg.tag, "boolean_intersection_operand");
    }
    if (uni) return finish(O::union_with_overlap);
    if (inter) return finish(O::intersection_not_implemented);
    return finish(O::passthrough);
  }
  std::optional<MeshBuffers> host = merge_segments(m.vertices, m.indices, hosts);
  if (!host) return finish(O::passthrough);

  std::vector<ClipPlane> planes;
  std::vector<MeshBuffers> solids;
  for (const MeshSegment& seg : cutters) {
    const SegmentClass c = classify(seg.tag);
    if (c == SegmentClass::Bounded) continue;
    auto merged = merge_segments(m.vertices, m.indices, {seg});
    if (!merged) continue;
    if (c == SegmentClass::Slab) {
      if (auto p = slab_plane(*merged)) planes.push_back(*p);
    } else {
      solids.push_back(std::move(*merged));
    }
  }
  if (planes.empty() && solids.empty() && m.bounded_halfspaces.empty()) return finish(O::passthrough);
  // The planes in an order of their own, so that the order of the segments changes no byte.
  std::stable_sort(planes.begin(), planes.end(), [](const ClipPlane& a, const ClipPlane& b) {
    const std::array<float, 6> x{a.normal.x, a.normal.y, a.normal.z, a.point.x, a.point.y, a.point.z};
    const std::array<float, 6> y{b.normal.x, b.normal.y, b.normal.z, b.point.x, b.point.y, b.point.z};
    return x < y;
  });

  const float tol = cut_tolerance(s);
  std::vector<BoundedHalfSpace> bounded = std::move(m.bounded_halfspaces);
  m.bounded_halfspaces.clear();
  for (const BoundedHalfSpace& b : bounded) {
    auto prism = bounded_prism_cutter(host->vertices, Profile{b.boundary, b.inner_boundaries}, b.transform, b.point,
                                      b.normal, tol);
    if (prism) solids.push_back(std::move(*prism));
  }
  for (const ClipPlane& p : planes) {
    if (host->indices.empty()) break;
    *host = clip_by_plane(host->vertices, host->indices, p.point, p.normal, tol);
  }
  if (!solids.empty() && !host->indices.empty()) {
    // The host's shells written inside out are turned, as the first operand of a difference is.
    if (FacedShells faced = faced_outwards({host->vertices, host->indices}); faced.indices) {
      host->indices = std::move(*faced.indices);
    }
    bool doubtful = false;
    MeshCutResult r = subtract_meshes({host->vertices, host->indices}, views(solids), nullptr, &doubtful);
    // A cut that may be off by more than rounding allows: its measured volume is not sure.
    if (doubtful) m.halfspace_unclipped = true;
    if (!r) {
      // The host keeps the material its cutters take: its measured volume is not its own.
      m.halfspace_unclipped = true;
      const bool closed = is_closed_oriented(host->indices) && all_closed(views(solids));
      return finish(closed ? O::fallback : O::non_manifold_input);
    }
    *host = std::move(*r);
  }
  replace_geometry(m, std::move(*host));
  return O::cut;
}

void cut_on_worker(MeshOutcome& outcome, const CrossProductCut* cut, float unit_scale) {
  auto* meshed = std::get_if<Meshed>(&outcome);
  if (!meshed || !has_mesh(meshed->mesh)) return;
  const StepId k = meshed->mesh.step_id;
  if (cut && (cut->opening_ids.contains(k) || cut->host_ids.contains(k))) return;  // held by the consumer
  meshed->worker_code = static_cast<std::uint8_t>(1 + static_cast<unsigned>(cut_product_mesh(meshed->mesh, unit_scale)));
}

CrossProductCut new_cross_product_cut(const std::vector<StepId>& openings, const std::vector<StepId>& hosts) {
  CrossProductCut c;
  const std::size_t n = std::min(openings.size(), hosts.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (openings[i] == hosts[i]) continue;
    c.opening_ids.insert(openings[i]);
    c.host_ids.insert(hosts[i]);
    c.openings_by_host[hosts[i]].push_back(openings[i]);
  }
  return c;
}

void note_incomplete_opening(const MeshOutcome& outcome, std::optional<CrossProductCut>& cut) {
  if (!cut) return;
  const auto* meshed = std::get_if<Meshed>(&outcome);
  const auto* skipped = std::get_if<Skipped>(&outcome);
  const StepId k = meshed ? meshed->mesh.step_id : skipped->step_id;
  const std::vector<std::string>& warnings = meshed ? meshed->warnings : skipped->warnings;
  if (!cut->opening_ids.contains(k)) return;
  if (std::find(warnings.begin(), warnings.end(), kWarnMappedDepth) != warnings.end()) {
    cut->incomplete_openings.insert(k);
  }
}

std::optional<ProductMesh> route_product_for_cut(CrossProductCut& c, ProductMesh m) {
  const StepId k = m.step_id;
  if (c.opening_ids.contains(k)) {
    std::vector<std::uint32_t> items;
    items.reserve(m.segments.size());
    for (const MeshSegment& seg : m.segments) items.push_back(seg.index_start);
    c.parked_openings.insert_or_assign(
        k, ParkedOpening{std::move(m.vertices), std::move(m.indices), m.origin, std::move(items)});
    return std::nullopt;
  }
  if (c.host_ids.contains(k)) {
    c.parked_hosts.insert_or_assign(k, std::move(m));
    return std::nullopt;
  }
  return m;
}

std::optional<MeshView> next_opening_cutter(const std::vector<StepId>& ids, std::size_t& next,
                                            const HashMap<StepId, ParkedOpening>& parked,
                                            const std::array<double, 3>& H) {
  while (next < ids.size()) {
    auto it = parked.find(ids[next++]);
    if (it == parked.end()) continue;
    const ParkedOpening& P = it->second;
    return MeshView{P.vertices, P.indices, {P.origin[0] - H[0], P.origin[1] - H[1], P.origin[2] - H[2]}};
  }
  return std::nullopt;
}

namespace {

// The box of a host's vertices, and the spacing of floats at its farthest coordinate.
class HostBox {
 public:
  explicit HostBox(const std::vector<float>& v) : box_(box_of({v, {}})), rounding_(rounding_of(v)) {}
  // Whether the cutter's box (measured from its origin in 64 bits) lies apart from the host's by
  // more than the spacing of the floats of the two: the cutter shares no point with the host, nor
  // could rounding have moved it off it.
  bool clear_of(const MeshView& c) const {
    Box3d b;
    for (std::size_t i = 0; i + 2 < c.vertices.size(); i += 3) {
      b.add(Vec3d{c.vertices[i] + c.origin[0], c.vertices[i + 1] + c.origin[1], c.vertices[i + 2] + c.origin[2]});
    }
    return !b.meets(box_, rounding_ + rounding_of(c.vertices));
  }

 private:
  Box3d box_;
  double rounding_;
};

// Whether cutter a comes before cutter b in an order of their own: by where they are measured
// from, then by their floats and indices, so that the same cutters in any order go alike.
bool cutter_before(const MeshView& a, const MeshView& b) {
  if (a.origin != b.origin) return a.origin < b.origin;
  if (!std::equal(a.vertices.begin(), a.vertices.end(), b.vertices.begin(), b.vertices.end())) {
    return std::lexicographical_compare(a.vertices.begin(), a.vertices.end(), b.vertices.begin(), b.vertices.end());
  }
  return std::lexicographical_compare(a.indices.begin(), a.indices.end(), b.indices.begin(), b.indices.end());
}

// The host less the cutters that can be subtracted, where subtracting all of them at once failed:
// the cutters are halved, and each half subtracted from what the one before left, down to single
// cutters, each of which that cannot be subtracted is left out, into `left_out`. Sure only where
// every cut it is made of was; nullopt where no cutter could be subtracted.
std::optional<MeshBuffers> subtract_what_can_be(MeshView host, std::span<const MeshView> cutters,
                                                std::size_t& empty, std::size_t& left_out, bool& doubtful) {
  std::optional<MeshBuffers> out;
  std::vector<std::span<const MeshView>> parts{cutters.subspan(0, cutters.size() / 2),
                                               cutters.subspan(cutters.size() / 2)};
  for (std::span<const MeshView> part : parts) {
    if (part.empty()) continue;
    const MeshView from = out ? MeshView{out->vertices, out->indices, host.origin} : host;
    std::size_t part_empty = 0;
    bool part_doubtful = false;
    MeshCutResult r = subtract_meshes(from, std::vector<MeshView>(part.begin(), part.end()), &part_empty, &part_doubtful);
    if (r) {
      empty += part_empty;
      doubtful = doubtful || part_doubtful;
      out = std::move(*r);
      continue;
    }
    if (part.size() == 1) {
      ++left_out;
      continue;
    }
    if (auto rest = subtract_what_can_be(from, part, empty, left_out, doubtful)) out = std::move(*rest);
  }
  return out;
}

}  // namespace

std::vector<CutHost> finish_cross_product_cut(CrossProductCut& c, float s) {
  using O = CutOpeningsOutcome;
  std::vector<std::pair<StepId, ProductMesh>> hosts;
  hosts.reserve(c.parked_hosts.size());
  for (auto& [k, m] : c.parked_hosts) hosts.emplace_back(k, std::move(m));
  c.parked_hosts.clear();
  std::sort(hosts.begin(), hosts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<CutHost> out;
  out.reserve(hosts.size());
  for (auto& [k, m] : hosts) {
    O outcome = cut_product_mesh(m, s);
    // A host whose own cut failed still holds its solid cutters: subtracting the openings from it
    // would fuse those bodies into a result reported as cut, and hide the first failure. It is
    // left as its own cut left it, with that outcome.
    if (outcome == O::fallback || outcome == O::non_manifold_input) {
      out.push_back({std::move(m), outcome});
      continue;
    }
    std::vector<StepId> ids;
    bool incomplete = false;  // an opening of the host lost what a mapped item nested too deep held
    if (auto it = c.openings_by_host.find(k); it != c.openings_by_host.end()) {
      for (StepId o : it->second) {
        if (c.parked_openings.contains(o)) ids.push_back(o);
        incomplete = incomplete || c.incomplete_openings.contains(o);
      }
    }
    // The host is not cut by all its openings hold: its measured volume is not its own.
    if (incomplete) m.halfspace_unclipped = true;
    // Each opening's items faced outwards, each shell on its own (a mirrored mapped copy beside a
    // plain one); an opening whose shells bound no known solid goes on as it is, for the cut to
    // refuse.
    std::vector<MeshView> cutters;
    std::deque<std::vector<std::uint32_t>> faced;
    std::size_t next = 0;
    while (auto cutter = next_opening_cutter(ids, next, c.parked_openings, m.origin)) {
      FacedShells f = faced_outwards_by_item(*cutter, c.parked_openings.at(ids[next - 1]).item_starts);
      if (f.indices) {
        faced.push_back(std::move(*f.indices));
        cutter->indices = faced.back();
      }
      cutters.push_back(*cutter);
    }
    // The host's shells written inside out are turned, as the first operand of a difference is;
    // it keeps its own triangles where it is not cut.
    std::vector<std::uint32_t> host_starts;
    for (const MeshSegment& seg : m.segments) host_starts.push_back(seg.index_start);
    FacedShells faced_host = faced_outwards_by_item({m.vertices, m.indices}, host_starts);
    const MeshView host{m.vertices, faced_host.indices ? std::span<const std::uint32_t>(*faced_host.indices)
                                                      : std::span<const std::uint32_t>(m.indices)};
    std::size_t empty = 0;
    // An opening that cannot be subtracted from any host (an open shell, faces turned both ways,
    // a surface that crosses itself, one past the vertex budget however simplified) is found by a look at it alone and left out before the cut:
    // the others are cut as they would be without it, and the host is counted and marked as where
    // a cut fails. One whose box lies clear of the host's meets nothing of it: it is dropped, and
    // changes neither the host nor its mark.
    std::vector<MeshView> usable;
    usable.reserve(cutters.size());
    std::optional<HostBox> host_box;  // measured when first needed
    std::erase_if(cutters, [&](const MeshView& cutter) {
      if (subtractable(cutter) && within_vertex_budget(cutter)) {
        usable.push_back(cutter);
        return false;
      }
      if (!host_box) host_box = HostBox(m.vertices);
      return host_box->clear_of(cutter);
    });
    const bool left_out_first = usable.size() < cutters.size();
    if (!cutters.empty()) {
      bool doubtful = false;
      MeshCutResult r = usable.empty() ? MeshCutResult(std::unexpected(MeshCutError{}))
                                       : subtract_meshes(host, usable, &empty, &doubtful);
      if (r && !left_out_first) {
        replace_geometry(m, std::move(*r));
        outcome = O::cut;
        // Cut, but possibly off by more than rounding allows: kept as cut, its volume not sure,
        // and counted as a fallback.
        if (doubtful) {
          m.halfspace_unclipped = true;
          outcome = O::fallback;
        }
      } else {
        // The openings that can be subtracted are, one part of them at a time; those that cannot
        // are left out. The host keeps the material they take: its measured volume is not its
        // own, and it is counted as a fallback (kept uncut where no opening could be cut, also
        // where its own cutters were cut).
        const bool closed = is_closed_oriented(m.indices) && all_closed(cutters);
        m.halfspace_unclipped = true;
        outcome = closed ? O::fallback : O::non_manifold_input;
        if (r) {
          replace_geometry(m, std::move(*r));
        } else {
          empty = 0;
          std::sort(usable.begin(), usable.end(), cutter_before);
          std::size_t left_out = 0;
          bool unsure = false;
          if (usable.size() > 1) {
            if (auto part = subtract_what_can_be(host, usable, empty, left_out, unsure)) {
              replace_geometry(m, std::move(*part));
            } else {
              empty = 0;
            }
          }
        }
      }
    }
    out.push_back({std::move(m), outcome, static_cast<std::uint32_t>(empty)});
  }
  c.parked_openings.clear();
  return out;
}

std::optional<CrossProductCut> job_cross_cut(const std::vector<StepId>& openings, const std::vector<StepId>& hosts) {
  CrossProductCut c = new_cross_product_cut(openings, hosts);
  if (c.openings_by_host.empty()) return std::nullopt;
  return c;
}

std::vector<CutHost> finish_cross_product_cut_parallel(CrossProductCut& c, float unit_scale) {
  // Hosts are cut independently of each other: each goes into a cut of its own with the openings
  // that void it (moved, or copied when an opening voids several hosts), the cuts run on the
  // pool, and the results are gathered in ascending host id as a single finish would give them.
  std::vector<StepId> ids;
  ids.reserve(c.parked_hosts.size());
  for (const auto& [k, m] : c.parked_hosts) ids.push_back(k);
  std::sort(ids.begin(), ids.end());

  std::vector<std::vector<StepId>> openings(ids.size());
  HashMap<StepId, std::uint32_t> uses;
  HashSet<StepId> listed;  // the openings of the host in hand so far
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto it = c.openings_by_host.find(ids[i]);
    if (it == c.openings_by_host.end()) continue;
    listed.clear();
    for (StepId o : it->second) {
      if (!c.parked_openings.contains(o) || !listed.insert(o).second) continue;
      openings[i].push_back(o);
      ++uses[o];
    }
  }
  std::vector<CrossProductCut> parts(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    CrossProductCut& part = parts[i];
    part.parked_hosts.emplace(ids[i], std::move(c.parked_hosts.at(ids[i])));
    if (auto it = c.openings_by_host.find(ids[i]); it != c.openings_by_host.end()) {
      part.openings_by_host.emplace(ids[i], it->second);
      for (StepId o : it->second) {
        if (c.incomplete_openings.contains(o)) part.incomplete_openings.insert(o);
      }
    }
    for (StepId o : openings[i]) {
      auto at = c.parked_openings.find(o);
      if (--uses[o] == 0) {
        part.parked_openings.emplace(o, std::move(at->second));
      } else {
        part.parked_openings.emplace(o, at->second);
      }
    }
  }
  c = CrossProductCut{};

  std::vector<std::vector<CutHost>> done(parts.size());
  pool_for(parts.size(), [&](std::size_t i) { done[i] = finish_cross_product_cut(parts[i], unit_scale); });
  std::vector<CutHost> out;
  out.reserve(parts.size());
  for (std::vector<CutHost>& d : done) {
    for (CutHost& h : d) out.push_back(std::move(h));
  }
  return out;
}

}  // namespace brenlow::mesh
