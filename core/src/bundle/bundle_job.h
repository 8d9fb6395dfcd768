#pragma once
// The bundle job's pieces that need no interpreter: where the bundle goes, its source-model name,
// the directory creation, the mesh pass with the bundle consumer, and view.sql.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "bundle/context.h"
#include "bundle/sink.h"
#include "meshpass/pass_stats.h"
#include "platform/atomic_file.h"
#include "platform/io_error.h"
#include "source.h"
#include "util/result.h"

namespace brenlow::bundle {

// The fixed SQL text of view.sql: the view products over instances and
// representations, which are the reader's own tables of those names or else views over the
// Parquet files in the current directory that the script makes; what it stores in a database
// works without the session that ran it.
extern const std::string_view kViewSql;

// The final path component up to its last "." (a name without a dot, or whose only dot is its
// first character, is its own stem); empty when the path ends in no name ("/", "..").
std::string file_stem(std::string_view path);

// out_dir when given; otherwise the model path with its final component replaced by
// "<stem>.bundle" (appended as a new component when the path ends in no name).
std::string bundle_dir_for(std::string_view ifc_path, const std::optional<std::string>& out_dir);

// `dir` joined with `name` ("" + name is name).
std::string join_path(std::string_view dir, std::string_view name);

// A folder made for a bundle: its name, the device and inode it was made with, and the folder held
// open, so that while the call lives no other folder can take that inode (a folder removed and
// made again at once would otherwise often get the same number).
struct MadeDir {
  std::string path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  int fd = -1;

  MadeDir() = default;
  MadeDir(std::string p, std::uint64_t d, std::uint64_t i, int f) : path(std::move(p)), dev(d), ino(i), fd(f) {}
  MadeDir(MadeDir&& o) noexcept : path(std::move(o.path)), dev(o.dev), ino(o.ino), fd(std::exchange(o.fd, -1)) {}
  MadeDir& operator=(MadeDir&& o) noexcept;
  MadeDir(const MadeDir&) = delete;
  MadeDir& operator=(const MadeDir&) = delete;
  ~MadeDir();
};

// Creates the directory and its missing parents (0777 before the umask); an existing directory
// is fine, an empty path is the current directory. A path holding a NUL byte is refused before
// any system call. Adds the directories it made to `made`, which stays ordered outermost first,
// also when it fails: the caller removes them (remove_made_dirs). Another call that made a folder
// of the path may remove it meanwhile, empty, when it publishes nothing: a folder that vanishes
// before the path is whole is made again, a few times at most.
Result<void, IoError> make_bundle_dir(const std::string& dir, std::vector<MadeDir>& made);

// Removes the directories make_bundle_dir made, innermost first, each only while it is empty and
// still the very folder made (the same device and inode): a bundle that publishes nothing leaves
// no folder of its own behind, and never removes one that another call has put a file in, nor one
// that somebody made in its place under the same name (nor the folders around that one).
void remove_made_dirs(const std::vector<MadeDir>& made);

// The mesh pass in the bundle frame (world coordinates, native units, no shift), every outcome
// handed to consume_bundle_mesh.
void run_bundle_pass(std::string_view bytes, SubstrateSink& sink, mesh::MeshPassStats& stats);

// Everything a bundle run leaves for its caller. The sink refers to the context: the run stays
// where it was made.
struct BundleRun {
  BundleRun() = default;
  BundleRun(const BundleRun&) = delete;
  BundleRun& operator=(const BundleRun&) = delete;

  std::optional<BundleContext> context;
  std::optional<SubstrateSink> sink;  // open unless the run was refused
  mesh::MeshPassStats stats;
  double context_ms = 0.0;  // the context's build on its own
  double pass_ms = 0.0;     // the mesh pass with the rows, from its start to its end
  // Why nothing was written: the context's reason for a DATA section that stops early, why it
  // refuses the length unit, or the sink's failure to open (checked in this order).
  std::optional<std::string> truncation;
  std::optional<RefusedUnit> unit_refused;
  std::optional<ParquetWriteError> sink_error;
};

// The context and the mesh pass side by side, from one walk of the records that makes the entity
// table of every record and the model index: the context is built from them on a thread of its
// own, reading the pass's table, while the pass prepares and meshes on the pool, and the sink
// opens (both temporary files created) when the first outcome is due, once the context is there;
// a model without products opens it after the pass. What the pass and the context leave free goes
// back to the system when each is done (platform::give_back_free_memory). A refused run
// (truncated model, sink that cannot open) stops the pass early and leaves no file behind. The
// rows are those of a context built first.
// Until the sink's files are in it, the bundle directory may be removed by another call that made
// it and publishes nothing: the sink then makes it again (make_bundle_dir, the folders it makes
// added to `made_dirs` when given) and opens there.
//
// `source`, when given, is what `bytes` lie in: a mapped file's pages are let go once a stage has
// read them (after the walk, after the pass's preparation, and every kDropPagesEvery products of
// the pass), so the model's pages resident stay those read lately rather than the whole file.
void run_bundle_job(std::string_view bytes, const std::string& bundle_dir, std::string source_model, BundleRun& run,
                    std::vector<MadeDir>* made_dirs = nullptr, const SourceBytes* source = nullptr);

// How many products the pass hands out between two releases of the mapped model's pages.
inline constexpr std::uint64_t kDropPagesEvery = 2048;

// Writes view.sql for the bundle directory to a temporary sibling, finished and waiting to be
// published.
Result<platform::AtomicFile, IoError> write_view_sql(const std::string& path);

}  // namespace brenlow::bundle
