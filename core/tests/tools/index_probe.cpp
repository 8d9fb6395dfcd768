// Measures model reading on one file, one mode per run, so that a benchmark can run each in its
// own process and read its peak memory:
//   index_probe index <path>      index_ifc's open + scan: summary, timings, MB/s
//   index_probe semicolons <path> a pass over the same mapped bytes that only counts ';'
//   index_probe semicolons_pool <path>  the same count, the bytes cut into pieces on the worker pool
//   index_probe table <path>      the EntityTable scan
// Prints one JSON object on stdout.
#include <sys/resource.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "entity_table.h"
#include "indexer.h"
#include "source.h"
#include "util/clock.h"
#include "util/pool.h"

using namespace brenlow;

namespace {

long peak_rss_kb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The floor no scanner beats: one pass that only counts ';', 16 bytes at a time.
std::size_t count_semicolons(std::string_view bytes) {
  std::size_t count = 0, i = 0;
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
#if defined(__SSE2__)
  // Byte-wise counters (a match subtracts -1), summed every 255 blocks with psadbw.
  const __m128i semi = _mm_set1_epi8(';');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    __m128i acc = zero;
    for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, semi));
    }
    __m128i sums = _mm_sad_epu8(acc, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i) count += p[i] == ';';
  return count;
}

// The same count on every pool thread: the floor of a scan in pieces.
std::size_t count_semicolons_pool(std::string_view bytes) {
  constexpr std::size_t kPieces = 64;
  std::size_t counts[kPieces] = {};
  const std::size_t step = bytes.size() / kPieces + 1;
  pool_for(kPieces, [&](std::size_t k) {
    const std::size_t from = std::min(bytes.size(), k * step);
    counts[k] = count_semicolons(bytes.substr(from, std::min(step, bytes.size() - from)));
  });
  std::size_t total = 0;
  for (std::size_t c : counts) total += c;
  return total;
}

std::string json_str(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int fail_with(const std::string& msg) {
  std::printf("{\"error\": %s}\n", json_str(msg).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s index|semicolons|semicolons_pool|table <path>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string path = argv[2];
  const long rss_before = peak_rss_kb();

  if (mode == "index") {
    auto r = index_ifc(path, {}, pool_for);
    if (!r) return fail_with(r.error().message);
    const ModelIndex& ix = r->index;
    const double mb = static_cast<double>(r->size_bytes) / 1e6;
    std::printf(
        "{\"mode\": \"index\", \"size_bytes\": %llu, \"open_ms\": %.3f, \"index_ms\": %.3f, "
        "\"mb_per_s\": %.1f, \"schema\": %s, \"products\": %zu, \"storeys\": %zu, "
        "\"warnings\": %zu, \"unit_scale\": %s, \"threads\": %zu, \"peak_rss_kb\": %ld, \"rss_before_kb\": %ld}\n",
        static_cast<unsigned long long>(r->size_bytes), r->open_ms, r->index_ms,
        mb / ((r->open_ms + r->index_ms) / 1000.0), json_str(ix.schema).c_str(), ix.products.size(),
        ix.storeys.size(), ix.warnings.size(),
        ix.unit_scale ? std::to_string(*ix.unit_scale).c_str() : "null", pool_threads(), peak_rss_kb(), rss_before);
    return 0;
  }

  const MonoTime t0 = mono_now();
  auto src = read_source(path);
  if (!src) return fail_with(src.error().render());
  const std::string_view bytes = src->bytes();

  if (mode == "semicolons" || mode == "semicolons_pool") {
    const std::size_t count = mode == "semicolons" ? count_semicolons(bytes) : count_semicolons_pool(bytes);
    const double ms = ms_since(t0);
    std::printf(
        "{\"mode\": \"%s\", \"size_bytes\": %zu, \"count\": %zu, \"ms\": %.3f, "
        "\"mb_per_s\": %.1f, \"peak_rss_kb\": %ld, \"rss_before_kb\": %ld}\n",
        mode.c_str(), bytes.size(), count, ms, static_cast<double>(bytes.size()) / 1e6 / (ms / 1000.0), peak_rss_kb(),
        rss_before);
    return 0;
  }
  if (mode == "table") {
    EntityTable t = build_entity_table(bytes);
    const double ms = ms_since(t0);
    std::printf(
        "{\"mode\": \"table\", \"size_bytes\": %zu, \"records\": %zu, \"ms\": %.3f, "
        "\"mb_per_s\": %.1f, \"truncated\": %s, \"peak_rss_kb\": %ld, \"rss_before_kb\": %ld}\n",
        bytes.size(), t.ids.size(), ms, static_cast<double>(bytes.size()) / 1e6 / (ms / 1000.0),
        t.truncation ? "true" : "false", peak_rss_kb(), rss_before);
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
