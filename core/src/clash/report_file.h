#pragma once
// clashes.parquet: one row per clash of a report, eleven columns, written through an exclusive
// temporary sibling and renamed over the final name, so an earlier report is replaced only by a
// complete new one.
#include <memory>
#include <string>
#include <string_view>

#include "bundle/parquet_error.h"
#include "clash/detect.h"
#include "util/result.h"

namespace brenlow::bundle {
class TempOutput;
}

namespace brenlow::clash {

// A report written and finished under its temporary name, waiting to be published; dropped, it
// removes the temporary.
class PendingReport {
 public:
  explicit PendingReport(std::unique_ptr<bundle::TempOutput> file);
  PendingReport(PendingReport&&) noexcept;
  PendingReport& operator=(PendingReport&&) noexcept;
  ~PendingReport();

  // Renames the file over its final name. Failure: the write error (displayed "Parquet error:
  // publish ...").
  Result<void, bundle::ParquetWriteError> publish();

 private:
  std::unique_ptr<bundle::TempOutput> file_;
};

// Writes the report's clashes for <bundle_dir>/clashes.parquet under a temporary name. Failure:
// the write error (displayed "Parquet error: create ...", or the library's text).
Result<PendingReport, bundle::ParquetWriteError> write_clash_report(const std::string& final_path,
                                                                    const ClashReport& report);

// <bundle_dir>/clashes.parquet
std::string clash_report_path(std::string_view bundle_dir);

}  // namespace brenlow::clash
