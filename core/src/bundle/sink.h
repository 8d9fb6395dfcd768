#pragma once
// The substrate sink: both bundle tables open for writing under temporary names while the mesh
// pass runs, the rows buffered until ROWS_PER_FLUSH of them make a record batch, the finish that
// writes the rest and closes both files, and the publish that renames them together.
//
//   representations.parquet  one row per distinct mesh (rep_id, its buffers and segments)
//   instances.parquet        one row per product, pointing at its mesh through rep_id
//
// The Arrow writers live behind this header (SinkWriters), so the code that fills rows never
// sees an Arrow header.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/context.h"
#include "bundle/parquet_error.h"
#include "platform/atomic_file.h"
#include "qto/qto.h"
#include "util/hashing.h"
#include "util/result.h"

namespace brenlow::bundle {

inline constexpr std::size_t kRowsPerFlush = 1024;

inline constexpr std::string_view kKindComposite = "composite";
inline constexpr std::string_view kKindSharedOrDirect = "shared_or_direct";

struct SegmentEntry {
  std::string source;
  std::uint32_t index_start = 0;
  std::uint32_t triangle_count = 0;
};

struct RepresentationRow {
  std::uint64_t rep_id = 0;
  std::string_view source_kind;  // kKindComposite or kKindSharedOrDirect
  std::string mesh_source;
  std::uint32_t vertex_count = 0;
  std::uint32_t triangle_count = 0;
  // Whole vertices and whole triangles, written as little-endian bytes (12 a vertex, 12 a
  // triangle): the product's own buffers, taken over from its mesh.
  std::vector<float> vertices;
  std::vector<std::uint32_t> indices;
  std::vector<SegmentEntry> segments;
  std::array<float, 3> local_bbox_min_xyz{};
  std::array<float, 3> local_bbox_max_xyz{};
};

struct InstanceRow {
  std::uint64_t ifc_id = 0;
  std::string guid;
  std::string cls;
  std::string source_class;
  // The context's record for the GlobalId (attributes and the four lists), or null. The context
  // outlives the sink.
  const GuidRecord* record = nullptr;
  std::optional<std::uint64_t> rep_id;
  std::array<float, 16> transform{};
  std::array<float, 3> bbox_min_xyz{};
  std::array<float, 3> bbox_max_xyz{};
  std::array<float, 3> centroid_xyz{};
  std::array<float, 3> placement_xyz{};
  std::uint32_t vertex_count = 0;
  std::uint32_t triangle_count = 0;
  mesh::MeshQuantities quantities;  // volume_mesh_m3 already absolute; mark_unclipped applied

  // The mesh still to be measured into `quantities`. The rows of a batch are measured on the
  // worker pool side by side when the batch is written (or sooner, when the buffered meshes grow
  // large), and every row is measured before it is written.
  struct Pending {
    std::vector<float> vertices;
    std::vector<std::uint32_t> indices;
    bool halfspace_unclipped = false;
  };
  std::optional<Pending> pending;
};


struct SinkWriters;      // the two open Parquet writers, their files and schemas
struct FlushesInFlight;  // the batches being written behind the pass, in order, per table

struct SubstrateSink {
  SubstrateSink();
  SubstrateSink(SubstrateSink&&) noexcept;
  SubstrateSink& operator=(SubstrateSink&&) noexcept;
  ~SubstrateSink();  // discards whatever was not published: no temporary file stays behind

  std::optional<ParquetWriteError> first_error;  // the first failed flush
  std::string representations_path;
  std::string instances_path;
  std::string source_model;
  const BundleContext* context = nullptr;
  std::vector<RepresentationRow> representation_rows;
  std::vector<InstanceRow> instance_rows;
  HashSet<std::uint64_t> seen_rep_ids;
  // Per item id written as a shared representation: two hashes of that row's vertex and index
  // bytes. A later product whose single item has other bytes (the item clipped in one product and
  // plain in another) must not be given that row.
  HashMap<std::uint64_t, std::array<std::uint64_t, 2>> shared_item_prints;
  // Per item id and print that the item's own row does not hold (a boolean result of the item
  // cut otherwise than the row's): the boolean result whose id keys the row of those bytes.
  HashMap<std::array<std::uint64_t, 3>, std::uint64_t> boolean_result_rows;
  std::size_t rows_per_flush = kRowsPerFlush;
  std::uint64_t instances_written = 0;
  std::uint64_t unique_reps_written = 0;
  std::size_t unmeasured_bytes = 0;  // mesh bytes of the buffered rows not measured yet
  // When set, a full buffer is handed to a thread of its own that measures, encodes and writes it
  // while the rows of the next ones are made. Up to *_batches_in_flight() batches of a table are on
  // their way at once: each is measured and encoded beside the ones before it and written after
  // them; a batch after a failed one writes nothing. A failure comes back with the flush of the
  // same table that waits for the failed batch (the one that finds that many in flight), or the
  // finish. Batches and their order are those of the flushes made in place.
  bool flush_behind = false;
  std::unique_ptr<SinkWriters> writers;
  // Declared after the writers, so that it is destroyed (waiting for its batches) before them.
  std::unique_ptr<FlushesInFlight> in_flight;

  // The temporary paths (empty once the sink is finished or discarded).
  std::string representations_tmp_path() const;
  std::string instances_tmp_path() const;
};

// Measures every row that still holds its mesh, side by side on the worker pool, and frees the
// meshes. `unit_scale` is quantity_scale of the sink's context.
void measure_instance_rows(std::vector<InstanceRow>& rows, float unit_scale);
// Metres per native unit as the measuring takes it (1 without a unit).
float quantity_scale(const BundleContext& context);

// Joins both final paths under `bundle_dir`, builds both schemas with the context's metadata and
// the bundle token (`token`, or a fresh one when it is empty), creates both temporary files and
// opens both writers. Failure: "create {}: {}" (temporary path, system error) or the library's
// error; nothing is left behind.
Result<SubstrateSink, ParquetWriteError> create_substrate_sink(const std::string& bundle_dir,
                                                               const BundleContext& context,
                                                               std::string source_model,
                                                               std::string_view token = {});

// Writes the buffered rows of one table as one record batch. On failure the rows stay buffered.
// With flush_behind the batch is handed off instead (the buffer left empty), once fewer than
// *_batches_in_flight() of the table's batches are on their way (the oldest waited for); the error
// is that oldest batch's.
Result<void, ParquetWriteError> flush_representation_rows(SubstrateSink& sink);
// How many batches of each table may be on their way behind the pass at once where the pool runs on
// two processors or more; one on a single processor, which has none to spare for them. An instance
// batch is small beside its write, the one chain that the pass's rows wait for: six may wait their
// turn. A representation batch holds its meshes' bytes: three.
std::size_t representation_batches_in_flight();
std::size_t instance_batches_in_flight();
Result<void, ParquetWriteError> flush_instance_rows(SubstrateSink& sink);

// The finish: the two tables side by side, each its batches in flight, its last rows (unless a
// flush failed before) and its writer closed (always both); then both files finished (on disk,
// still under their temporary names). On any failure both temporary files are removed and every
// final name keeps what it had. The error is the stored one, else the first failure by stage
// (batches in flight, last rows, close), the representations first at each.
Result<void, ParquetWriteError> finish_substrate_sink(SubstrateSink& sink);
// Publishes both finished files together (publish_together), with `view` after them when given:
// should its rename fail, both tables get their earlier files back too. `before_renames` and
// `last_look` as there.
Result<void, ParquetWriteError> publish_substrate_sink(SubstrateSink& sink, platform::AtomicFile* view = nullptr,
                                                       const BeforeRenames& before_renames = {},
                                                       const LastLook& last_look = {});

// Hands the free memory of the pool that the writers and their batches draw from back to the
// system. That pool keeps the pages its blocks were freed from for reuse, also those of the
// threads that wrote batches and have ended, which no later call takes up again.
void release_unused_writer_memory();

}  // namespace brenlow::bundle
