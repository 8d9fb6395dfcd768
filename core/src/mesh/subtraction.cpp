/*
 * Turns the host and its cutters into manifold solids, subtracts the cutters from the host in one
 * batch, and copies the result back into plain buffers. The first input that fails its checks ends
 * the call with that error, so no partial cut is returned. Library trouble arrives either as a
 * status code or as an exception, and both become a Kind::Status error.
 */
#include "mesh/subtraction.h"

#include "mesh/cut_timing.h"
#include <manifold/manifold.h>

namespace brenlow::mesh {
namespace {

std::expected<manifold::Manifold, MeshCutError> solid_of(MeshView m) {
  if (m.vertices.empty() || m.vertices.size() % 3 != 0) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::BadVertexBuffer, 0});
  }
  if (m.indices.empty() || m.indices.size() % 3 != 0) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::BadIndexBuffer, 0});
  }
  // Nine floats make nv 3, so indices 0 to 2 pass and 3 is refused.
  const std::size_t nv = m.vertices.size() / 3;
  for (std::uint32_t i : m.indices) {
    if (i >= nv) return std::unexpected(MeshCutError{MeshCutError::Kind::IndexOutOfRange, 0});
  }
  manifold::MeshGL mesh;
  mesh.numProp = 3;
  mesh.vertProperties.assign(m.vertices.begin(), m.vertices.end());
  mesh.triVerts.assign(m.indices.begin(), m.indices.end());
  manifold::Manifold solid(mesh);
  const auto status = solid.Status();
  if (status != manifold::Manifold::Error::NoError) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::Status, static_cast<std::uint32_t>(status)});
  }
  return solid;
}

}  // namespace

MeshCutResult guard_library_call(const std::function<MeshCutResult()>& work) noexcept {
  try {
    return work();
  } catch (...) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::Status, kLibraryException});
  }
}

MeshCutResult subtract_meshes(MeshView host, const std::vector<MeshView>& cutters) {
  ScopedCutTimer timer(&CutTimings::subtraction_ms);
  return guard_library_call([&]() -> MeshCutResult {
    std::vector<manifold::Manifold> solids;
    solids.reserve(1 + cutters.size());
    auto h = solid_of(host);
    if (!h) return std::unexpected(h.error());
    // The host must go in first: a batch Subtract takes the later solids away from the first one.
    solids.push_back(std::move(*h));
    for (const MeshView& c : cutters) {
      auto s = solid_of(c);
      if (!s) return std::unexpected(s.error());
      solids.push_back(std::move(*s));
    }
    manifold::Manifold result = manifold::Manifold::BatchBoolean(solids, manifold::OpType::Subtract);
    const auto status = result.Status();
    if (status != manifold::Manifold::Error::NoError) {
      return std::unexpected(MeshCutError{MeshCutError::Kind::Status, static_cast<std::uint32_t>(status)});
    }
    const manifold::MeshGL out = result.GetMeshGL();
    MeshBuffers b;
    // numProp is the stride in floats, with the position first; the floor of 3 keeps the next line
    // from dividing by zero. With numProp 5 and 20 floats, n is 4 and vertex 1 is read from 5, 6
    // and 7.
    const std::size_t np = out.numProp < 3 ? 3 : out.numProp;
    const std::size_t n = out.vertProperties.size() / np;
    b.vertices.reserve(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      b.vertices.insert(b.vertices.end(),
                        {out.vertProperties[np * i], out.vertProperties[np * i + 1], out.vertProperties[np * i + 2]});
    }
    b.indices.assign(out.triVerts.begin(), out.triVerts.end());
    return b;
  });
}

}  // namespace brenlow::mesh
