// libFuzzer target over the ifczip reader: archive bytes in, an inflated member or a refusal out;
// never a crash, a sanitizer report, or an allocation the limits do not allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "source.h"

using namespace brenlow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DecompressLimits limits;
  limits.max_decompressed_bytes = 1u << 22;  // keep the fuzzer's memory small
  limits.ratio_check_min_bytes = 1u << 16;
  auto r = read_ifczip(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (r && r->size() > limits.max_decompressed_bytes) std::abort();
  return 0;
}
