#pragma once
// The bundle job's pieces that need no interpreter: where the bundle goes, its source-model name,
// the directory creation, the mesh pass with the bundle consumer, and view.sql.
#include <optional>
#include <string>
#include <string_view>

#include "bundle/sink.h"
#include "mesh/pass_stats.h"
#include "platform/io_error.h"
#include "util/result.h"

namespace brenlow::bundle {

// The fixed SQL text of view.sql (1289 bytes).
extern const std::string_view kViewSql;

// The final path component up to its last "." (a name without a dot, or whose only dot is its
// first character, is its own stem); empty when the path ends in no name ("/", "..").
std::string file_stem(std::string_view path);

// out_dir when given; otherwise the model path with its final component replaced by
// "<stem>.bundle" (appended as a new component when the path ends in no name).
std::string bundle_dir_for(std::string_view ifc_path, const std::optional<std::string>& out_dir);

// `dir` joined with `name` ("" + name is name).
std::string join_path(std::string_view dir, std::string_view name);

// Creates the directory and its missing parents (0777 before the umask); an existing directory
// is fine, an empty path is the current directory. A path holding a NUL byte is refused before
// any system call.
Result<void, IoError> make_bundle_dir(const std::string& dir);

// The mesh pass in the bundle frame (world coordinates, native units, no shift), every outcome
// handed to consume_bundle_mesh.
void run_bundle_pass(std::string_view bytes, SubstrateSink& sink, mesh::MeshPassStats& stats);

// Writes view.sql into the bundle directory through a temporary sibling.
Result<void, IoError> write_view_sql(const std::string& path);

}  // namespace brenlow::bundle
