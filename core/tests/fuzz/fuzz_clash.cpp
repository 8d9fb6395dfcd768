// libFuzzer target over the clash detection's bundle reader: a sound bundle of a small model is
// written once at start-up, then each input stands in for one of its two Parquet files, and the
// bundle is read and tested for clashes. The reader must read it or refuse it; never crash, leak
// or hang.
//
// Input: one selector byte, then the body.
//   bit 0   which file the input replaces: 0 instances.parquet, 1 representations.parquet
//   bit 1   0: the body is the whole file; 1: the body is a list of patches to the sound file,
//           4 bytes each (a 24-bit little-endian offset, taken modulo the file's length, and a
//           byte XORed in there), with a trailing 1 to 3 bytes giving a length to cut it to.
// With BRENLOW_FUZZ_SEED_DIR set, start-up also writes one seed per kind of input there.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <oneapi/tbb/global_control.h>

#include "bundle/bundle_job.h"
#include "bundle/sink.h"
#include "clash/detect.h"
#include "clash/substrate.h"

using namespace brenlow;
namespace fs = std::filesystem;

namespace {

// Four boxes, two sharing one representation, overlapping in pairs; a fifth product without a
// body; and a cylinder off to one side, 5 cm from the last box.
constexpr std::string_view kModel = R"(ISO-10303-21;
HEADER;
FILE_DESCRIPTION((''),'2;1');
FILE_NAME('clash.ifc','2024-01-01T00:00:00',(''),(''),'','','');
FILE_SCHEMA(('IFC4'));
ENDSEC;
DATA;
#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);
#2=IFCUNITASSIGNMENT((#1));
#3=IFCCARTESIANPOINT((0.,0.,0.));
#4=IFCAXIS2PLACEMENT3D(#3,$,$);
#5=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#4,$);
#6=IFCPROJECT('0Project00000000000000',$,'P',$,$,$,$,(#5),#2);
#7=IFCDIRECTION((0.,0.,1.));
#8=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);
#9=IFCEXTRUDEDAREASOLID(#8,$,#7,1.);
#10=IFCSHAPEREPRESENTATION(#5,'Body','SweptSolid',(#9));
#11=IFCPRODUCTDEFINITIONSHAPE($,$,(#10));
#12=IFCLOCALPLACEMENT($,#4);
#13=IFCCARTESIANPOINT((0.5,0.,0.));
#14=IFCAXIS2PLACEMENT3D(#13,$,$);
#15=IFCLOCALPLACEMENT($,#14);
#16=IFCWALL('0WallA0000000000000000',$,'A',$,$,#12,#11,$,$);
#17=IFCWALL('0WallB0000000000000000',$,'B',$,$,#15,#11,$,$);
#18=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,2.,0.5);
#19=IFCEXTRUDEDAREASOLID(#18,$,#7,0.3);
#20=IFCSHAPEREPRESENTATION(#5,'Body','SweptSolid',(#19));
#21=IFCPRODUCTDEFINITIONSHAPE($,$,(#20));
#22=IFCCARTESIANPOINT((1.5,0.,0.9));
#23=IFCAXIS2PLACEMENT3D(#22,$,$);
#24=IFCLOCALPLACEMENT($,#23);
#25=IFCSLAB('0SlabC0000000000000000',$,'C',$,$,#24,#21,$,$);
#26=IFCBUILDINGELEMENTPROXY('0ProxyD000000000000000',$,'D',$,$,#12,$,$,$);
#27=IFCCIRCLEPROFILEDEF(.AREA.,$,$,0.25);
#28=IFCEXTRUDEDAREASOLID(#27,$,#7,2.);
#29=IFCSHAPEREPRESENTATION(#5,'Body','SweptSolid',(#28));
#30=IFCPRODUCTDEFINITIONSHAPE($,$,(#29));
#31=IFCCARTESIANPOINT((3.,0.,0.));
#32=IFCAXIS2PLACEMENT3D(#31,$,$);
#33=IFCLOCALPLACEMENT($,#32);
#34=IFCCOLUMN('0ColumnE00000000000000',$,'E',$,$,#33,#30,$,$);
ENDSEC;
END-ISO-10303-21;
)";

struct Bundle {
  std::string dir;
  std::string files[2];  // the sound instances.parquet and representations.parquet
  std::string paths[2];
};

Bundle* g_bundle = nullptr;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void remove_bundle() {
  if (g_bundle) fs::remove_all(g_bundle->dir);
}

void make_bundle() {
  char tmpl[] = "/tmp/brenlow-fuzz-clash-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_bundle = new Bundle;
  g_bundle->dir = tmpl;
  std::atexit(remove_bundle);
  bundle::BundleRun run;
  bundle::run_bundle_job(kModel, g_bundle->dir, "clash", run);
  if (run.truncation || run.sink_error || !run.sink) std::abort();
  if (!bundle::finish_substrate_sink(*run.sink)) std::abort();
  if (!bundle::publish_substrate_sink(*run.sink)) std::abort();
  g_bundle->paths[0] = g_bundle->dir + "/instances.parquet";
  g_bundle->paths[1] = g_bundle->dir + "/representations.parquet";
  for (int i = 0; i < 2; ++i) {
    g_bundle->files[i] = slurp(g_bundle->paths[i]);
    if (g_bundle->files[i].empty()) std::abort();
  }
  // The sound bundle must give clashes, or the target tests nothing past the reader.
  auto report = clash::detect_clashes(g_bundle->dir, clash::ClashOptions{{}, {}, {}, 0.1f});
  if (!report || report->clashes.empty()) std::abort();

  if (const char* seeds = std::getenv("BRENLOW_FUZZ_SEED_DIR")) {
    const std::string d(seeds);
    fs::create_directories(d);
    spit(d + "/instances", std::string(1, '\0') + g_bundle->files[0]);
    spit(d + "/representations", std::string(1, '\1') + g_bundle->files[1]);
    spit(d + "/instances-patched", std::string("\2\0\0\0\0", 5));
    spit(d + "/representations-patched", std::string("\3\0\0\0\0", 5));
  }
}

std::string patched(const std::string& sound, const std::uint8_t* p, std::size_t n) {
  std::string out = sound;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::size_t at = (p[i] | (p[i + 1] << 8) | (p[i + 2] << 16)) % out.size();
    out[at] = static_cast<char>(out[at] ^ p[i + 3]);
  }
  if (i < n) {
    std::size_t len = 0;
    for (std::size_t k = i; k < n; ++k) len = (len << 8) | p[k];
    out.resize(len % (out.size() + 1));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
  make_bundle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int which = data[0] & 1;
  const bool patch = (data[0] & 2) != 0;
  const std::string file = patch ? patched(g_bundle->files[which], data + 1, size - 1)
                                 : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  spit(g_bundle->paths[which], file);
  spit(g_bundle->paths[1 - which], g_bundle->files[1 - which]);

  auto loaded = clash::load_substrate(g_bundle->dir);
  if (loaded) {
    for (float tolerance : {0.0f, 0.1f}) {
      (void)clash::detect_in_substrate(*loaded, clash::ClashOptions{{}, {}, {}, tolerance});
    }
    (void)clash::detect_in_substrate(*loaded, clash::ClashOptions{{"IfcWall", "IfcSlab"}, {"IfcWall"}, {}, 0.0f});
  } else {
    (void)loaded.error().message();
  }
  return 0;
}
