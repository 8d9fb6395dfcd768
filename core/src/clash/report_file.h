#pragma once
// clashes.parquet: one row per clash of a report, eleven columns, written through an exclusive
// temporary sibling and renamed over the final name, so an earlier report is replaced only by a
// complete new one.
#include <string>
#include <string_view>

#include "clash/detect.h"
#include "util/result.h"

namespace brenlow::clash {

// Writes the report's clashes to <bundle_dir>/clashes.parquet. Failure: the display text of the
// write error ("Parquet error: create ...", "Parquet error: publish ...", or the library's text).
Result<void, std::string> write_clash_report(const std::string& final_path, const ClashReport& report);

// <bundle_dir>/clashes.parquet
std::string clash_report_path(std::string_view bundle_dir);

}  // namespace brenlow::clash
