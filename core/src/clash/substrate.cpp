#include "clash/substrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arrow/api.h>
#include <arrow/io/interfaces.h>
#include <arrow/util/io_util.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>
#include <parquet/properties.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "bundle/parquet_error.h"
#include "bundle/writer_memory.h"
#include "platform/io_error.h"
#include "units.h"
#include "util/numfmt.h"
#include "util/stop.h"

namespace brenlow::clash {

std::string SubstrateError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("io: {}", detail);
    case Kind::Parquet: return fmt::format("parquet: {}", detail);
    case Kind::Arrow: return fmt::format("arrow: {}", detail);
    case Kind::MissingColumn: return fmt::format("missing required column `{}`", detail);
    case Kind::UnexpectedType: return fmt::format("column `{}` has unexpected type", detail);
    case Kind::MalformedBinary:
      return fmt::format("column `{}` has malformed binary buffer (length not aligned)", detail);
    case Kind::UnitScale:
      return fmt::format("{} (a broken length unit)", detail);
    case Kind::MixedBundle: return detail;
  }
  return detail;
}

namespace {

using Err = std::unexpected<SubstrateError>;

Err error(SubstrateError::Kind k, std::string detail) {
  return Err(SubstrateError{k, std::move(detail), {}, 0});
}
// A status of the library as an error of ours (exhausted memory thrown as std::bad_alloc).
Err status_error(SubstrateError::Kind k, const arrow::Status& st) {
  bundle::throw_if_out_of_memory(st);
  return error(k, st.message());
}
Err missing(std::string_view col) { return error(SubstrateError::Kind::MissingColumn, std::string(col)); }
Err mistyped(std::string_view col) {
  return error(SubstrateError::Kind::UnexpectedType, std::string(col));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// ---- opening a file and its record batches --------------------------------------------------

// The reads of one load, over both files: a read the system refuses fails the load with that
// system error, whatever the Parquet layer makes of the failed read on its way up (a text of its
// own, the error number dropped).
struct ReadLog {
  int os_code = 0;  // the error number of the first refused read of the file being loaded
  std::uint64_t reads = 0;
#ifdef BRENLOW_FAULT_INJECTION
  // Test builds only: BRENLOW_INJECT_SUBSTRATE_READ_FAULT=n makes the n-th read of the load
  // (1-based, counted over both files) fail with EIO, as a failing disk does.
  std::uint64_t fail_at = [] {
    const char* f = std::getenv("BRENLOW_INJECT_SUBSTRATE_READ_FAULT");
    return f ? std::strtoull(f, nullptr, 10) : 0ull;
  }();
#endif

  // False with errno set when this read is to fail on purpose.
  bool next_read() {
    ++reads;
#ifdef BRENLOW_FAULT_INJECTION
    if (reads == fail_at) {
      errno = EIO;
      return false;
    }
#endif
    return true;
  }
  arrow::Status refused(int code) {
    if (os_code == 0) os_code = code;
    return arrow::internal::IOErrorFromErrno(code, "Error reading bytes from file");
  }
};

// A block read from a substrate file, in memory of the reader's pool, freed there.
class ReadBlock final : public arrow::Buffer {
 public:
  ReadBlock(uint8_t* data, int64_t capacity, arrow::MemoryPool* memory)
      : arrow::Buffer(data, 0), block_(data), memory_(memory) {
    capacity_ = capacity;
  }
  ~ReadBlock() override { memory_->Free(block_, capacity_); }
  void set_size(int64_t n) { size_ = n; }

 private:
  uint8_t* block_;
  arrow::MemoryPool* memory_;
};

// A substrate file as the Parquet reader reads it. Every block it reads is allocated here, in our
// own code, from the reader's pool: the library's own file allocates its blocks where an exception
// cannot leave (and copies a status that says memory ran out where a failed copy ends the
// process), so memory running out as the footer or a column is read would end the process there.
class SubstrateFile final : public arrow::io::RandomAccessFile {
 public:
  SubstrateFile(int fd, int64_t size, arrow::MemoryPool* memory, ReadLog& log)
      : fd_(fd), size_(size), memory_(memory), log_(log) {}
  ~SubstrateFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  arrow::Status Close() override {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    return arrow::Status::OK();
  }
  bool closed() const override { return fd_ < 0; }
  arrow::Result<int64_t> Tell() const override { return position_; }
  arrow::Status Seek(int64_t position) override {
    if (position < 0) return arrow::Status::Invalid("Negative seek");
    position_ = position;
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> GetSize() override { return size_; }

  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    auto n = ReadAt(position_, nbytes, out);
    if (n.ok()) position_ += *n;
    return n;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    auto block = ReadAt(position_, nbytes);
    if (block.ok()) position_ += (*block)->size();
    return block;
  }
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override {
    return read_into(position, nbytes, static_cast<uint8_t*>(out));
  }
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, bool allow_short_read, void* out) override {
    auto n = read_into(position, nbytes, static_cast<uint8_t*>(out));
    if (n.ok() && !allow_short_read && *n < nbytes) return short_read(*n, nbytes);
    return n;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override {
    return read_block(position, nbytes, true);
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes,
                                                       bool allow_short_read) override {
    return read_block(position, nbytes, allow_short_read);
  }

 private:
  // At most `nbytes` bytes from `position`, fewer at the end of the file.
  arrow::Result<int64_t> read_into(int64_t position, int64_t nbytes, uint8_t* out) {
    if (fd_ < 0) return arrow::Status::Invalid("Operation on closed file");
    if (position < 0 || nbytes < 0) return arrow::Status::Invalid("Negative read position or length");
    if (!log_.next_read()) return log_.refused(errno);
    int64_t got = 0;
    while (got < nbytes) {
      const std::size_t ask = static_cast<std::size_t>(std::min<int64_t>(nbytes - got, int64_t{1} << 30));
      const ssize_t r = ::pread(fd_, out + got, ask, static_cast<off_t>(position + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return log_.refused(errno);
      if (r == 0) break;
      got += r;
    }
    return got;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> read_block(int64_t position, int64_t nbytes, bool allow_short_read) {
    // No more than the file holds from there: a length read from a damaged footer asks for no
    // more memory than the file's own size.
    const int64_t wanted = std::max<int64_t>(0, std::min(nbytes, size_ - std::min(position, size_)));
    uint8_t* data = nullptr;
    if (auto st = memory_->Allocate(wanted, &data); !st.ok()) return st;
    std::shared_ptr<ReadBlock> block;
    try {
      block = std::make_shared<ReadBlock>(data, wanted, memory_);
    } catch (...) {
      memory_->Free(data, wanted);  // not yet the block's to free
      throw;
    }
    auto n = read_into(position, wanted, data);
    if (!n.ok()) return n.status();
    if (!allow_short_read && *n < nbytes) return short_read(*n, nbytes);
    block->set_size(*n);
    return block;
  }
  static arrow::Status short_read(int64_t got, int64_t wanted) {
    return arrow::Status::IOError("File too short: read ", got, " bytes of ", wanted);
  }

  int fd_;
  int64_t size_;
  arrow::MemoryPool* memory_;
  ReadLog& log_;
  int64_t position_ = 0;
};

// Opens a regular file read-only. A FIFO is opened without waiting for a writer and then refused
// with the rest of the non-regular files, so a planted name cannot hang the call.
Result<std::shared_ptr<SubstrateFile>, SubstrateError> open_regular(const std::string& path,
                                                                    arrow::MemoryPool* memory, ReadLog& log) {
  // Every refusal names the file, with the system's error number when it is the system's.
  auto io_error = [&path](const IoError& e) {
    SubstrateError err{SubstrateError::Kind::Io, e.render(), path, e.system_code()};
    return Err(std::move(err));
  };
  if (path.find('\0') != std::string::npos) return io_error(IoError::invalid_input("embedded null byte"));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error(IoError::os(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return io_error(IoError::os(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return io_error(IoError::os(EISDIR));
    return io_error(IoError::invalid_input(
        fmt::format("{} is {}, not a regular file", path, file_type_name(st.st_mode))));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  try {
    return std::make_shared<SubstrateFile>(fd, static_cast<int64_t>(st.st_size), memory, log);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

struct OpenedTable {
  // What the file, the reader and every batch read are allocated from (see bundle/writer_memory.h):
  // memory running out anywhere in the library's reading is std::bad_alloc. First, so that it
  // goes last.
  std::unique_ptr<bundle::WriterMemory> memory;
  std::unique_ptr<parquet::arrow::FileReader> reader;
  std::unique_ptr<arrow::RecordBatchReader> batches;
  double unit_scale = 1.0;
  std::optional<std::string> bundle_token;  // absent in tables written before tokens
  const std::function<void()>* between_batches = nullptr;
};

// The footer, the schema metadata and a batch reader over every row group, restricted to the
// top-level columns named in `wanted` (the others are never decoded).
Result<OpenedTable, SubstrateError> open_table(const std::string& path,
                                               std::span<const std::string_view> wanted, ReadLog& log) {
  OpenedTable t;
  t.memory = std::make_unique<bundle::WriterMemory>(bundle::arrow_memory(), false);
  auto file = open_regular(path, t.memory.get(), log);
  if (!file) return std::unexpected(std::move(file.error()));
  // Read on this thread: reading ahead would start the library's own threads, which are not
  // the process's worker pool and which memory running out keeps from starting.
  parquet::ArrowReaderProperties read_here;
  read_here.set_pre_buffer(false);
  // Batches small enough that a stop asked for while the bundle loads is taken soon.
  read_here.set_batch_size(1024);
  parquet::arrow::FileReaderBuilder builder;
  if (auto st = builder.Open(*file, parquet::ReaderProperties(t.memory.get())); !st.ok()) {
    return status_error(SubstrateError::Kind::Parquet, st);
  }
  auto reader = builder.memory_pool(t.memory.get())->properties(read_here)->Build();
  if (!reader.ok()) return status_error(SubstrateError::Kind::Parquet, reader.status());
  t.reader = *std::move(reader);

  std::shared_ptr<arrow::Schema> schema;
  if (auto st = t.reader->GetSchema(&schema); !st.ok()) {
    return status_error(SubstrateError::Kind::Parquet, st);
  }
  std::vector<std::pair<std::string, std::string>> meta;
  if (const auto& kv = schema->metadata()) {
    for (int64_t i = 0; i < kv->size(); ++i) meta.emplace_back(kv->key(i), kv->value(i));
  }
  t.unit_scale = read_unit_scale(meta);
  for (const auto& [key, value] : meta) {
    if (key == "brenlow.bundle_token") t.bundle_token = value;
  }
  // Every coordinate is scaled by it: a scale that is no finite positive number would give
  // infinite, undefined, flat or mirrored shapes.
  if (!sound_length_scale(t.unit_scale)) {
    return error(SubstrateError::Kind::UnitScale, fmt::format("{}: brenlow.unit_scale {}: the length scale is {}", path,
                                                           fmt_double_short(t.unit_scale),
                                                           unsound_scale_reason(t.unit_scale)));
  }

  std::vector<int> leaves;
  for (const parquet::arrow::SchemaField& top : t.reader->manifest().schema_fields) {
    if (!top.field || std::find(wanted.begin(), wanted.end(), top.field->name()) == wanted.end()) {
      continue;
    }
    std::vector<const parquet::arrow::SchemaField*> stack{&top};
    std::vector<int> mine;
    while (!stack.empty()) {
      const parquet::arrow::SchemaField* f = stack.back();
      stack.pop_back();
      if (f->is_leaf()) mine.push_back(f->column_index);
      for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) stack.push_back(&*it);
    }
    leaves.insert(leaves.end(), mine.begin(), mine.end());
  }
  std::sort(leaves.begin(), leaves.end());
  leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());

  std::vector<int> groups(static_cast<std::size_t>(std::max(0, t.reader->num_row_groups())));
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = static_cast<int>(i);
  auto batches = t.reader->GetRecordBatchReader(groups, leaves);
  if (!batches.ok()) return status_error(SubstrateError::Kind::Parquet, batches.status());
  t.batches = *std::move(batches);
  return t;
}

// Reads each record batch in order, fully validated (offsets, lengths and child sizes within
// their buffers) before any value is touched, and hands it to `take`. A stop point before each.
Result<void, SubstrateError> for_each_batch(
    OpenedTable& t,
    const std::function<Result<void, SubstrateError>(const arrow::RecordBatch&)>& take) {
  for (bool first = true;; first = false) {
    if (!first && t.between_batches && *t.between_batches) (*t.between_batches)();
    stop_point();
    std::shared_ptr<arrow::RecordBatch> batch;
    if (auto st = t.batches->ReadNext(&batch); !st.ok()) {
      return status_error(SubstrateError::Kind::Arrow, st);
    }
    if (!batch) return {};
    if (auto st = batch->ValidateFull(); !st.ok()) {
      return status_error(SubstrateError::Kind::Arrow, st);
    }
    if (auto r = take(*batch); !r) return r;
  }
}

// Runs a load step with the reader's exceptions (the Parquet layer throws some of its errors)
// turned into a Parquet error. Exhausted memory stays std::bad_alloc: the call fails with
// MemoryError.
template <class F>
auto guarded(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const parquet::ParquetStatusException& e) {
    bundle::throw_if_out_of_memory(e.status());
    return error(SubstrateError::Kind::Parquet, e.what());
  } catch (const std::exception& e) {
    bundle::throw_if_text_out_of_memory(e.what());
    return error(SubstrateError::Kind::Parquet, e.what());
  }
}

// ---- column readers ------------------------------------------------------------------------

Result<std::shared_ptr<arrow::Array>, SubstrateError> column(const arrow::RecordBatch& b,
                                                             std::string_view name,
                                                             arrow::Type::type type) {
  auto col = b.GetColumnByName(std::string(name));
  if (!col) return missing(name);
  if (col->type_id() != type) return mistyped(name);
  return col;
}

template <class ArrowArray, arrow::Type::type kType>
Result<std::shared_ptr<ArrowArray>, SubstrateError> typed_column(const arrow::RecordBatch& b,
                                                                 std::string_view name) {
  auto col = column(b, name, kType);
  if (!col) return std::unexpected(std::move(col.error()));
  return std::static_pointer_cast<ArrowArray>(*col);
}

auto read_u64_column(const arrow::RecordBatch& b, std::string_view name) {
  return typed_column<arrow::UInt64Array, arrow::Type::UINT64>(b, name);
}
auto read_u32_column(const arrow::RecordBatch& b, std::string_view name) {
  return typed_column<arrow::UInt32Array, arrow::Type::UINT32>(b, name);
}
auto read_string_column(const arrow::RecordBatch& b, std::string_view name) {
  return typed_column<arrow::StringArray, arrow::Type::STRING>(b, name);
}
auto read_binary_column(const arrow::RecordBatch& b, std::string_view name) {
  return typed_column<arrow::BinaryArray, arrow::Type::BINARY>(b, name);
}

// A fixed-size list of exactly `width` Float32 values a row.
struct F32Rows {
  std::shared_ptr<arrow::FixedSizeListArray> list;
  const float* values = nullptr;  // the child's values, offset applied
  const float* row(int64_t i) const { return values + list->value_offset(i); }
};

Result<F32Rows, SubstrateError> read_f32_list_column(const arrow::RecordBatch& b,
                                                     std::string_view name, int width) {
  auto col = column(b, name, arrow::Type::FIXED_SIZE_LIST);
  if (!col) return std::unexpected(std::move(col.error()));
  auto list = std::static_pointer_cast<arrow::FixedSizeListArray>(*col);
  if (list->list_type()->list_size() != width ||
      list->list_type()->value_type()->id() != arrow::Type::FLOAT) {
    return mistyped(name);
  }
  // Validated: the child holds (offset + length) * width values at least.
  const auto& child = static_cast<const arrow::FloatArray&>(*list->values());
  return F32Rows{list, child.raw_values()};
}

float load_f32_le(const std::uint8_t* p) {
  const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                             static_cast<std::uint32_t>(p[2]) << 16 |
                             static_cast<std::uint32_t>(p[3]) << 24;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
std::uint32_t load_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// ---- the two files -------------------------------------------------------------------------

// Keeps in `extent` the largest finite magnitude of the stored values it is shown.
void take_extent(float& extent, float v) {
  if (std::isfinite(v)) extent = std::max(extent, std::fabs(v));
}

constexpr std::string_view kInstanceColumns[] = {"ifc_id",    "guid",         "class",
                                                 "source_model", "rep_id",   "transform",
                                                 "bbox_min_xyz", "bbox_max_xyz"};
constexpr std::string_view kRepresentationColumns[] = {
    "rep_id", "source_kind", "vertex_count", "triangle_count", "vertices_le", "indices_le"};

Result<void, SubstrateError> load_instances(const std::string& path, ClashSubstrate& out,
                                            std::optional<std::string>& token,
                                            const std::function<void()>& between_batches, ReadLog& log) {
  auto t = open_table(path, kInstanceColumns, log);
  if (!t) return std::unexpected(std::move(t.error()));
  t->between_batches = &between_batches;
  token = t->bundle_token;
  out.instance_scale = t->unit_scale;
  const float s = static_cast<float>(t->unit_scale);
  return for_each_batch(*t, [&](const arrow::RecordBatch& b) -> Result<void, SubstrateError> {
    auto ifc_id = read_u64_column(b, "ifc_id");
    if (!ifc_id) return std::unexpected(std::move(ifc_id.error()));
    auto guid = read_string_column(b, "guid");
    if (!guid) return std::unexpected(std::move(guid.error()));
    auto cls = read_string_column(b, "class");
    if (!cls) return std::unexpected(std::move(cls.error()));
    std::shared_ptr<arrow::StringArray> model;
    if (b.GetColumnByName("source_model")) {
      auto m = read_string_column(b, "source_model");
      if (!m) return std::unexpected(std::move(m.error()));
      model = *m;
    }
    auto rep = read_u64_column(b, "rep_id");
    if (!rep) return std::unexpected(std::move(rep.error()));
    auto transform = read_f32_list_column(b, "transform", 16);
    if (!transform) return std::unexpected(std::move(transform.error()));
    auto lo = read_f32_list_column(b, "bbox_min_xyz", 3);
    if (!lo) return std::unexpected(std::move(lo.error()));
    auto hi = read_f32_list_column(b, "bbox_max_xyz", 3);
    if (!hi) return std::unexpected(std::move(hi.error()));

    const int64_t rows = b.num_rows();
    out.instances.reserve(out.instances.size() + static_cast<std::size_t>(rows));
    for (int64_t i = 0; i < rows; ++i) {
      if (i % 256 == 0) stop_point();
      ClashInstance& in = out.instances.emplace_back();
      in.ifc_id = (*ifc_id)->Value(i);
      in.guid = std::string((*guid)->GetView(i));
      in.class_name = std::string((*cls)->GetView(i));
      if (model) in.source_model = std::string(model->GetView(i));
      if (!(*rep)->IsNull(i)) in.rep_id = (*rep)->Value(i);
      const float* m = transform->row(i);
      for (int k = 0; k < 16; ++k) in.transform[k] = (k >= 12 && k <= 14) ? m[k] * s : m[k];
      const float* a = lo->row(i);
      const float* z = hi->row(i);
      for (int k = 0; k < 3; ++k) {
        in.bbox_min[k] = a[k] * s;
        in.bbox_max[k] = z[k] * s;
        for (float v : {a[k], z[k], m[12 + k]}) take_extent(in.stored_extent, v);
      }
    }
    return {};
  });
}

// `instances` is the instances file that was loaded, `token` its bundle token.
Result<void, SubstrateError> load_representations(const std::string& path, ClashSubstrate& out,
                                                  const std::string& instances,
                                                  const std::optional<std::string>& token,
                                                  const std::function<void()>& between_batches,
                                                  ReadLog& log) {
  auto t = open_table(path, kRepresentationColumns, log);
  if (!t) return std::unexpected(std::move(t.error()));
  t->between_batches = &between_batches;
  if (t->bundle_token != token) {
    // Meshes of one bundle call with the products of another: the rep ids of one mean nothing in
    // the other.
    auto shown = [](const std::optional<std::string>& k) { return k ? *k : std::string("none"); };
    return error(SubstrateError::Kind::MixedBundle,
                 fmt::format("{} and {} come from two different bundle calls (bundle tokens {} and {}), as a "
                             "bundle publishing into this folder leaves them between its renames: read them "
                             "again once it is done; a bundle killed there leaves them too: then bundle the "
                             "model again",
                             instances, path, shown(token), shown(t->bundle_token)));
  }
  out.representation_scale = t->unit_scale;
  const float r = static_cast<float>(t->unit_scale);
  return for_each_batch(*t, [&](const arrow::RecordBatch& b) -> Result<void, SubstrateError> {
    auto rep = read_u64_column(b, "rep_id");
    if (!rep) return std::unexpected(std::move(rep.error()));
    auto kind = read_string_column(b, "source_kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto nv = read_u32_column(b, "vertex_count");
    if (!nv) return std::unexpected(std::move(nv.error()));
    auto nt = read_u32_column(b, "triangle_count");
    if (!nt) return std::unexpected(std::move(nt.error()));
    auto verts = read_binary_column(b, "vertices_le");
    if (!verts) return std::unexpected(std::move(verts.error()));
    auto idx = read_binary_column(b, "indices_le");
    if (!idx) return std::unexpected(std::move(idx.error()));

    for (int64_t i = 0; i < b.num_rows(); ++i) {
      if (i % 64 == 0) stop_point();
      const std::string_view vb = (*verts)->GetView(i);
      const std::string_view ib = (*idx)->GetView(i);
      // 64-bit products: a count of 2^32 - 1 cannot wrap.
      if (static_cast<std::uint64_t>(vb.size()) != 12ull * (*nv)->Value(i)) {
        return error(SubstrateError::Kind::MalformedBinary, "vertices_le");
      }
      if (static_cast<std::uint64_t>(ib.size()) != 12ull * (*nt)->Value(i)) {
        return error(SubstrateError::Kind::MalformedBinary, "indices_le");
      }
      ClashRepresentation rep_row;
      rep_row.source_kind = std::string((*kind)->GetView(i));
      const auto* vp = reinterpret_cast<const std::uint8_t*>(vb.data());
      rep_row.vertices.resize(vb.size() / 4);
      for (std::size_t k = 0; k < rep_row.vertices.size(); ++k) {
        const float v = load_f32_le(vp + 4 * k);
        take_extent(rep_row.stored_extent, v);
        rep_row.vertices[k] = v * r;
      }
      const auto* ip = reinterpret_cast<const std::uint8_t*>(ib.data());
      rep_row.indices.resize(ib.size() / 4);
      for (std::size_t k = 0; k < rep_row.indices.size(); ++k) rep_row.indices[k] = load_u32_le(ip + 4 * k);
      out.representations.insert_or_assign((*rep)->Value(i), std::move(rep_row));
    }
    return {};
  });
}

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

}  // namespace

double read_unit_scale(const std::vector<std::pair<std::string, std::string>>& metadata) {
  for (const auto& [key, value] : metadata) {
    if (key != "brenlow.unit_scale") continue;
    std::string_view v = value;
    std::string_view word = v;
    bool neg = false;
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
      neg = word[0] == '-';
      word.remove_prefix(1);
    }
    if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
      return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
    double d = 0.0;
    return parse_double(v, d) ? d : 1.0;
  }
  return 1.0;
}

void prepare_substrate_reads() {
  (void)arrow::io::default_io_context();
  (void)arrow::default_cpu_memory_manager();
}

Result<ClashSubstrate, SubstrateError> load_substrate(std::string_view bundle_dir,
                                                      const std::function<void()>& between_batches) {
  ClashSubstrate out;
  ReadLog log;
  // A load of `path` that failed after the system refused one of its reads fails with that
  // error, naming the file.
  auto read_failure = [&log](SubstrateError e, const std::string& path) {
    if (log.os_code != 0) e = SubstrateError{SubstrateError::Kind::Io, IoError::os(log.os_code).render(), path, log.os_code};
    return std::unexpected(std::move(e));
  };
  const std::string instances = join(bundle_dir, "instances.parquet");
  std::optional<std::string> token;
  auto r = guarded([&] { return load_instances(instances, out, token, between_batches, log); });
  if (!r) return read_failure(std::move(r.error()), instances);
  if (between_batches) between_batches();
  log.os_code = 0;
  const std::string representations = join(bundle_dir, "representations.parquet");
  r = guarded([&] {
    return load_representations(representations, out, instances, token, between_batches, log);
  });
  if (!r) return read_failure(std::move(r.error()), representations);
  return out;
}

}  // namespace brenlow::clash
