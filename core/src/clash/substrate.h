#pragma once
// Reading a substrate bundle back: the rows of instances.parquet and representations.parquet that
// clash detection needs, in metres. A bundle on disk is outside input: every count, length and
// buffer in it is checked before it is used, and a damaged file is an error, never a crash.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/hashing.h"
#include "util/result.h"

namespace brenlow::clash {

struct ClashInstance {
  std::optional<std::uint64_t> rep_id;  // absent: the product has no geometry
  std::string guid;
  std::string class_name;
  std::string source_model;
  std::uint64_t ifc_id = 0;
  std::array<float, 16> transform{};  // column-major; translation in metres
  std::array<float, 3> bbox_min{};    // metres
  std::array<float, 3> bbox_max{};
  // The largest finite magnitude of its box corners and translation as the bundle stores them,
  // in the model's own unit, which sets how finely they are stored (0 when none is finite).
  float stored_extent = 0.0f;
};

struct ClashRepresentation {
  std::string source_kind;
  std::vector<float> vertices;        // x, y, z per vertex, metres
  std::vector<std::uint32_t> indices;  // three per triangle
  float stored_extent = 0.0f;          // of its vertices as stored, as for ClashInstance
};

struct ClashSubstrate {
  std::vector<ClashInstance> instances;  // file order
  HashMap<std::uint64_t, ClashRepresentation> representations;
  // Metres per stored unit of each file (its brenlow.unit_scale): a stored extent times its
  // file's scale is in metres.
  double instance_scale = 1.0;
  double representation_scale = 1.0;
};

struct SubstrateError {
  enum class Kind : std::uint8_t {
    Io, Parquet, Arrow, MissingColumn, UnexpectedType, MalformedBinary, UnitScale, MixedBundle
  };
  Kind kind = Kind::Io;
  // The underlying error's text, the column name, (UnitScale) the file and value, or
  // (MixedBundle) the whole text naming both files.
  std::string detail;
  // Io: the file concerned, and the system's error number when the system refused (else 0).
  std::string path;
  int os_code = 0;

  std::string message() const;
};

// Loads <bundle_dir>/instances.parquet, then <bundle_dir>/representations.parquet. The two must
// come from one bundle call: when either carries a bundle token ("brenlow.bundle_token") and the
// other does not carry the same one, the pair is refused (MixedBundle) before any representation
// is read. A pair without tokens (written before they were) is read as it is.
// `between_batches` (when set) runs after each record batch read, on the calling thread.
Result<ClashSubstrate, SubstrateError> load_substrate(std::string_view bundle_dir,
                                                      const std::function<void()>& between_batches = {});

// Sets up what the Parquet library makes once per process for every reader (its I/O context and
// the thread pool behind it), which it cannot do answerably where memory runs out: a copy of a
// failed status made there ends the process. Called once as the module is loaded, before any
// call (and any cap on its memory) can meet it.
void prepare_substrate_reads();

// The unit scale that a file's schema metadata records under "brenlow.unit_scale": 1.0 when the
// key is absent or its value is not a number; any number is returned as it stands.
double read_unit_scale(const std::vector<std::pair<std::string, std::string>>& metadata);

}  // namespace brenlow::clash
