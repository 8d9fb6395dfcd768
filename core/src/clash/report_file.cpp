#include "clash/report_file.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <array>

#include "bundle/parquet_files.h"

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

arrow::Result<std::shared_ptr<arrow::RecordBatch>> clash_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                              const std::vector<ClashRow>& rows) {
  arrow::UInt64Builder id_a, id_b;
  std::array<arrow::StringBuilder, 8> text;
  arrow::FloatBuilder distance;
  const int64_t n = static_cast<int64_t>(rows.size());
  ARROW_RETURN_NOT_OK(id_a.Reserve(n));
  ARROW_RETURN_NOT_OK(id_b.Reserve(n));
  ARROW_RETURN_NOT_OK(distance.Reserve(n));
  for (const ClashRow& r : rows) {
    id_a.UnsafeAppend(r.ifc_id_a);
    id_b.UnsafeAppend(r.ifc_id_b);
    const std::string_view values[8] = {r.guid_a,         r.guid_b,         r.class_a,
                                        r.class_b,        r.source_model_a, r.source_model_b,
                                        kind_text(r.kind), category_text(r.category)};
    for (int k = 0; k < 8; ++k) ARROW_RETURN_NOT_OK(text[k].Append(values[k]));
    distance.UnsafeAppend(r.min_distance_m);
  }
  std::vector<std::shared_ptr<arrow::Array>> columns(11);
  ARROW_RETURN_NOT_OK(id_a.Finish(&columns[0]));
  ARROW_RETURN_NOT_OK(id_b.Finish(&columns[1]));
  for (int k = 0; k < 8; ++k) ARROW_RETURN_NOT_OK(text[k].Finish(&columns[2 + k]));
  ARROW_RETURN_NOT_OK(distance.Finish(&columns[10]));
  return arrow::RecordBatch::Make(schema, n, std::move(columns));
}

Result<void, ParquetWriteError> write_report(const std::string& final_path, const ClashReport& report) {
  auto out = bundle::TempOutput::create(final_path);
  if (!out) return std::unexpected(std::move(out.error()));
  const auto schema = clash_schema();
  auto writer = bundle::open_parquet_writer(*out, schema);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (!report.clashes.empty()) {
    auto batch = clash_batch(schema, report.clashes);
    if (!batch.ok()) {
      return std::unexpected(
          ParquetWriteError::general(fmt::format("clashes batch: {}", batch.status().message())));
    }
    if (auto st = (*writer)->WriteRecordBatch(**batch); !st.ok()) {
      return std::unexpected(ParquetWriteError::facility(st));
    }
  }
  if (auto st = (*writer)->Close(); !st.ok()) return std::unexpected(ParquetWriteError::facility(st));
  if (auto st = out->stream()->Close(); !st.ok()) return std::unexpected(ParquetWriteError::facility(st));
  bundle::TempOutput* files[] = {&*out};
  return bundle::publish_together(files);
  // Every failure path above drops `out`, which removes the temporary file.
}

}  // namespace

std::string clash_report_path(std::string_view bundle_dir) {
  std::string p(bundle_dir);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append("clashes.parquet");
  return p;
}

Result<void, std::string> write_clash_report(const std::string& final_path, const ClashReport& report) {
  auto r = write_report(final_path, report);
  if (!r) return std::unexpected(r.error().display());
  return {};
}

}  // namespace brenlow::clash
