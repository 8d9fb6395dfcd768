#include "clash/report_file.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "bundle/parquet_files.h"
#include "bundle/writer_memory.h"
#include "util/pool.h"
#include "util/stop.h"

namespace brenlow::clash {

namespace {

using bundle::ParquetWriteError;

std::shared_ptr<arrow::Schema> clash_schema() {
  return arrow::schema({
      arrow::field("ifc_id_a", arrow::uint64(), false),
      arrow::field("ifc_id_b", arrow::uint64(), false),
      arrow::field("guid_a", arrow::utf8(), false),
      arrow::field("guid_b", arrow::utf8(), false),
      arrow::field("class_a", arrow::utf8(), false),
      arrow::field("class_b", arrow::utf8(), false),
      arrow::field("source_model_a", arrow::utf8(), false),
      arrow::field("source_model_b", arrow::utf8(), false),
      arrow::field("kind", arrow::utf8(), false),
      arrow::field("category", arrow::utf8(), false),
      arrow::field("min_distance_m", arrow::float32(), false),
  });
}

// The rows of a report go to the writer in batches of this many, so only one batch of their
// texts is ever built at a time; the row groups are the writer's, whatever the batches.
constexpr std::size_t kRowsPerBatch = 65536;

// The batch of rows [begin, end), built in `memory`.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> clash_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                              const ClashReport& report, std::size_t begin,
                                                              std::size_t end, arrow::MemoryPool* memory) {
  arrow::UInt64Builder id_a(memory), id_b(memory);
  std::array<std::unique_ptr<arrow::StringBuilder>, 8> text;
  for (auto& column : text) column = std::make_unique<arrow::StringBuilder>(memory);
  arrow::FloatBuilder distance(memory);
  const int64_t n = static_cast<int64_t>(end - begin);
  ARROW_RETURN_NOT_OK(id_a.Reserve(n));
  ARROW_RETURN_NOT_OK(id_b.Reserve(n));
  ARROW_RETURN_NOT_OK(distance.Reserve(n));
  for (std::size_t i = begin; i < end; ++i) {
    const ClashRow& r = report.clashes[i];
    const ClashInstance& a = report.instances[r.a];
    const ClashInstance& b = report.instances[r.b];
    id_a.UnsafeAppend(a.ifc_id);
    id_b.UnsafeAppend(b.ifc_id);
    const std::string_view values[8] = {a.guid,         b.guid,         a.class_name,      b.class_name,
                                        a.source_model, b.source_model, kind_text(r.kind), category_text(r.category)};
    for (int k = 0; k < 8; ++k) ARROW_RETURN_NOT_OK(text[k]->Append(values[k]));
    distance.UnsafeAppend(r.min_distance_m);
  }
  std::vector<std::shared_ptr<arrow::Array>> columns(11);
  ARROW_RETURN_NOT_OK(id_a.Finish(&columns[0]));
  ARROW_RETURN_NOT_OK(id_b.Finish(&columns[1]));
  for (int k = 0; k < 8; ++k) ARROW_RETURN_NOT_OK(text[k]->Finish(&columns[2 + k]));
  ARROW_RETURN_NOT_OK(distance.Finish(&columns[10]));
  return arrow::RecordBatch::Make(schema, n, std::move(columns));
}

Result<std::unique_ptr<bundle::TempOutput>, ParquetWriteError> write_report(const std::string& final_path,
                                                                            const ClashReport& report) {
  // Arrow's work is made at work of the pool's (util/pool.h), the writer's end on a failure too: a
  // fork waits for it, so that no child inherits one of Arrow's locks held. Nothing here waits for
  // another thread.
  const PoolWork in_arrow;
  // The batches' memory, as a writer's (see bundle/writer_memory.h): memory running out as they
  // are built is std::bad_alloc, never a status that the library copies where it cannot throw.
  bundle::WriterMemory memory(bundle::arrow_memory(), false);
  auto out = bundle::TempOutput::create(final_path);
  if (!out) return std::unexpected(std::move(out.error()));
  const auto schema = clash_schema();
  auto writer = bundle::open_parquet_writer(*out, schema);
  if (!writer) return std::unexpected(std::move(writer.error()));
  for (std::size_t begin = 0; begin < report.clashes.size(); begin += kRowsPerBatch) {
    const std::size_t end = std::min(report.clashes.size(), begin + kRowsPerBatch);
    auto batch = clash_batch(schema, report, begin, end, &memory);
    if (!batch.ok()) {
      bundle::throw_if_out_of_memory(batch.status());
      return std::unexpected(
          ParquetWriteError::general(fmt::format("clashes batch: {}", batch.status().message())));
    }
    if (auto st = (*writer)->WriteRecordBatch(**batch); !st.ok()) {
      return std::unexpected(ParquetWriteError::facility(st).about(final_path));
    }
    stop_point();
  }
  if (auto st = (*writer)->Close(); !st.ok()) return std::unexpected(ParquetWriteError::facility(st).about(final_path));
  if (auto f = out->finish(); !f) return std::unexpected(std::move(f.error()));
  return std::make_unique<bundle::TempOutput>(std::move(*out));
  // Every failure path above drops `out`, which removes the temporary file.
}

}  // namespace

std::string clash_report_path(std::string_view bundle_dir) {
  std::string p(bundle_dir);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append("clashes.parquet");
  return p;
}

PendingReport::PendingReport(std::unique_ptr<bundle::TempOutput> file) : file_(std::move(file)) {}
PendingReport::PendingReport(PendingReport&&) noexcept = default;
PendingReport& PendingReport::operator=(PendingReport&&) noexcept = default;
PendingReport::~PendingReport() = default;

Result<void, ParquetWriteError> PendingReport::publish() {
  bundle::TempOutput* files[] = {file_.get()};
  return bundle::publish_together(files);
}

Result<PendingReport, ParquetWriteError> write_clash_report(const std::string& final_path, const ClashReport& report) {
  auto r = write_report(final_path, report);
  if (!r) return std::unexpected(std::move(r.error()));
  return PendingReport(std::move(*r));
}

}  // namespace brenlow::clash
