#pragma once
// What every Parquet file of ours shares: the writer settings, the schema metadata, the error
// value of a failed write, and the temporary siblings under which files are written and then
// published over their final names.
//
// Temporaries are created exclusively (O_EXCL | O_NOFOLLOW) under a name with a random suffix,
// "<final>.tmp.<pid>.<random hex>", so neither a planted link nor another thread writing the same
// file can be opened through that name; a temporary that is not published is removed.
//
// Several files that belong together (the two tables of a bundle, whose rep ids refer to each
// other, and its view.sql) are published by publish_together: either every final name gets its
// new file, or every final name keeps what it had before, also when other processes publish into
// the same folder at the same time. Only a process killed between two of its renames leaves
// new files beside old ones, each whole: the bundle's tables carry a token of their call, by
// which a reader tells such a pair from a bundle (as it does where the file system has no locks
// and another process publishes meanwhile).
//
// Arrow and Parquet headers are heavy: include this header only where Parquet files are written.
#include <arrow/io/file.h>
#include <arrow/type_fwd.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bundle/parquet_error.h"
#include "bundle/writer_memory.h"
#include "util/pool.h"
#include "util/result.h"

namespace brenlow::bundle {

inline constexpr std::string_view kBrenlowVersion = "0.6.3";
inline constexpr std::string_view kUnitScaleKey = "brenlow.unit_scale";
inline constexpr std::string_view kVersionKey = "brenlow.version";
// The token of the bundle call that wrote a table: both tables of one bundle carry the same one,
// so a reader can tell a pair that two calls left (one killed between its two renames) from a
// bundle. Tables written before tokens were have none.
inline constexpr std::string_view kBundleTokenKey = "brenlow.bundle_token";
// The writer settings of every Parquet file: ZSTD level 1 on every column, dictionary encoding,
// version-1 data pages, per-page statistics, 1 MiB data and dictionary pages, at most 20,000 rows
// a page, write batches of 1,024 values, row groups of up to 1,048,576 rows. The format's type
// annotations are those of version 2.6: under 1.0 this library widens UInt32 to an unannotated
// INT64, and readers would see int64 columns where the tables promise uint32.
// `pool` is the memory the writer's encoders allocate from.
std::shared_ptr<parquet::WriterProperties> parquet_writer_properties(
    arrow::MemoryPool* pool = arrow_memory());
// The Arrow side: the Arrow schema (its metadata included) is stored in the footer under
// "ARROW:schema".
std::shared_ptr<parquet::ArrowWriterProperties> parquet_arrow_writer_properties();

// "brenlow.unit_scale" as written: the shortest decimal that reads back as the same double,
// without exponent and without a fraction for whole numbers; "1" when there is no scale.
std::string unit_scale_text(std::optional<double> unit_scale);
// The schema metadata of every file: "brenlow.unit_scale" and "brenlow.version", and
// "brenlow.bundle_token" when a token is given.
std::shared_ptr<const arrow::KeyValueMetadata> brenlow_schema_metadata(std::optional<double> unit_scale,
                                                                       std::string_view token = {});
// A fresh token for one bundle call: 128 random bits as 32 lower-case hex digits.
std::string new_bundle_token();

// A file being written under a temporary sibling of its final name, locked while its stream is
// open (see platform/atomic_file.h). Destroying it before it is published closes and removes the
// temporary file.
class TempOutput {
 public:
  // Creates the temporary file. Failure: "create {temporary path}: {system error}", with the
  // error number and the final path. A final path holding a NUL byte is refused before any
  // system call.
  static Result<TempOutput, ParquetWriteError> create(std::string final_path);
  // A file written and finished already (by platform::AtomicFile, say) under the temporary name
  // `temp_path`, now to be published or removed as this object's.
  static TempOutput adopt(std::string final_path, std::string temp_path);
  TempOutput() = default;  // no file
  TempOutput(TempOutput&& other) noexcept;
  TempOutput& operator=(TempOutput&& other) noexcept;
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  ~TempOutput();

  const std::string& final_path() const { return final_; }
  const std::string& temp_path() const { return temp_; }
  // The stream over the temporary file (owning its descriptor; closing it closes the file).
  const std::shared_ptr<arrow::io::FileOutputStream>& stream() const { return stream_; }
  // Closes the stream (if open) and removes the temporary file.
  void discard();
  // Flushes the file to disk and closes the stream (the file stays a temporary until it is
  // published), and clears the stale temporaries of the final name
  // (platform::remove_stale_temporaries). Failure: the library's error.
  Result<void, ParquetWriteError> finish();

 private:
  friend Result<void, ParquetWriteError> publish_together(std::span<TempOutput* const> files,
                                                          const BeforeRenames& before_renames,
                                                          const LastLook& last_look);

  std::string final_;
  std::string temp_;
  std::shared_ptr<arrow::io::FileOutputStream> stream_;
  bool pending_ = false;  // the temporary file exists and is ours to remove
  bool finished_ = false;
  // The pool's generation at its making: a call carried into a forked child (see
  // pool_generation()) leaves the parent's temporary to the parent.
  std::uint64_t generation_ = pool_generation();
};

// An open Parquet writer, with the memory it allocates from (see writer_memory.h): running out of
// it throws std::bad_alloc from any call of the writer, after which the writer is only destroyed.
struct ParquetWriterDelete {
  std::shared_ptr<arrow::MemoryPool> memory;  // freed after the writer
  void operator()(parquet::arrow::FileWriter* w) const { delete w; }
};
using ParquetWriter = std::unique_ptr<parquet::arrow::FileWriter, ParquetWriterDelete>;

// Opens a Parquet writer with the shared settings over the file's stream.
Result<ParquetWriter, ParquetWriteError> open_parquet_writer(const TempOutput& file,
                                                             const std::shared_ptr<arrow::Schema>& schema);

// Renames every temporary (closed already) over its final name, in order. A final name that
// exists as anything but a regular file (symbolic links are not followed) refuses the publish
// before any name is replaced: "publish {final path}: {why}". When a rename fails, the names
// renamed before it get their earlier files back (or are removed when they had none), every
// temporary is removed, and the error is "publish {final path}: {system error}". To that end,
// when there are several files, each final name that existed keeps its old file under a
// temporary name, locked where it can be, until all renames are done: the rename exchanges the
// two names where the file system can (renameat2's RENAME_EXCHANGE), which needs neither a link
// nor the right to read the old file; elsewhere a hard link, or a copy where the file system
// refuses links (some network and FUSE ones), is made before the rename. When none of these can
// keep an old file, nothing is replaced, and the error says so: "publish {final path}: the old
// file cannot be kept to put it back should the publish fail: no exchange of names on this file
// system, no hard link ({system error}), no copy ({system error})". A final name is only ever
// changed by the rename that puts its new file there, so a process killed at any moment leaves
// each name with its old file or its new one, whole. A single file needs no second name: its
// rename replaces the old file whole or leaves it. Errors the system caused carry its error
// number and the final path of the file.
//
// When a rename fails and so does a step that gives an earlier name its old file back, the error
// goes on with what each name holds then: "{system error}; putting the old files back failed too,
// so the names now hold: {final path}: {state}; ..." for every file in order, each state one of
// "unchanged", "its old file again", "no file again", "the new file, its old one kept as {kept
// path} ({system error})" and "the new file, where there was none before ({system error})".
//
// Publishes of several files take turns with those of every other process and thread into the
// same folder (the folder of the first file, where all of them are): each holds an exclusive lock
// (flock) on the file ".brenlow-publishing" in the folder, which lives only while a publish holds
// it (never on the folder itself, which is the user's to lock), from before it keeps the first old
// file to after its last rename; the next one waits meanwhile, in slices, holding nothing, and a
// stop (util/stop.h) ends the wait: Stopped is thrown with every temporary removed and nothing
// replaced. A child forked meanwhile holds no lock. Where the file system has no locks (flock gives
// EOPNOTSUPP, ENOLCK, EINVAL, ENOSYS or EBADF) or the lock file cannot be made or opened (EACCES,
// EPERM, EROFS, ELOOP), or something other than a regular file is at its name (a FIFO, a socket,
// a device, a folder, a symbolic link: left as it is, unopened), the publish goes on without the
// lock, the threads of this process still taking turns; `before_renames` is then given why:
// "cannot lock {folder} to keep other processes from publishing into this folder at the same time:
// {lock file}: {system error}", or "...: {lock file} is {what}, not a regular file" with what
// file_type_name (platform/io_error.h) calls it. Where the lock fails otherwise, nothing is
// replaced: "publish {first final path}: " and that text (with the system's error), with the error
// number and the lock file as the path.
//
// `before_renames`, when given, is called once the lock is held (or known to be missing: then
// with the text above, else with null), right before the first old file is kept; false publishes
// nothing, every temporary removed, with a general error that the caller replaces by its own
// reason. It may throw Stopped, with the same effect. It is not called for a single file.
// `last_look`, when given, is called right before the first rename: what it throws (Stopped)
// withdraws the publish as above.
//
// A file not finished yet is finished first (its errors ignored): a caller that publishes with
// the interpreter lock held finishes its files before, without it.
Result<void, ParquetWriteError> publish_together(std::span<TempOutput* const> files,
                                                 const BeforeRenames& before_renames = {},
                                                 const LastLook& last_look = {});

}  // namespace brenlow::bundle
