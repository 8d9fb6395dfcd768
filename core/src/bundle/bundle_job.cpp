#include "bundle/bundle_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <utility>

#include "bundle/product_rows.h"
#include "entity_table.h"
#include "indexer.h"
#include "meshpass/mesh_pass.h"
#include "platform/atomic_file.h"
#include "platform/heap_release.h"
#include "qto/qto_pass.h"
#include "units.h"
#include "util/clock.h"
#include "util/stop.h"
#include "util/thread_start.h"

namespace brenlow::bundle {

const std::string_view kViewSql = R"SQL(-- brenlow substrate convenience view. Needs DuckDB 1.1 or later (SET VARIABLE below);
-- DuckDB 1.0 stops at it with a parser error.
-- Open both tables and join them so downstream queries that don't care
-- about instancing see one row per product with geometry attached.
--
--   duckdb -c ".read view.sql; SELECT class, COUNT(*) FROM products GROUP BY class;"
--
-- For hierarchical queries (the whole point of the split), read the
-- representations + instances tables directly:
--
--   SELECT i.class,
--          COUNT(*)                AS instance_count,
--          COUNT(DISTINCT i.rep_id) AS unique_shapes,
--          SUM(r.triangle_count)    AS total_triangle_bytes_if_expanded
--     FROM instances i
--     LEFT JOIN representations r USING (rep_id)
--    GROUP BY i.class
--    ORDER BY instance_count DESC;

-- instances and representations: the reader's own tables or views of those names where
-- DuckDB finds them (registered Arrow data, the database in use or on the search path);
-- otherwise views over the Parquet files of those names, made here. DuckDB looks such a
-- file up in the current directory each time the view is queried: query from the bundle
-- directory, also when this script was run into a database file, or SET file_search_path
-- to the bundle directory. The views name the files alone, so a database holds the views of
-- one bundle per search path: with the directories of two bundles on file_search_path, the
-- same views read the rows of both, mixed.
-- Such a view is made even beside a temporary table of that name (registered Arrow data
-- is one), which hides it while that lasts. While the view is made, its variable names
-- the reader's own table, not a view made here, so the file need not be there then; the
-- view as stored reads the file once that table is gone, on DuckDB 1.5 or later. Before
-- 1.5 it does so only where the table had the column types DuckDB reads from the file,
-- and otherwise fails with "Contents of view were altered": Arrow data that pyarrow read
-- from the file has FLOAT[16] and FLOAT[3] columns where DuckDB reads FLOAT[].
-- Views kept in a database or schema other than the one in use, queried by its name
-- (ATTACH 'kept.duckdb' AS kept; SELECT * FROM kept.products), need DuckDB 1.2 or later:
-- 1.1 looks their tables up in the database in use and fails with "Table with name
-- instances does not exist!". On 1.1, USE that database or schema first.
SET VARIABLE brenlow_instances = (
  SELECT 'instances' WHERE EXISTS (
    SELECT 1 FROM duckdb_tables()
     WHERE lower(table_name) = 'instances' AND in_search_path(database_name, schema_name)
    UNION ALL
    SELECT 1 FROM duckdb_views()
     WHERE lower(view_name) = 'instances' AND in_search_path(database_name, schema_name)
       AND sql NOT LIKE '%brenlow_instances%'));
CREATE VIEW IF NOT EXISTS instances AS
  SELECT * FROM query_table(coalesce(getvariable('brenlow_instances'), 'instances.parquet'));
RESET VARIABLE brenlow_instances;
SET VARIABLE brenlow_representations = (
  SELECT 'representations' WHERE EXISTS (
    SELECT 1 FROM duckdb_tables()
     WHERE lower(table_name) = 'representations' AND in_search_path(database_name, schema_name)
    UNION ALL
    SELECT 1 FROM duckdb_views()
     WHERE lower(view_name) = 'representations' AND in_search_path(database_name, schema_name)
       AND sql NOT LIKE '%brenlow_representations%'));
CREATE VIEW IF NOT EXISTS representations AS
  SELECT * FROM query_table(coalesce(getvariable('brenlow_representations'),
                                     'representations.parquet'));
RESET VARIABLE brenlow_representations;

CREATE OR REPLACE VIEW products AS
  SELECT
      i.*,
      r.source_kind        AS rep_source_kind,
      r.mesh_source        AS rep_mesh_source,
      r.vertex_count       AS rep_vertex_count,
      r.triangle_count     AS rep_triangle_count,
      r.vertices_le        AS rep_vertices_le,
      r.indices_le         AS rep_indices_le,
      r.segments           AS rep_segments,
      r.local_bbox_min_xyz AS rep_local_bbox_min_xyz,
      r.local_bbox_max_xyz AS rep_local_bbox_max_xyz
    FROM instances i
    LEFT JOIN representations r USING (rep_id);
)SQL";

namespace {

// Where the final component of `path` starts, and its end (trailing "/" and "/." left out).
std::pair<std::size_t, std::size_t> final_component(std::string_view path) {
  std::size_t end = path.size();
  for (;;) {
    while (end > 1 && path[end - 1] == '/') --end;
    if (end >= 2 && path[end - 1] == '.' && path[end - 2] == '/') {
      end -= 1;
      continue;
    }
    break;
  }
  const std::size_t slash = path.substr(0, end).rfind('/');
  const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
  return {begin, end};
}

bool is_name(std::string_view c) { return !c.empty() && c != "." && c != ".." && c != "/"; }

}  // namespace

std::string file_stem(std::string_view path) {
  const auto [b, e] = final_component(path);
  const std::string_view name = path.substr(b, e - b);
  if (!is_name(name)) return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string bundle_dir_for(std::string_view ifc_path, const std::optional<std::string>& out_dir) {
  if (out_dir) return *out_dir;
  const auto [b, e] = final_component(ifc_path);
  const std::string_view name = ifc_path.substr(b, e - b);
  if (!is_name(name)) return join_path(ifc_path, ".bundle");
  return std::string(ifc_path.substr(0, b)) + file_stem(ifc_path) + ".bundle";
}

namespace {

// How many times the folders of a bundle's path are made again after another call removed one.
constexpr int kRemakes = 8;

// Adds `dir` to `made`, kept outermost first: every folder made lies on one path, so a shorter
// name is an outer folder. A folder made again under a name already there (another call removed
// the first one) replaces it: only the newest is this call's.
void note_made(std::vector<MadeDir>& made, MadeDir dir) {
  const auto same = std::find_if(made.begin(), made.end(), [&](const MadeDir& m) { return m.path == dir.path; });
  if (same != made.end()) {
    *same = std::move(dir);
    return;
  }
  made.push_back(std::move(dir));
  std::stable_sort(made.begin(), made.end(), [](const MadeDir& a, const MadeDir& b) {
    return a.path.size() < b.path.size();
  });
}

// The folder just made at `path`, held open, with its identity; none when it is gone already
// (removed by another call that made it too: not this call's to remove). Where it cannot be held
// open (no descriptor left), its identity alone is kept.
std::optional<MadeDir> made_dir_at(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 ? ::fstat(fd, &st) != 0 : ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  return MadeDir(path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), fd);
}

}  // namespace

Result<void, IoError> make_bundle_dir(const std::string& dir, std::vector<MadeDir>& made) {
  if (dir.find('\0') != std::string::npos) {
    return std::unexpected(IoError::invalid_input("file name contained an unexpected NUL byte"));
  }
  if (dir.empty()) return {};
  for (int attempt = 0;; ++attempt) {
    // Each missing ancestor in turn, from the top; one that exists already (as a directory, or a
    // link to one) is fine.
    int error = 0;
    std::size_t pos = 0;
    for (;;) {
      pos = dir.find('/', pos + 1);
      const std::string part = dir.substr(0, pos);
      if (!part.empty() && part != "/") {
        if (::mkdir(part.c_str(), 0777) == 0) {
          if (auto m = made_dir_at(part)) note_made(made, std::move(*m));
        } else if (errno != EEXIST) {
          error = errno;
          break;
        }
      }
      if (pos == std::string::npos) break;
    }
    struct stat st;
    if (error == 0 && ::stat(dir.c_str(), &st) != 0) error = errno;
    if (error == 0) return S_ISDIR(st.st_mode) ? Result<void, IoError>{} : std::unexpected(IoError::os(ENOTDIR));
    // A folder found there a moment ago is gone: another call that made it removed it.
    if (error == ENOENT && attempt < kRemakes) continue;
    return std::unexpected(IoError::os(error));
  }
}

MadeDir& MadeDir::operator=(MadeDir&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    path = std::move(o.path);
    dev = o.dev;
    ino = o.ino;
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

MadeDir::~MadeDir() {
  if (fd >= 0) ::close(fd);
}

void remove_made_dirs(const std::vector<MadeDir>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    // A folder somebody put in its place (removed or moved ours, made a new one) is theirs, and so
    // is what holds it: nothing further out is removed either.
    struct stat st;
    if (::lstat(it->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_dev) != it->dev || static_cast<std::uint64_t>(st.st_ino) != it->ino) {
      break;
    }
    if (::rmdir(it->path.c_str()) != 0) break;
  }
}

void run_bundle_pass(std::string_view bytes, SubstrateSink& sink, mesh::MeshPassStats& stats) {
  mesh::run_mesh_pass(bytes, /*frame_mode=*/0, /*shift=*/nullptr, consume_bundle_mesh, sink, stats);
}

namespace {

// Lets go of the mapped model's pages while the walk, and then the context's extractors and the
// pass's preparation side by side, sweep the model: each sweep touches every page, and the pages
// read a moment ago are read again from the page cache if needed. At most once per kDropPeriodNs, after a part of
// an extractor's loop: a part is short, so the pages resident are those of the last
// millisecond's reading rather than the whole file. A sweep that reads a little of each record
// maps the file's cached pages in whole runs, tens of megabytes in a few milliseconds.
class SweepPageDrops {
 public:
  // How long a wait for the context lasts between two looks at the pages.
  static constexpr std::chrono::milliseconds kWaitSlice{1};

  explicit SweepPageDrops(const SourceBytes* source) : source_(source) {}
  void after_part() noexcept {
    if (!source_) return;
    const std::int64_t now = now_ns();
    std::int64_t last = last_.load(std::memory_order_relaxed);
    if (now - last < kDropPeriodNs) return;
    if (last_.compare_exchange_strong(last, now, std::memory_order_relaxed)) source_->drop_resident_pages();
  }

 private:
  static constexpr std::int64_t kDropPeriodNs = 1'000'000;
  static std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  const SourceBytes* source_;
  std::atomic<std::int64_t> last_{0};
};

// The consumer's state while the context may still be on its way.
struct PendingSink {
  BundleRun& run;
  ThreadResult<BundleContext>& context;
  const std::string& bundle_dir;
  std::string source_model;
  std::vector<MadeDir>* made_dirs = nullptr;  // the folders made for the bundle, when kept
  float worker_scale = 1.0f;                    // the scale the workers measured at
  const SourceBytes* source = nullptr;          // the model's mapped file, when its pages may go
  SweepPageDrops* sweep_drops = nullptr;         // while the context is built beside the pass
  std::vector<StepId>* table_ids = nullptr;       // the pass's table's ids, read by the context only
  // The context, for the pass's workers, once it lies where it stays until the pass ends.
  std::atomic<const BundleContext*>* context_for_workers = nullptr;
  std::uint64_t handed_out = 0;                 // products handed to the consumer
  std::atomic<bool> stop{false};
  bool settled = false;  // the context is taken and the sink opened or refused
};

// Opens the sink in the bundle directory. Until its files are there the directory is empty, and a
// call that made it and publishes nothing removes it: it is then made again, and the sink opened
// there, a few times at most.
Result<SubstrateSink, ParquetWriteError> open_sink(PendingSink& p) {
  for (int attempt = 0;; ++attempt) {
    auto sink = create_substrate_sink(p.bundle_dir, *p.run.context, p.source_model);
    if (sink || sink.error().os_code != ENOENT || attempt == kRemakes) return sink;
    std::vector<MadeDir> made;
    const bool there = make_bundle_dir(p.bundle_dir, made).has_value();
    if (p.made_dirs) {
      for (MadeDir& dir : made) note_made(*p.made_dirs, std::move(dir));
    }
    if (!there) return sink;
  }
}

// True once the sink is open; waits for the context the first time.
bool sink_ready(PendingSink& p) {
  if (p.settled) return p.run.sink.has_value();
  p.settled = true;
  // The context's extractors may still sweep the model: the wait lets go of the pages they read
  // meanwhile, in slices.
  while (p.context.wait_for(SweepPageDrops::kWaitSlice) != std::future_status::ready) {
    stop_point();
    if (p.sweep_drops) p.sweep_drops->after_part();
  }
  p.run.context.emplace(get_unless_stopped(p.context));
  if (p.context_for_workers) p.context_for_workers->store(&*p.run.context, std::memory_order_release);
  // The pass's preparation and the context's extractors were the last readers of the table's ids:
  // the pass's workers find records by id and read them by position only.
  if (p.table_ids) std::vector<StepId>().swap(*p.table_ids);
  if (p.run.context->truncation) {
    p.run.truncation = *p.run.context->truncation;
  } else if (p.run.context->unit_refused) {
    p.run.unit_refused = *p.run.context->unit_refused;
  } else if (auto sink = open_sink(p); !sink) {
    p.run.sink_error = std::move(sink.error());
  } else {
    p.run.sink.emplace(std::move(*sink));
    p.run.sink->flush_behind = true;
    return true;
  }
  p.stop.store(true, std::memory_order_relaxed);
  return false;
}

void consume_pending(mesh::MeshOutcome&& outcome, PendingSink& p, mesh::MeshPassStats& stats) {
  if (p.source && ++p.handed_out % kDropPagesEvery == 0) p.source->drop_resident_pages();
  if (sink_ready(p)) consume_prepared_mesh(std::move(outcome), *p.run.sink, stats, p.worker_scale);
}

}  // namespace

void run_bundle_job(std::string_view bytes, const std::string& bundle_dir, std::string source_model, BundleRun& run,
                    std::vector<MadeDir>* made_dirs, const SourceBytes* source) {
  auto drop_pages = [source] {
    if (source) source->drop_resident_pages();
  };
  // The context's scans, graph and row tables are built and freed on many threads while the pass
  // allocates on others: large blocks go back to the system when freed rather than staying
  // resident in the allocator's pools beside the pass.
  platform::return_large_blocks_to_system();
  // The pass's pool is set up first: it sizes the process's workers, which a scan started on
  // another thread before it would fix one short.
  mesh::pool_for(2, [](std::size_t) {});
  {
    // One walk of the records makes the entity table of every record and the model index. The
    // pass meshes from that table, and the context's extractors read the same table beside it:
    // the table stays where it is, in the pass's model, until both are done.
    SweepPageDrops sweep_drops(source);
    const ParallelFor parts = [&sweep_drops](std::size_t n, const std::function<void(std::size_t)>& body) {
      mesh::pool_for(n, [&](std::size_t i) {
        body(i);
        sweep_drops.after_part();
      });
    };
    const MonoTime t = mono_now();
    mesh::MeshPassModel model;
    ModelIndex index;
    {
      TableAndIndex walked = build_table_and_index(bytes, locate_data_section(bytes), parts, KeywordFilter());
      model.table = std::move(walked.table);
      index = std::move(walked.index);
    }
    const double table_ms = ms_since(t);
    drop_pages();
    // The context's thread is not a pool worker: it only hands its parts to the pool, and the
    // pass's driver (this thread) is the only one that waits for it. Declared after the model and
    // the index, so that leaving this scope waits for it before they go.
    const EntityTable& table = model.table;
    ThreadResult<BundleContext> context = async_thread(carry_stop([&table, &index, &run, &drop_pages, &parts] {
      const MonoTime tc = mono_now();
      BundleContext c = build_bundle_context(table, std::move(index), parts);
      drop_pages();
      run.context_ms = ms_since(tc);
      // The index, the graph and the row tables the context was grouped from are freed: their
      // memory goes back to the system rather than staying beside the pass.
      platform::give_back_free_memory();
      return c;
    }));
    // Each product's mesh is made ready for its rows and measured on the worker that meshed it,
    // at the model's own length scale: the context's scale, unless the two readings of the units
    // disagree (the consumer then measures as usual).
    // Once the context is there, the workers also find each product's record in it.
    const float scale = table_unit_scale(model.table).value_or(1.0f);
    std::atomic<const BundleContext*> context_for_workers{nullptr};
    const mesh::WorkerStep step = [scale, &context_for_workers](mesh::MeshOutcome& o) {
      prepare_on_worker(o, scale, &context_for_workers);
    };
    PendingSink pending{run, context, bundle_dir, std::move(source_model), made_dirs, scale, source, &sweep_drops,
                        &model.table.ids, &context_for_workers};
    run.stats = mesh::MeshPassStats{};
    run.stats.entity_table_ms = table_ms;
    mesh::prepare_mesh_model(model, run.stats, /*shift=*/nullptr, drop_pages, [&sweep_drops] { sweep_drops.after_part(); });
    mesh::stream_mesh_pass(model, /*frame_mode=*/0, consume_pending, pending, run.stats, &pending.stop,
                           /*limits=*/nullptr, &step, mesh::BooleanMode::Evaluate);
    sink_ready(pending);
    run.pass_ms = ms_since(t);
  }
  // The table, the jobs and the item meshes of the pass are gone: what they leave free in the
  // allocator's pools goes back to the system before the rows are finished.
  platform::give_back_free_memory();
}

Result<platform::AtomicFile, IoError> write_view_sql(const std::string& path) {
  return platform::write_temporary(path, kViewSql);
}

}  // namespace brenlow::bundle
