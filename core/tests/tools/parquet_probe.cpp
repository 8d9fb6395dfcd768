// Writes a small Parquet file through Arrow with the writer settings the bundle uses
// (ZSTD level 1, Arrow schema stored), for the Python tests to read back.
// Usage: parquet_probe <output.parquet>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <cstdio>
#include <memory>

namespace {

// Each step returns at its first failing status. The file is opened only after the arrays and the
// table exist, so a builder error creates no file.
arrow::Status write_probe(const char* path) {
  arrow::Int64Builder ids;
  ARROW_RETURN_NOT_OK(ids.AppendValues({1, 2, 3}));

  arrow::StringBuilder names;
  // The literal is split after \xA4 because a hex escape takes in every hex digit that follows,
  // and "b" is one. The last name is an empty string, not a null.
  ARROW_RETURN_NOT_OK(names.AppendValues({"wall", "sl\xC3\xA4" "b", ""}));

  auto floats = std::make_shared<arrow::FloatBuilder>();
  arrow::ListBuilder coords(arrow::default_memory_pool(), floats);
  // Append starts a list at the child builder's current length, so values put into floats
  // afterwards belong to it. The offsets come out as 0, 2, 2, 3.
  ARROW_RETURN_NOT_OK(coords.Append());
  ARROW_RETURN_NOT_OK(floats->AppendValues({0.5f, 1.25f}));
  ARROW_RETURN_NOT_OK(coords.Append());  // an empty list
  ARROW_RETURN_NOT_OK(coords.Append());
  ARROW_RETURN_NOT_OK(floats->AppendValues({-3.0f}));

  std::shared_ptr<arrow::Array> a, b, c;
  ARROW_RETURN_NOT_OK(ids.Finish(&a));
  ARROW_RETURN_NOT_OK(names.Finish(&b));
  // Finishing the list builder finishes its child too, so floats needs no Finish of its own.
  ARROW_RETURN_NOT_OK(coords.Finish(&c));

  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false),
                               arrow::field("name", arrow::utf8()),
                               arrow::field("coords", arrow::list(arrow::float32()))},
                              arrow::KeyValueMetadata::Make({"brenlow.probe"}, {"1"}));
  auto table = arrow::Table::Make(schema, {a, b, c});

  auto props = parquet::WriterProperties::Builder()
                   .compression(arrow::Compression::ZSTD)
                   ->compression_level(1)
                   ->build();
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();

  ARROW_ASSIGN_OR_RAISE(auto sink, arrow::io::FileOutputStream::Open(path));
  ARROW_ASSIGN_OR_RAISE(auto writer,
                        parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(),
                                                         sink, props, arrow_props));
  // 1024 is the most rows a row group may hold, so these three share one.
  ARROW_RETURN_NOT_OK(writer->WriteTable(*table, 1024));
  // Closing the writer writes the Parquet footer, so it must come before the sink is closed.
  ARROW_RETURN_NOT_OK(writer->Close());
  return sink->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.parquet>\n", argv[0]);
    return 2;
  }
  const arrow::Status st = write_probe(argv[1]);
  if (!st.ok()) {
    std::fprintf(stderr, "parquet_probe: %s\n", st.ToString().c_str());
    return 1;
  }
  return 0;
}
