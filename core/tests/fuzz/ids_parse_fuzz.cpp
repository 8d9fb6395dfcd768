// libFuzzer target: any bytes through the IDS reader and, when they parse, the canonical JSON
// writer. Neither may crash, hang or trip a sanitizer. A pattern match abandoned at the regex
// engine's limits is reported as an InternalFault (a BrenlowError in Python), which is an
// answer, not a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ids/canonical_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    auto text = brenlow::ids::ids_canonical_json_text(bytes);
    if (!text) (void)brenlow::ids::fmt_ids_error(text.error());
  } catch (const brenlow::InternalFault&) {
  }
  return 0;
}
