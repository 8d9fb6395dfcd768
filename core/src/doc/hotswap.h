#pragma once
// Replacing one product's body geometry with a triangle mesh. The product's body
// IfcShapeRepresentation is repointed at new records appended to the file (an
// IfcTriangulatedFaceSet for IFC4-family schemas, a face-based IfcShellBasedSurfaceModel
// otherwise); the records that only the old body items used are removed; everything else is
// copied byte for byte. The vertices are written exactly as given, in the product's local
// representation frame and the model's length unit.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "doc/editable_doc.h"
#include "doc/emit.h"
#include "util/hashing.h"

namespace brenlow::doc {

struct HotswapError {
  // UnreadableRecord: the GlobalId is held only by records of a rooted entity without the IfcRoot
  // shape, or carried by more than one record, or the product's id repeats.
  enum class Kind : std::uint8_t { UnknownGlobalId, NoRepresentation, NoBodyRep, BadMesh, Malformed, UnreadableRecord };
  Kind kind = Kind::Malformed;
  std::string payload;  // the GlobalId, or the message of BadMesh, Malformed and UnreadableRecord
  std::string display() const;
};

struct HotswapStats {
  std::uint64_t product = 0;
  std::uint64_t shape_rep = 0;
  std::uint64_t new_geometry = 0;
  std::uint64_t new_records = 0;
  std::uint64_t old_items = 0;
  std::uint64_t records_gc = 0;
  std::uint64_t records_out = 0;
  std::uint64_t pds_shared_with = 0;
  std::uint64_t body_reps = 0;
  std::uint64_t bytes_out = 0;
};

struct OldItemsCleanup {
  HashSet<StepId> removed;
  HashMap<StepId, std::string> rewrites;  // pruned layer assignments, the repointed representation
  // The later copies of removed ids, carried after other records: their byte ranges, ascending.
  // A removed id goes with every copy, as the record every reader reads for it goes.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dropped_copies;
};

// The edited document, ready to be written: the source records less the removed ones, with the
// body representation and pruned layer assignments rewritten, then the new geometry records.
class HotswapOutput final : public PiecesOutput {
 public:
  HotswapOutput(const EditableDoc& doc, OldItemsCleanup cleanup, std::string block);
  HotswapStats stats;
  // Source records written.
  std::uint64_t source_records_out() const { return source_records_out_; }

 private:
  RecordChoice choose(StepId id) const;

  // Held apart so that moving the output never moves the texts its pieces point into.
  struct Texts {
    OldItemsCleanup cleanup;
    std::string block;
  };
  const EditableDoc* doc_;
  std::unique_ptr<Texts> texts_;
  std::uint64_t source_records_out_ = 0;
};

using Vertex = std::array<double, 3>;
using Triangle = std::array<std::uint32_t, 3>;

Result<HotswapOutput, HotswapError> run_hotswap(const EditableDoc& doc, std::string_view guid,
                                                const std::vector<Vertex>& vertices,
                                                const std::vector<Triangle>& triangles);

// ---- steps, exposed for tests ----

// The references of one argument of a record (a list or a single reference).
std::vector<StepId> record_ref_list(const EditableDoc& doc, StepId id, std::size_t index, bool expect_list);

// Whether the HEADER's FILE_SCHEMA names an IFC4-family schema (IFC4, IFC4X1, IFC4X3_ADD2, ...).
bool schema_is_ifc4(const EditableDoc& doc);
// Whether it names IFC4X3 or later, whose IfcCartesianPointList3D carries a TagList.
bool schema_has_point_tags(const EditableDoc& doc);

struct GeometryBlock {
  std::string text;      // the new records, ids ascending, each ending in ";\n"
  std::string rep_type;  // "Tessellation" or "SurfaceModel"
  StepId top_item = 0;   // the face set or the surface model
  std::uint64_t count = 0;
};

struct GeometryDialect {
  bool ifc4 = false;
  bool point_tags = false;  // write the TagList of IfcCartesianPointList3D ($)
};

// The new geometry records, with ids from base + 1.
GeometryBlock build_geometry_records(const GeometryDialect& dialect, StepId base,
                                     const std::vector<Vertex>& vertices,
                                     const std::vector<Triangle>& triangles);

// The representation's text with Items set to the new item and RepresentationType set.
Result<std::string, HotswapError> retarget_shape_rep(const EditableDoc& doc, StepId rep, StepId item,
                                                     std::string_view rep_type);

// The records that only the old items used (with their styled items and layer memberships). The
// records are read as every reader reads them: a repeated id is what its last copy says (a styled
// item, a layer, what it references), and it is removed with every copy. A record is kept while any
// text that stays in the output names it: another record, any copy of a record that stays, or a
// complex instance.
OldItemsCleanup gc_old_items(const EditableDoc& doc, StepId rep, const std::vector<StepId>& old_items);

// How many records other than the product reference its product definition shape.
std::uint64_t count_referrers(const EditableDoc& doc, StepId product, StepId shape);

}  // namespace brenlow::doc
