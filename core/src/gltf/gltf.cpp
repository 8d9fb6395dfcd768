// The GLB container and its file.
#include "gltf/gltf.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "platform/atomic_file.h"
#include "util/pool.h"
#include "util/stop.h"

namespace brenlow::mesh {
namespace {

std::uint64_t pad4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

void push_u32(std::string& out, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

}  // namespace

Result<std::uint64_t> glb_file_size(std::uint64_t json_len, std::uint64_t bin_len) {
  const std::uint64_t size = 12 + 8 + pad4(json_len) + (bin_len ? 8 + pad4(bin_len) : 0);
  if (json_len > kMaxGlbBytes || bin_len > kMaxGlbBytes || size > kMaxGlbBytes) {
    return std::unexpected(fmt::format(
        "the GLB would take {} bytes; its 32-bit length fields describe files of at most {} bytes (4 GiB - 1)",
        size, kMaxGlbBytes));
  }
  return size;
}

std::string glb_head(std::string_view json, std::uint64_t bin_len) {
  const std::uint64_t j = pad4(json.size());
  const std::uint64_t total = 12 + 8 + j + (bin_len ? 8 + pad4(bin_len) : 0);
  std::string out;
  out.reserve(28 + j);
  out += "glTF";
  push_u32(out, 2);
  push_u32(out, static_cast<std::uint32_t>(total));
  push_u32(out, static_cast<std::uint32_t>(j));
  out += "JSON";
  out += json;
  out.append(j - json.size(), ' ');
  if (bin_len) {
    push_u32(out, static_cast<std::uint32_t>(pad4(bin_len)));
    out.append("BIN\0", 4);
  }
  return out;
}

Result<GlbFile, GlbWriteError> write_glb_file(std::string_view out_path, const std::vector<ProductMesh>& meshes,
                                                    bool instancing, bool per_product_materials, double unit_scale,
                                                    float unit_scale_f32, const std::array<double, 3>& shift_m,
                                                    const std::function<void()>& meshes_read) {
  using K = GlbWriteError::Kind;
  auto fail = [&](K kind, std::string text) { return std::unexpected(GlbWriteError{kind, std::move(text)}); };
  auto fail_io = [&](K kind, const IoError& e) {
    return std::unexpected(GlbWriteError{kind, e.render(), e.system_code()});
  };
  auto file = platform::AtomicFile::create(out_path);
  if (!file) return fail_io(K::Create, file.error());

  const GltfLayout layout = group_gltf_meshes(meshes, instancing);
  // Refused before the buffer is built: the binary chunk alone must fit the format.
  if (auto fits = glb_file_size(0, gltf_binary_size(meshes, layout)); !fits) return fail(K::TooLarge, fits.error());
  GltfBinary bin = build_gltf_binary(meshes, layout, unit_scale, unit_scale_f32, shift_m);
  std::vector<std::string> json = write_gltf_json_parts(meshes, layout, bin, shift_m, per_product_materials);
  std::uint64_t json_len = 0;
  for (const std::string& p : json) json_len += p.size();
  auto size = glb_file_size(json_len, bin.bytes.size());
  if (!size) return fail(K::TooLarge, size.error());

  // The container's framing around the document's texts and the buffer.
  const std::uint64_t j = pad4(json_len);
  std::string head;
  head += "glTF";
  push_u32(head, 2);
  push_u32(head, static_cast<std::uint32_t>(*size));
  push_u32(head, static_cast<std::uint32_t>(j));
  head += "JSON";
  std::string middle(j - json_len, ' ');
  if (!bin.bytes.empty()) {
    push_u32(middle, static_cast<std::uint32_t>(pad4(bin.bytes.size())));
    middle.append("BIN\0", 4);
  }
  const std::string tail(pad4(bin.bytes.size()) - bin.bytes.size(), '\0');

  // Every range at its offset, cut into stretches that the pool writes side by side (the page
  // cache takes several writers of one file at once): one thread copying a few hundred megabytes
  // into it would hold up every other.
  constexpr std::size_t kStretch = std::size_t{4} << 20;
  struct Stretch {
    std::uint64_t offset;
    std::string_view bytes;
  };
  std::vector<Stretch> stretches;
  std::uint64_t at = 0;
  auto add = [&](std::string_view bytes) {
    for (std::size_t k = 0; k < bytes.size(); k += kStretch) stretches.push_back({at + k, bytes.substr(k, kStretch)});
    at += bytes.size();
  };
  add(head);
  for (const std::string& p : json) add(p);
  add(middle);
  add(bin.bytes);
  add(tail);
  if (at != *size) throw InternalFault{"GLB ranges do not add up to its size"};
  std::atomic<bool> failed{false};
  std::mutex failure_mu;
  std::optional<IoError> failure;  // the first
  // The meshes, read no more, are let go of by one more index of the loop. With other threads to
  // write, it is the first, and its thread frees them beside the writes, which mostly wait for the
  // file (it takes one writer at a time); alone, it is the last, and the disk takes in the
  // stretches written meanwhile, so that the flush waits for less.
  const std::size_t n = stretches.size() + (meshes_read ? 1 : 0);
  const std::size_t release_at = !meshes_read ? n : pool_threads() < 2 ? n - 1 : 0;
  pool_for(n, [&](std::size_t i) {
    if (i == release_at) {
      meshes_read();
      return;
    }
    const std::size_t k = i > release_at ? i - 1 : i;
    stop_point();
    if (failed.load(std::memory_order_relaxed)) return;
    Result<void, IoError> w;
    {
      // The write may wait for the disk (other writers filling the page cache): a fork is made
      // meanwhile rather than waiting for it.
      const PoolSystemWait on_the_disk;
      w = file->write_at(stretches[k].offset, stretches[k].bytes);
      // Each stretch goes on to the disk while the others are copied: the flush that finishes the
      // file then waits for little more than the last of them.
      if (w) file->start_writeback(stretches[k].offset, stretches[k].bytes.size());
    }
    if (!w) {
      std::lock_guard lock(failure_mu);
      if (!failure) failure = w.error();
      failed.store(true, std::memory_order_relaxed);
    }
  });
  if (failure) return fail_io(K::Write, *failure);
  // The buffer and the document's texts, all written, are let go on the pool beside the flush,
  // which only waits for the disk: giving back their hundreds of megabytes was a serial stretch
  // after it. The flush stays on this thread, whose watch of the input it reads.
  // Without memory to hand the task over, they are let go as this returns, as before.
  PoolTasks letting_go;
  try {
    letting_go.run([&] {
      std::vector<Stretch>().swap(stretches);
      const GltfBinary written_bin = std::move(bin);
      const std::vector<std::string> written_json = std::move(json);
    });
  } catch (const std::bad_alloc&) {
  }
  auto finished = file->finish();
  letting_go.wait();
  if (!finished) return fail_io(K::Flush, finished.error());
  return GlbFile{std::move(*file), *size};
}

}  // namespace brenlow::mesh
