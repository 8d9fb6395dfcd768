// Times the stages of property extraction on one file, each by itself on the calling thread and
// the worker pool: the scan of the records the extractors read, and each extractor's graph build and row walk, with the
// minor page faults of each (fresh memory is a large part of their cost).
//   extract_probe <path>
// Prints one JSON object on stdout.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>

#include "entity_table.h"
#include "extractors/property_graph.h"
#include "extractors/psets.h"
#include "extractors/quantities.h"
#include "extractors/scan_filter.h"
#include "source.h"
#include "util/clock.h"

using namespace brenlow;

namespace {

long minor_faults() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

struct Stage {
  double ms = 0;
  long faults = 0;
};

template <class Work>
Stage timed(Work&& work) {
  const long f = minor_faults();
  const MonoTime t = mono_now();
  work();
  return Stage{ms_since(t), minor_faults() - f};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: extract_probe <path>\n");
    return 2;
  }
  auto opened = open_source(argv[1]);
  if (!opened) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const ParallelFor pool = [](std::size_t n, const std::function<void(std::size_t)>& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                      },
                      tbb::simple_partitioner());
  };
  EntityTable table;
  const Stage scan = timed([&] { table = build_entity_table(opened->source.bytes(), pool, extraction_keeps); });
  const GuidIndex guids = build_guid_index(table);

  std::printf("{\"records\": %zu, \"table_ms\": %.1f, \"table_faults\": %ld", table.size(), scan.ms,
              scan.faults);
  auto extractor = [&](const char* name, GraphScope scope, auto&& rows_of) {
    PropertyGraph g;
    const Stage graph = timed([&] { g = PropertyGraph::build(table, scope, pool); });
    std::size_t n = 0;
    const Stage rows = timed([&] { n = rows_of(g).guid.size(); });
    std::printf(", \"%s\": {\"graph_ms\": %.1f, \"graph_faults\": %ld, \"rows_ms\": %.1f, "
                "\"rows_faults\": %ld, \"rows\": %zu}",
                name, graph.ms, graph.faults, rows.ms, rows.faults, n);
  };
  GraphScope props;
  props.properties = true;
  GraphScope qtos;
  qtos.quantities = true;
  extractor("psets", props, [&](const PropertyGraph& g) { return psets::build_from_graph(g, guids, pool); });
  extractor("quantities", qtos,
            [&](const PropertyGraph& g) { return quantities::build_from_graph(g, guids, pool); });
  std::printf("}\n");
  return 0;
}
