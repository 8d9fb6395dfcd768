#pragma once
// Inside of the substrate sink: the Arrow schemas of both tables and their open writers. Only the
// sink's own files include this header.
#include <arrow/api.h>

#include <memory>

#include "bundle/parquet_files.h"
#include "bundle/sink.h"

namespace brenlow::bundle {

struct SinkWriters {
  std::shared_ptr<arrow::Schema> representations_schema;
  std::shared_ptr<arrow::Schema> instances_schema;
  TempOutput representations_file;
  TempOutput instances_file;
  ParquetWriter representations_writer;
  ParquetWriter instances_writer;
};

// Both tables of one bundle carry the same token (new_bundle_token) in their metadata.
std::shared_ptr<arrow::Schema> representations_schema(std::optional<double> unit_scale, std::string_view token);
std::shared_ptr<arrow::Schema> instances_schema(std::optional<double> unit_scale, std::string_view token);

// The record batch of buffered rows (what the flushes write).
arrow::Result<std::shared_ptr<arrow::RecordBatch>> build_representation_batch(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<RepresentationRow>& rows);
arrow::Result<std::shared_ptr<arrow::RecordBatch>> build_instance_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                                        const std::vector<InstanceRow>& rows,
                                                                        std::string_view source_model);

// The child fields of the struct items of a List column; an internal fault when the schema has
// no such column.
arrow::FieldVector list_item_struct_fields(const arrow::Schema& schema, const std::string& name);

}  // namespace brenlow::bundle
