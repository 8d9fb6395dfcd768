#include "bundle/sink.h"

#include <arrow/memory_pool.h>
#include <fmt/format.h>

#include <deque>
#include <future>
#include <utility>

#include "bundle/sink_writers.h"
#include "platform/guarded_map.h"
#include "util/pool.h"
#include "util/stop.h"
#include "util/thread_start.h"

namespace brenlow::bundle {
namespace {

using arrow::field;

std::shared_ptr<arrow::Field> req(std::string name, std::shared_ptr<arrow::DataType> type) {
  return field(std::move(name), std::move(type), false);
}
std::shared_ptr<arrow::Field> opt(std::string name, std::shared_ptr<arrow::DataType> type) {
  return field(std::move(name), std::move(type), true);
}
std::shared_ptr<arrow::DataType> xyz() { return arrow::fixed_size_list(field("item", arrow::float32()), 3); }
std::shared_ptr<arrow::DataType> list_of(arrow::FieldVector fields) {
  return arrow::list(field("item", arrow::struct_(std::move(fields))));
}

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

std::shared_ptr<arrow::Schema> representations_schema(std::optional<double> unit_scale, std::string_view token) {
  using namespace arrow;
  return schema(
      {
          req("rep_id", uint64()),
          req("source_kind", utf8()),
          req("mesh_source", utf8()),
          req("vertex_count", uint32()),
          req("triangle_count", uint32()),
          req("vertices_le", binary()),
          req("indices_le", binary()),
          req("segments", list_of({req("source", utf8()), req("index_start", uint32()),
                                   req("triangle_count", uint32())})),
          req("local_bbox_min_xyz", xyz()),
          req("local_bbox_max_xyz", xyz()),
      },
      brenlow_schema_metadata(unit_scale, token));
}

std::shared_ptr<arrow::Schema> instances_schema(std::optional<double> unit_scale, std::string_view token) {
  using namespace arrow;
  return schema(
      {
          req("ifc_id", uint64()),
          req("guid", utf8()),
          req("class", utf8()),
          req("source_class", utf8()),
          opt("name", utf8()),
          opt("predefined_type", utf8()),
          opt("object_type", utf8()),
          opt("tag", utf8()),
          opt("storey_guid", utf8()),
          opt("storey_name", utf8()),
          opt("aggregates_parent_guid", utf8()),
          opt("type_guid", utf8()),
          opt("type_name", utf8()),
          opt("rep_id", uint64()),
          req("transform", fixed_size_list(field("item", float32()), 16)),
          req("bbox_min_xyz", xyz()),
          req("bbox_max_xyz", xyz()),
          req("centroid_xyz", xyz()),
          req("vertex_count", uint32()),
          req("triangle_count", uint32()),
          req("placement_xyz", xyz()),
          req("materials", list_of({req("role", utf8()), req("layer_index", int32()), opt("name", utf8()),
                                    opt("thickness_mm", float64()), opt("category", utf8()),
                                    opt("fraction", float64()), req("source", utf8())})),
          req("psets", list_of({req("set_name", utf8()), req("name", utf8()), opt("value", utf8()),
                                opt("value_type", utf8()), req("source", utf8())})),
          req("quantities", list_of({req("set_name", utf8()), req("name", utf8()), opt("value", utf8()),
                                     req("quantity_type", utf8()), opt("unit_step_id", uint64()),
                                     req("source", utf8())})),
          req("classifications",
              list_of({opt("system_name", utf8()), opt("edition", utf8()), opt("identification", utf8()),
                       opt("name", utf8()), opt("location", utf8()), opt("source", utf8()),
                       req("assignment_source", utf8())})),
          req("volume_m3", float32()),
          req("aabb_volume_m3", float32()),
          req("surface_area_m2", float32()),
          req("area_top_m2", float32()),
          req("area_bottom_m2", float32()),
          req("area_side_m2", float32()),
          req("area_inclined_m2", float32()),
          req("largest_surface_m2", float32()),
          req("smallest_surface_m2", float32()),
          req("surface_count", uint32()),
          req("mesh_quality", utf8()),
          req("volume_mesh_m3", float32()),
          req("volume_prism_bound_m3", float32()),
          req("volume_reliable", boolean()),
          req("volume_method", utf8()),
          req("surfaces", list_of({req("area_m2", float32()), req("nx", float32()), req("ny", float32()),
                                   req("nz", float32())})),
          req("source_model", utf8()),
      },
      brenlow_schema_metadata(unit_scale, token));
}

std::string SubstrateSink::representations_tmp_path() const {
  return writers ? writers->representations_file.temp_path() : std::string();
}
std::string SubstrateSink::instances_tmp_path() const {
  return writers ? writers->instances_file.temp_path() : std::string();
}

Result<SubstrateSink, ParquetWriteError> create_substrate_sink(const std::string& bundle_dir,
                                                               const BundleContext& context,
                                                               std::string source_model,
                                                               std::string_view token) {
  // Arrow's work is made at work of the pool's (util/pool.h): a fork waits for it, so that no
  // child inherits one of Arrow's locks held. Nothing here waits for other threads.
  const PoolWork in_arrow;
  SubstrateSink s;
  s.representations_path = join(bundle_dir, "representations.parquet");
  s.instances_path = join(bundle_dir, "instances.parquet");
  s.source_model = std::move(source_model);
  s.context = &context;

  auto w = std::make_unique<SinkWriters>();
  const std::string call_token = token.empty() ? new_bundle_token() : std::string(token);
  w->representations_schema = representations_schema(context.unit_scale, call_token);
  w->instances_schema = instances_schema(context.unit_scale, call_token);
  // Each step's failure drops what was made before it: a TempOutput removes its file.
  auto reps = TempOutput::create(s.representations_path);
  if (!reps) return std::unexpected(std::move(reps.error()));
  w->representations_file = std::move(*reps);
  auto insts = TempOutput::create(s.instances_path);
  if (!insts) return std::unexpected(std::move(insts.error()));
  w->instances_file = std::move(*insts);
  auto rw = open_parquet_writer(w->representations_file, w->representations_schema);
  if (!rw) return std::unexpected(std::move(rw.error()));
  w->representations_writer = std::move(*rw);
  auto iw = open_parquet_writer(w->instances_file, w->instances_schema);
  if (!iw) return std::unexpected(std::move(iw.error()));
  w->instances_writer = std::move(*iw);

  s.writers = std::move(w);
  s.representation_rows.reserve(kRowsPerFlush);
  s.instance_rows.reserve(kRowsPerFlush);
  return s;
}

namespace {

using Written = Result<void, ParquetWriteError>;

// Of a table's batches behind the pass (its *_batches_in_flight() at once), each is measured and
// encoded on a thread of its own while the ones before it are written, and is written after them,
// in the order of the flushes: a batch slow to start or to write holds up the rows of the next ones
// only once that many are waiting.

// A batch's turn at its table's writer: whether every batch of the table before it is written
// (none is on its way before it: true), and, given once its own write is over, whether it is.
// Given as false when the batch ends otherwise (failed, skipped after a failure before it, stopped
// or thrown), so that the batches after it write nothing.
struct WriteTurn {
  std::shared_future<bool> before;
  std::promise<bool> written;
  bool given = false;

  WriteTurn(std::shared_future<bool> b, std::promise<bool> w) : before(std::move(b)), written(std::move(w)) {}
  WriteTurn(WriteTurn&& o) noexcept
      : before(std::move(o.before)), written(std::move(o.written)), given(std::exchange(o.given, true)) {}
  WriteTurn& operator=(WriteTurn&&) = delete;
  ~WriteTurn() { give(false); }
  // Waits for the batches before this one: their writes end by themselves, also when the call is
  // stopped (they then fail, and this one writes nothing).
  bool wait_before() const { return !before.valid() || before.get(); }
  void give(bool ok) noexcept {
    if (given) return;
    given = true;
    try {
      written.set_value(ok);
    } catch (...) {
    }
  }
};

// Waits, outside Arrow's stretch, for the batch's turn at the writer when it has one (a batch
// written behind the pass); the stretch is taken up again before the batch goes on or is dropped.
bool take_turn(std::optional<PoolStretch>& in_arrow, WriteTurn* turn) {
  if (!turn) {
    pool_fork_point();
    return true;
  }
  in_arrow.reset();
  const bool ours = turn->wait_before();
  in_arrow.emplace();
  return ours;
}

// A batch written behind the pass lets go of its rows once it is built, before it waits for its
// turn: the batch holds copies of everything they hold. Rows flushed in place stay with the sink,
// which keeps them when the write fails.
template <class Row>
void release_built_rows(std::vector<Row>& rows, const WriteTurn* turn) {
  if (turn) std::vector<Row>().swap(rows);
}

// A batch is built and written in a stretch that gives way to a fork between its rows and
// before the write (see PoolStretch): a fork waits for a few rows, or for the write itself.
Written write_representation_batch(SinkWriters& w, std::vector<RepresentationRow>& rows, WriteTurn* turn) {
  std::optional<PoolStretch> in_arrow(std::in_place);
  auto batch = build_representation_batch(w.representations_schema, rows);
  if (!batch.ok()) {
    throw_if_out_of_memory(batch.status());
    return std::unexpected(ParquetWriteError::general(fmt::format("build rep batch: {}", batch.status().ToString())));
  }
  release_built_rows(rows, turn);
  if (!take_turn(in_arrow, turn)) return {};
  if (auto st = w.representations_writer->WriteRecordBatch(**batch); !st.ok()) {
    return std::unexpected(ParquetWriteError::facility(st).about(w.representations_file.final_path()));
  }
  if (turn) turn->give(true);
  return {};
}

// A batch written behind the pass runs on a thread of its own, which ends with it: the pages its
// freed blocks leave in the pool go back now, not kept for a thread that will never come back.
template <class Write>
Written written_behind(Write&& write) {
  Written r = write();
  release_unused_writer_memory();
  return r;
}

Written write_instance_batch(SinkWriters& w, std::vector<InstanceRow>& rows, std::string_view source_model,
                             float unit_scale, WriteTurn* turn) {
  // Measured before Arrow's stretch begins: a loop whose bodies give way to a fork one by one.
  measure_instance_rows(rows, unit_scale);
  std::optional<PoolStretch> in_arrow(std::in_place);
  auto batch = build_instance_batch(w.instances_schema, rows, source_model);
  if (!batch.ok()) {
    throw_if_out_of_memory(batch.status());
    return std::unexpected(
        ParquetWriteError::general(fmt::format("build instance batch: {}", batch.status().ToString())));
  }
  release_built_rows(rows, turn);
  if (!take_turn(in_arrow, turn)) return {};
  if (auto st = w.instances_writer->WriteRecordBatch(**batch); !st.ok()) {
    return std::unexpected(ParquetWriteError::facility(st).about(w.instances_file.final_path()));
  }
  if (turn) turn->give(true);
  return {};
}

// A batch on its way behind the pass: its thread's outcome, and whether it is in the file.
struct BatchInFlight {
  ThreadResult<Written> result;
  std::shared_future<bool> written;
};
using BatchesInFlight = std::deque<BatchInFlight>;

// The outcome of the oldest batch in flight, once it is written, taken off the list.
Written settle_oldest(BatchesInFlight& q) {
  Written r = q.front().result.get();
  q.pop_front();
  return r;
}

// The outcomes of every batch in flight, oldest first: the first failure, else success.
Written settle(BatchesInFlight& q) {
  Written first;
  while (!q.empty()) {
    Written r = settle_oldest(q);
    if (first && !r) first = std::move(r);
  }
  return first;
}

// Starts the next batch of a table behind the ones in flight, once fewer than `limit` are; fails
// with the outcome of the oldest when it had to wait for it and it failed.
template <class Write>
Result<void, ParquetWriteError> start_batch(BatchesInFlight& q, std::size_t limit, Write write) {
  if (q.size() >= limit) {
    if (auto r = settle_oldest(q); !r) return r;
  }
  std::promise<bool> written;
  BatchInFlight next;
  next.written = written.get_future().share();
  WriteTurn turn(q.empty() ? std::shared_future<bool>{} : q.back().written, std::move(written));
  next.result = async_thread(carry_stop([write = std::move(write), turn = std::move(turn)]() mutable {
    // Held here, so that the turn is given on when the work ends, however it ends.
    WriteTurn mine = std::move(turn);
    return written_behind([&] { return write(&mine); });
  }));
  q.push_back(std::move(next));
  return {};
}

}  // namespace

struct FlushesInFlight {
  BatchesInFlight representations;
  BatchesInFlight instances;
  ~FlushesInFlight() {
    // A batch still being written when the sink goes (a failure elsewhere) finishes first: it
    // uses the writers. Its outcome no longer matters.
    for (BatchesInFlight* q : {&representations, &instances}) {
      for (BatchInFlight& b : *q) {
        try {
          if (b.result.valid()) b.result.wait();
        } catch (...) {
        }
      }
    }
  }
};

// Defined where FlushesInFlight is complete (its unique_ptr is a member).
SubstrateSink::SubstrateSink() = default;
SubstrateSink::SubstrateSink(SubstrateSink&&) noexcept = default;
SubstrateSink& SubstrateSink::operator=(SubstrateSink&&) noexcept = default;
SubstrateSink::~SubstrateSink() {
  // The batches in flight end first; the writers go at work of the pool's, as Arrow's work does.
  in_flight.reset();
  const PoolWork in_arrow;
  writers.reset();  // the TempOutputs remove their files
}

namespace {

FlushesInFlight& in_flight(SubstrateSink& sink) {
  if (!sink.in_flight) sink.in_flight = std::make_unique<FlushesInFlight>();
  return *sink.in_flight;
}

}  // namespace

std::size_t representation_batches_in_flight() { return pool_threads() < 2 ? 1 : 3; }

std::size_t instance_batches_in_flight() { return pool_threads() < 2 ? 1 : 6; }

Result<void, ParquetWriteError> flush_representation_rows(SubstrateSink& sink) {
  SinkWriters& w = *sink.writers;
  if (!sink.flush_behind) {
    if (auto r = write_representation_batch(w, sink.representation_rows, nullptr); !r) return r;
    sink.representation_rows.clear();
    return {};
  }
  auto started = start_batch(in_flight(sink).representations, representation_batches_in_flight(),
                             [&w, rows = std::move(sink.representation_rows)](WriteTurn* turn) mutable {
                               return write_representation_batch(w, rows, turn);
                             });
  sink.representation_rows = {};
  if (!started) return started;
  sink.representation_rows.reserve(sink.rows_per_flush);
  return {};
}

Result<void, ParquetWriteError> flush_instance_rows(SubstrateSink& sink) {
  SinkWriters& w = *sink.writers;
  const float scale = quantity_scale(*sink.context);
  sink.unmeasured_bytes = 0;
  if (!sink.flush_behind) {
    if (auto r = write_instance_batch(w, sink.instance_rows, sink.source_model, scale, nullptr); !r) return r;
    sink.instance_rows.clear();
    return {};
  }
  auto started = start_batch(in_flight(sink).instances, instance_batches_in_flight(),
                             [&w, rows = std::move(sink.instance_rows), model = sink.source_model,
                              scale](WriteTurn* turn) mutable {
    return write_instance_batch(w, rows, model, scale, turn);
  });
  sink.instance_rows = {};
  if (!started) return started;
  sink.instance_rows.reserve(sink.rows_per_flush);
  return {};
}

namespace {

// What finishing one table's file came to, stage by stage: its batches in flight, its last rows,
// its close.
struct FileFinish {
  std::optional<ParquetWriteError> settled, flushed, closed;
};

// Finishes one table's file: its batches still in flight are written (or failed), then its last
// rows, unless a failure came before (`failed_before`: the flushes before the finish), and its
// writer is closed whatever happened, which writes the footer and closes the file.
template <class Flush>
FileFinish finish_file(SubstrateSink& sink, BatchesInFlight* in_flight, bool rows_left, bool failed_before,
                       Flush flush, parquet::arrow::FileWriter& writer, const TempOutput& file) {
  FileFinish f;
  if (in_flight) {
    if (Written r = settle(*in_flight); !r) f.settled = std::move(r.error());
  }
  if (!failed_before && !f.settled && rows_left) {
    if (auto r = flush(sink); !r) f.flushed = std::move(r.error());
  }
  std::optional<PoolStretch> in_arrow(std::in_place);
  const arrow::Status closed = writer.Close();
  in_arrow.reset();
  if (!closed.ok()) f.closed = ParquetWriteError::facility(closed).about(file.final_path());
  return f;
}

}  // namespace

Result<void, ParquetWriteError> finish_substrate_sink(SubstrateSink& sink) {
  std::optional<ParquetWriteError> error = sink.first_error;
  SinkWriters& w = *sink.writers;
  // The last rows are written in place, each table's by one thread: the two files are finished
  // side by side, the representations' on a thread of their own (here, where none can be had).
  sink.flush_behind = false;
  FlushesInFlight* in_flight = sink.in_flight.get();
  const bool failed = error.has_value();
  auto finish_representations = [&] {
    return finish_file(sink, in_flight ? &in_flight->representations : nullptr, !sink.representation_rows.empty(),
                       failed, flush_representation_rows, *w.representations_writer, w.representations_file);
  };
  ThreadResult<FileFinish> representations;
  std::optional<FileFinish> reps_here;
  try {
    representations = async_thread(carry_stop(finish_representations));
  } catch (const std::bad_alloc&) {
    reps_here = finish_representations();
  }
  const FileFinish insts = finish_file(sink, in_flight ? &in_flight->instances : nullptr, !sink.instance_rows.empty(),
                                       failed, flush_instance_rows, *w.instances_writer, w.instances_file);
  const FileFinish reps = reps_here ? std::move(*reps_here) : representations.get();
  // The first failure in the order the stages came in, one file after the other.
  auto first = [&error](const std::optional<ParquetWriteError>& e, std::string_view prefix = {}) {
    if (!error && e) error = prefix.empty() ? *e : e->wrapped(prefix);
  };
  first(reps.settled, "rep row-group flush failed: ");
  first(insts.settled, "instance row-group flush failed: ");
  first(reps.flushed);
  first(insts.flushed);
  first(reps.closed);
  first(insts.closed);
  if (!error) {
    for (TempOutput* f : {&w.representations_file, &w.instances_file}) {
      if (auto r = f->finish(); !r) {
        error = std::move(r.error());
        break;
      }
    }
  }
  // A model cut short while it was read gives no bundle: the old files stay.
  if (!error) {
    if (auto changed = platform::changed_input_on_this_thread()) {
      error = ParquetWriteError::general(
          fmt::format("not published: the input {} was cut short while it was being read", *changed));
    }
  }
  if (error) {
    w.representations_file.discard();
    w.instances_file.discard();
    return std::unexpected(std::move(*error));
  }
  return {};
}

Result<void, ParquetWriteError> publish_substrate_sink(SubstrateSink& sink, platform::AtomicFile* view,
                                                       const BeforeRenames& before_renames,
                                                       const LastLook& last_look) {
  TempOutput view_file;
  if (view) view_file = TempOutput::adopt(view->final_path(), view->release());
  TempOutput* all[] = {&sink.writers->representations_file, &sink.writers->instances_file, &view_file};
  return publish_together(std::span(all, view ? 3 : 2), before_renames, last_look);
}

// The C library's allocator keeps a thread's freed blocks in an arena that later threads take up
// again; the call gives its free memory back to the system as it ends (platform::give_back_free_memory),
// so nothing is trimmed batch by batch.
void release_unused_writer_memory() {}

}  // namespace brenlow::bundle
