#pragma once
// Mesh subtraction: a host minus the union of its cutters, through the manifold mesh-boolean
// library. This header keeps the library's headers out of every other file.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "mesh/clip_buffers.h"
#include "util/result.h"

namespace brenlow::mesh {

struct MeshView {
  std::span<const float> vertices;
  std::span<const std::uint32_t> indices;
};

struct MeshCutError {
  enum class Kind { Status, BadVertexBuffer, BadIndexBuffer, IndexOutOfRange };
  Kind kind = Kind::Status;
  std::uint32_t status = 0;  // the library's status code (Kind::Status)
};

// The library's status codes are passed on uninterpreted; a library exception (allocation
// failure, an internal check) is reported under this code of our own.
inline constexpr std::uint32_t kLibraryException = 0xFFFFFFFFu;

using MeshCutResult = std::expected<MeshBuffers, MeshCutError>;

// Host minus all cutters in one batch operation. Buffers are checked before the library sees them
// (host first, then each cutter in turn). Never throws.
MeshCutResult subtract_meshes(MeshView host, const std::vector<MeshView>& cutters);

// Runs `work` and turns any exception it throws into a failed status: every library call of the
// subtraction goes through it.
MeshCutResult guard_library_call(const std::function<MeshCutResult()>& work) noexcept;

}  // namespace brenlow::mesh
