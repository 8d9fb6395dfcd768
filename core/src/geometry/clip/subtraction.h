#pragma once
// Mesh subtraction: a host minus the union of its cutters, through the manifold mesh-boolean
// library. This header keeps the library's headers out of every other file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "geometry/clip/clip_buffers.h"
#include "util/result.h"

namespace brenlow::mesh {

struct MeshView {
  std::span<const float> vertices;
  std::span<const std::uint32_t> indices;
  // Where the vertices are measured from, in the coordinates of the host they are cut from (or the
  // first operand they are combined with): subtract_meshes and combine_meshes move them there in
  // 64 bits. Every other function of the cut takes views measured from the host's own origin.
  std::array<double, 3> origin{};
};

struct MeshCutError {
  // Unresolved: the host is no thicker than the distance its coordinates resolve.
  enum class Kind { Status, BadVertexBuffer, BadIndexBuffer, IndexOutOfRange, OverBudget, Unresolved };
  Kind kind = Kind::Status;
  std::uint32_t status = 0;  // the library's status code (Kind::Status)
};

// The library's status codes are passed on uninterpreted; a library exception (allocation
// failure, an internal check) is reported under this code of our own.
inline constexpr std::uint32_t kLibraryException = 0xFFFFFFFFu;

using MeshCutResult = std::expected<MeshBuffers, MeshCutError>;

// The most vertices one cutter may bring to a subtraction. The library re-triangulates every host
// face a cutter crosses with an ear clipper whose cost grows with the square of the points on that
// face, so one finely tessellated cutter (a profile of tens of thousands of points) would hold a
// cut for minutes. A prism over a profile of 4,096 points (8,192 vertices) is cut in well under a
// second. A cutter past this budget as given is taken with its corners at one point joined and its
// flat stretches made as few triangles as they can be (a profile that repeats a point, a box whose
// faces are fine grids: the same solid, cut exactly); where that still leaves it past the budget,
// the subtraction fails (OverBudget) and its caller takes its counted fallback, as for any other
// failed subtraction.
inline constexpr std::size_t kMaxCutterVertices = 8192;

// Host minus all cutters in one batch operation. Buffers are checked before the library sees them
// (host first, then each cutter in turn). The cut is made about a point of the host (moved there by
// a 64-bit shift), so its tolerances follow the host's size and the resolution of its coordinates,
// not their distance from the origin; the result comes back in the host's coordinates. A host no
// thicker than its flush distance (see sheets.h) is not cut (Unresolved). A cutter whose parts
// touch face to face goes in as the one solid they make; the cutters are taken in an order of
// their own, so their order changes no byte; when none removes anything (each only touches the
// host from outside, misses it, or repeats another) the host comes back byte for byte. Parts of
// the result that enclose no volume and lie on the cutters (the sheets the library leaves where a
// cutter's faces lie flush with the host's) are dropped; a result that still holds a sheet is cut
// again with the flush cutter faces moved clear, and that second result stands when it has none.
// A cutter given twice (the same floats) is one cutter; a cutter that encloses no volume at the
// resolution of its own coordinates removes nothing and is left out, counted in `empty_cutters`
// (when given); so is one whose coordinates are so coarse that rounding may have flattened it
// where it reaches the host (an opening far from its origin), and the others cut. `doubtful`
// (when given) tells whether the result may be off from the exact cut by more than the cut's
// distance allows the host's faces: a cutter left out so may have held more than that.
// Each closed shell of a cutter that faces inwards (its signed volume, in 64 bits, negative) is
// turned to face outwards first, on its own, and a shell nested in one facing the same way bounds
// nothing more (see faced_outwards): a closed shell bounds one solid whichever way its faces
// turn. A cutter whose shells face different ways in a nest that cannot be told fails the cut
// (Unresolved), for the caller to leave out and mark. Never throws.
MeshCutResult subtract_meshes(MeshView host, const std::vector<MeshView>& cutters, std::size_t* empty_cutters = nullptr,
                              bool* doubtful = nullptr);

// Whether the library can take `cutter` as a solid to subtract: its buffers are sound and it
// bounds a closed, consistently oriented surface as the library judges it (not an open shell, nor
// an extrusion of a profile that crosses itself, whose faces turn both ways) that does not cross
// itself (an edge through one of its own faces: two solids that overlap written as one face set).
// Its faces may all face inwards (the subtraction turns them). A subtraction given
// a cutter that is not fails whole, whatever its host and other cutters, so such cutters are told
// apart with one look at each before the cut. The vertex budget is not judged here (a cutter over
// it that encloses no volume is left out of the cut before the library sees it). Never throws
// (but std::bad_alloc).
bool subtractable(MeshView cutter);

// Whether a cutter that `subtractable` takes can come within the vertex budget: as given, with its
// corners at one point joined, or with its flat stretches simplified (see kMaxCutterVertices). One
// that cannot is left out before any cut: found by a count linear in its triangles, or where that
// leaves it open, by simplifying it as the cut would. Never throws (but std::bad_alloc and
// Stopped).
bool within_vertex_budget(MeshView cutter);

// The union or the intersection of two solids, with the same checks on their buffers as the
// subtraction (the second operand within the cutters' vertex budget); parts of the result that
// enclose no volume are dropped. Never throws.
enum class SolidCombination { Union, Intersection };
MeshCutResult combine_meshes(MeshView first, MeshView second, SolidCombination op);

// For each vertex, a representative vertex of its part: the vertices joined to it through
// triangles. Every index must name a vertex.
std::vector<std::uint32_t> vertex_parts(std::span<const std::uint32_t> indices, std::size_t vertex_count);

// The mesh without its parts (triangles joined through shared vertices) that enclose no volume:
// parts thinner than the float resolution of their coordinates, or than `thinner_than` (a
// double-sided sheet, a flat closed fold); where `covered` is given, only parts all of whose
// corners it holds. Vertices are renumbered in order of first use when a part is dropped;
// otherwise the mesh is left as it is.
// Gives the number of parts dropped.
std::size_t drop_flat_parts(MeshBuffers& mesh, double thinner_than = 0.0,
                            const std::function<bool(Vec3d)>& covered = {});

// Runs `work` (through pool_library_call, so that the library's parallel loops start no thread of
// the library's own) and turns any exception it throws into a failed status: every library call
// of the subtraction goes through it. Running out of memory is no status of the cut: std::bad_alloc goes
// on, and the call fails with MemoryError.
MeshCutResult guard_library_call(const std::function<MeshCutResult()>& work);

// Whether a closed surface crosses itself: an edge of it through one of its own triangles, by more
// than the rounding of its size (two solids written into one face set that overlap). Every index
// must name a vertex.
bool surface_crosses_itself(MeshView m);

#ifdef BRENLOW_FAULT_INJECTION
// Test builds only: how many library operations the subtractions of this process have run to
// their end (not those a stop cancelled), and a Ctrl-C (SIGINT to this process) sent as soon as
// the count reaches `at` (0: none), or as the n-th operation from now begins (0: none), so that a
// test can stop a call part way by what it did rather than by a time.
std::uint64_t library_operations_run();
void interrupt_at_library_operation(std::uint64_t at);
void interrupt_as_library_operation_begins(std::uint64_t n);
// Test builds only: how many checks of closed cutters (subtractable) this process has run to
// their end, and a Ctrl-C (SIGINT to this process) as the n-th from now begins (0: none); that
// check, and any other running meanwhile, then waits at its stop points for the stop.
std::uint64_t cutter_checks_run();
void interrupt_as_cutter_check_begins(std::uint64_t n);
// Test builds only: how many corners this process has given the library's simplification of
// cutters (its one operation that no stop point reaches).
std::uint64_t corners_given_to_simplify();
#endif

}  // namespace brenlow::mesh
