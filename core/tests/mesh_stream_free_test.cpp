// Which thread frees what the mesh stream's workers allocated. The memory allocator keeps each
// thread's blocks apart, and a block freed by another thread takes the owner's heap lock from under
// it: with the spent outcomes freed by whichever pool thread came first, the workers waited for one
// another. This executable replaces the global operator delete to see which thread frees each
// product's vertex buffer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "meshpass/mesh_pass.h"
#include "util/pool.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRENLOW_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRENLOW_SANITIZED 1
#endif
#endif

namespace {

// The vertex buffers watched, by address (open addressing), with the thread that made them.
constexpr std::size_t kSlots = std::size_t{1} << 17;
struct Watched {
  std::atomic<void*> at{nullptr};
  std::atomic<std::size_t> maker{0};
};
std::array<Watched, kSlots> g_watched;
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_freed_by_maker{0}, g_freed_elsewhere{0};

std::size_t slot_of(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 47; }
std::size_t this_thread() { return std::hash<std::thread::id>()(std::this_thread::get_id()); }

void watch(void* p) {
  for (std::size_t k = slot_of(p);; k = (k + 1) % kSlots) {
    void* empty = nullptr;
    if (g_watched[k].at.compare_exchange_strong(empty, p)) {
      g_watched[k].maker.store(this_thread());
      return;
    }
  }
}

void note_free(void* p) {
  if (!p || !g_watching.load(std::memory_order_relaxed)) return;
  for (std::size_t k = slot_of(p); g_watched[k].at.load() != nullptr; k = (k + 1) % kSlots) {
    if (g_watched[k].at.load() == p) {
      (g_watched[k].maker.load() == this_thread() ? g_freed_by_maker : g_freed_elsewhere).fetch_add(1);
      g_watched[k].at.store(reinterpret_cast<void*>(1));  // a tombstone: the address may come back
      return;
    }
  }
}

}  // namespace

#ifndef BRENLOW_SANITIZED
// Replaced as a pair: the allocation as the library makes it, the release watched.
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_free(p);
  std::free(p);
}
#endif

namespace brenlow::mesh {
namespace {

std::string many_boxes(int n) {
  std::string data =
      "#1=IFCDIRECTION((0.,0.,1.));\n#2=IFCAXIS2PLACEMENT3D(#3,$,$);\n#3=IFCCARTESIANPOINT((0.,0.,0.));\n";
  for (int k = 0; k < n; ++k) {
    const int b = 100 + 10 * k;
    data += fmt::format(
        "#{0}=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{4}.,1.);\n#{1}=IFCEXTRUDEDAREASOLID(#{0},$,#1,2.);\n"
        "#{2}=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#{1}));\n"
        "#{3}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{2}));\n"
        "#{5}=IFCBUILDINGELEMENTPROXY('g{6}',$,$,$,$,$,#{3},$,$);\n",
        b, b + 1, b + 2, b + 3, 1 + k % 50, b + 4, k);
  }
  return "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" + data + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// A consumer that leaves every outcome whole, so the stream frees each vertex buffer with its
// spent outcome. Most are freed by the thread that meshed them; those of the runs still held when
// the stream ends are freed by whoever ends it.
TEST(MeshStream, SpentOutcomesAreFreedByTheThreadThatMeshedThem) {
#ifdef BRENLOW_SANITIZED
  GTEST_SKIP() << "the sanitizer replaces operator delete";
#else
  if (pool_threads() < 2) GTEST_SKIP() << "one thread: nothing is meshed by another";
  const std::string model = many_boxes(40000);
  const WorkerStep step = [](MeshOutcome& o) {
    if (auto* m = std::get_if<Meshed>(&o); m && m->mesh.vertices.capacity() != 0) watch(m->mesh.vertices.data());
  };
  struct Count {
    std::size_t meshed = 0;
  } count;
  MeshPassStats stats;
  g_watching.store(true);
  run_mesh_pass(
      std::string_view(model), kFrameWorld, nullptr,
      [](MeshOutcome&& o, Count& c, MeshPassStats&) { c.meshed += std::holds_alternative<Meshed>(o); }, count,
      stats, nullptr, nullptr, &step);
  pool_wait_idle();  // runs handed to the pool to free
  g_watching.store(false);
  ASSERT_EQ(count.meshed, 40000u);
  const std::size_t home = g_freed_by_maker.load(), away = g_freed_elsewhere.load();
  EXPECT_EQ(home + away, 40000u);
  // Freed by any pool thread, about one in pool_threads() would be at home.
  EXPECT_GT(home, away) << home << " freed by the thread that meshed them, " << away << " elsewhere";
#endif
}

}  // namespace
}  // namespace brenlow::mesh
