#include "bundle/parquet_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arrow/util/io_util.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/io_error.h"
#include "util/numfmt.h"

namespace brenlow::bundle {
namespace {

std::string os_text(int code) { return IoError::os(code).render(); }

// Test builds only: BRENLOW_INJECT_PUBLISH_FAULT=n makes the n-th rename of a publish (1-based)
// fail with EIO, so the tests can see what a publish that breaks half way leaves behind.
int rename_checked(const char* from, const char* to, [[maybe_unused]] int ordinal) {
#ifdef BRENLOW_FAULT_INJECTION
  if (const char* f = std::getenv("BRENLOW_INJECT_PUBLISH_FAULT"); f && std::atoi(f) == ordinal) {
    errno = EIO;
    return -1;
  }
#endif
  return ::rename(from, to);
}

// Test builds only: BRENLOW_INJECT_NO_LINKS=1 makes the file system refuse hard links (EPERM)
// and renames that must not replace (EINVAL), as some network and FUSE file systems do.
bool links_refused() {
#ifdef BRENLOW_FAULT_INJECTION
  if (const char* f = std::getenv("BRENLOW_INJECT_NO_LINKS"); f && std::atoi(f) == 1) return true;
#endif
  return false;
}

int link_checked(const char* from, const char* to) {
  if (links_refused()) {
    errno = EPERM;
    return -1;
  }
  return ::link(from, to);
}

int rename_noreplace_checked(const char* from, const char* to) {
  if (links_refused()) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// The file at a final name kept reachable under a temporary name while a publish may still need
// to put it back, and locked meanwhile (shared), so that no writer's sweep takes it for a stale
// temporary.
struct Kept {
  std::optional<std::string> backup;
  bool moved = false;
  int lock_fd = -1;
  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() {
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

// Keeps the file now at `final` reachable under a fresh temporary name: a hard link when the
// file system allows one, else the file itself moved (never replacing anything). Where the file
// system has neither links nor renames that refuse to replace, the file is moved over a
// placeholder created exclusively for it, which replaces only an empty file of ours. Empty when
// nothing is at `final`; `moved` tells whether the file was moved.
std::optional<std::string> keep_old_file(const std::string& final, bool& moved, int& lock_fd, int& error) {
  moved = false;
  error = 0;
  struct stat st;
  if (::lstat(final.c_str(), &st) != 0) {
    if (errno != ENOENT) error = errno;
    return std::nullopt;
  }
  // A directory is never moved aside: the rename over it fails, and it stays as it was.
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  // Locked before it gets its second name. Where it cannot be (a special file, or no locks), the
  // sweep still spares it while it is young.
  lock_fd = ::open(final.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (lock_fd >= 0) (void)::flock(lock_fd, LOCK_SH | LOCK_NB);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string backup = platform::temp_sibling_name(final);
    if (link_checked(final.c_str(), backup.c_str()) == 0) return backup;
    if (errno == EEXIST) continue;
    if (rename_noreplace_checked(final.c_str(), backup.c_str()) == 0) {
      moved = true;
      return backup;
    }
    if (errno == EEXIST) continue;
    platform::TempSibling placeholder = platform::create_temp_sibling(final);
    if (placeholder.fd < 0) {
      error = placeholder.error;
      return std::nullopt;
    }
    ::close(placeholder.fd);
    if (::rename(final.c_str(), placeholder.name.c_str()) == 0) {
      moved = true;
      return placeholder.name;
    }
    error = errno;
    ::unlink(placeholder.name.c_str());
    return std::nullopt;
  }
  error = EEXIST;
  return std::nullopt;
}

}  // namespace

void throw_if_out_of_memory(const arrow::Status& status) {
  if (status.IsOutOfMemory()) throw std::bad_alloc();
}

ParquetWriteError ParquetWriteError::facility(const arrow::Status& status) {
  throw_if_out_of_memory(status);
  return {Kind::Facility, status.ToString(), arrow::internal::ErrnoFromStatus(status), {}};
}

ParquetWriteError ParquetWriteError::about(std::string_view final_path) && {
  if (os_code != 0 && path.empty()) path = final_path;
  return std::move(*this);
}

ParquetWriteError ParquetWriteError::wrapped(std::string_view prefix) const {
  ParquetWriteError e = general(fmt::format("{}{}", prefix, display()));
  e.os_code = os_code;
  e.path = path;
  return e;
}

std::string ParquetWriteError::display() const {
  return kind == Kind::General ? "Parquet error: " + message : message;
}

std::shared_ptr<parquet::WriterProperties> parquet_writer_properties() {
  parquet::WriterProperties::Builder b;
  b.compression(arrow::Compression::ZSTD)
      ->compression_level(1)
      ->enable_dictionary()
      ->version(parquet::ParquetVersion::PARQUET_2_6)
      ->data_page_version(parquet::ParquetDataPageVersion::V1)
      ->enable_statistics()
      ->data_pagesize(1 << 20)
      ->dictionary_pagesize_limit(1 << 20)
      ->max_rows_per_page(20000)
      ->write_batch_size(1024)
      ->max_row_group_length(1 << 20);
  return b.build();
}

std::shared_ptr<parquet::ArrowWriterProperties> parquet_arrow_writer_properties() {
  return parquet::ArrowWriterProperties::Builder().store_schema()->build();
}

std::string unit_scale_text(std::optional<double> unit_scale) { return fmt_double(unit_scale.value_or(1.0)); }

std::shared_ptr<const arrow::KeyValueMetadata> brenlow_schema_metadata(std::optional<double> unit_scale) {
  return arrow::KeyValueMetadata::Make({std::string(kUnitScaleKey), std::string(kVersionKey)},
                                       {unit_scale_text(unit_scale), std::string(kBrenlowVersion)});
}

Result<TempOutput, ParquetWriteError> TempOutput::create(std::string final_path) {
  if (final_path.find('\0') != std::string::npos) {
    return std::unexpected(ParquetWriteError::general(
        fmt::format("create {}: file name contained an unexpected NUL byte", final_path)));
  }
  TempOutput out;
  out.final_ = std::move(final_path);
  platform::TempSibling tmp = platform::create_temp_sibling(out.final_);
  out.temp_ = std::move(tmp.name);
  const int fd = tmp.fd;
  if (fd < 0) {
    return std::unexpected(
        ParquetWriteError::os(fmt::format("create {}: {}", out.temp_, os_text(tmp.error)), tmp.error, out.final_));
  }
  out.pending_ = true;
  auto stream = arrow::io::FileOutputStream::Open(fd);  // owns fd from here, also on failure
  if (!stream.ok()) {
    auto err = ParquetWriteError::facility(stream.status()).about(out.final_);
    out.discard();
    return std::unexpected(std::move(err));
  }
  out.stream_ = std::move(*stream);
  return out;
}

TempOutput::TempOutput(TempOutput&& o) noexcept
    : final_(std::move(o.final_)), temp_(std::move(o.temp_)), stream_(std::move(o.stream_)),
      pending_(std::exchange(o.pending_, false)), finished_(o.finished_) {}

TempOutput& TempOutput::operator=(TempOutput&& o) noexcept {
  if (this != &o) {
    discard();
    final_ = std::move(o.final_);
    temp_ = std::move(o.temp_);
    stream_ = std::move(o.stream_);
    pending_ = std::exchange(o.pending_, false);
    finished_ = o.finished_;
  }
  return *this;
}

TempOutput::~TempOutput() { discard(); }

void TempOutput::discard() {
  if (stream_) {
    if (!stream_->closed()) (void)stream_->Close();
    stream_.reset();
  }
  if (pending_) {
    ::unlink(temp_.c_str());
    pending_ = false;
  }
}

Result<void, ParquetWriteError> TempOutput::finish() {
  if (stream_ && !stream_->closed()) {
    // The data reaches the disk before the name does, so a crash never publishes an empty file.
    (void)::fsync(stream_->file_descriptor());
    if (auto st = stream_->Close(); !st.ok()) return std::unexpected(ParquetWriteError::facility(st).about(final_));
  }
  finished_ = true;
  platform::remove_stale_temporaries(final_);
  return {};
}

Result<std::unique_ptr<parquet::arrow::FileWriter>, ParquetWriteError> open_parquet_writer(
    const TempOutput& file, const std::shared_ptr<arrow::Schema>& schema) {
  auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), file.stream(),
                                                 parquet_writer_properties(), parquet_arrow_writer_properties());
  if (!writer.ok()) return std::unexpected(ParquetWriteError::facility(writer.status()).about(file.final_path()));
  return std::move(*writer);
}

Result<void, ParquetWriteError> publish_together(std::span<TempOutput* const> files) {
  // Two calls of this process publishing into one directory at once (the interpreter lock is
  // released while they do) would interleave their renames and leave one call's first file beside
  // the other's second: publishes take turns.
  static std::mutex turns;
  const std::lock_guard<std::mutex> turn(turns);
  for (TempOutput* f : files) {
    if (!f->finished_) (void)f->finish();
  }
  std::vector<Kept> kept(files.size());
  // Puts back what was at every final name from `from` on, which no rename has touched yet.
  auto restore_untouched = [&](std::size_t from) {
    for (std::size_t j = from; j < files.size(); ++j) {
      if (!kept[j].backup) continue;
      if (kept[j].moved) {
        ::rename(kept[j].backup->c_str(), files[j]->final_.c_str());
      } else {
        ::unlink(kept[j].backup->c_str());
      }
    }
  };
  auto discard_all = [&] {
    for (TempOutput* f : files) f->discard();
  };

  // Every final name is checked before any is replaced: one that is not a regular file (a FIFO,
  // a symbolic link, a directory) is left as it is and the whole publish is refused.
  for (TempOutput* f : files) {
    if (auto refused = platform::refuse_special_output(f->final_)) {
      discard_all();
      return std::unexpected(ParquetWriteError::os(fmt::format("publish {}: {}", f->final_, refused->render()),
                                                   refused->system_code(), f->final_));
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    int error = 0;
    kept[i].backup = keep_old_file(files[i]->final_, kept[i].moved, kept[i].lock_fd, error);
    if (error != 0) {
      restore_untouched(0);
      discard_all();
      return std::unexpected(
          ParquetWriteError::os(fmt::format("publish {}: {}", files[i]->final_, os_text(error)), error, files[i]->final_));
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    TempOutput& f = *files[i];
    if (rename_checked(f.temp_.c_str(), f.final_.c_str(), static_cast<int>(i) + 1) == 0) {
      f.pending_ = false;
      continue;
    }
    const int error = errno;
    // Undo the renames already done, newest first: each final name gets its earlier file back,
    // or loses the new one when it had none.
    for (std::size_t j = i; j-- > 0;) {
      const std::string& final = files[j]->final_;
      if (kept[j].backup) {
        ::rename(kept[j].backup->c_str(), final.c_str());
      } else {
        ::unlink(final.c_str());
      }
    }
    restore_untouched(i);
    discard_all();
    return std::unexpected(ParquetWriteError::os(fmt::format("publish {}: {}", f.final_, os_text(error)), error, f.final_));
  }
  for (const Kept& k : kept) {
    if (k.backup) ::unlink(k.backup->c_str());
  }
  return {};
}

}  // namespace brenlow::bundle
