#pragma once
// The error of everything that writes a Parquet file, without the Arrow headers.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace arrow {
class Status;
}

namespace brenlow::bundle {

// The error of everything that writes a Parquet file: a message of ours, or an error of the
// Arrow/Parquet library carried as the library renders it. When the system refused an operation
// on one of the files (a read-only folder, a full disk, ...), `os_code` keeps its error number and
// `path` the final name of the file concerned, so that the caller can raise the error as that
// number's OSError naming that file; both stay empty for a failure that is not the system's.
struct ParquetWriteError {
  enum class Kind : std::uint8_t { General, Facility };
  Kind kind = Kind::General;
  std::string message;
  int os_code = 0;
  std::string path;

  static ParquetWriteError general(std::string message) { return {Kind::General, std::move(message), 0, {}}; }
  // A message of ours about the system's refusal `code` of an operation on the file `path`.
  static ParquetWriteError os(std::string message, int code, std::string path) {
    return {Kind::General, std::move(message), code, std::move(path)};
  }
  // The library's error; its error number, when the system's refusal caused it, is kept.
  static ParquetWriteError facility(const arrow::Status& status);
  // "Parquet error: {message}" for a message of ours; the library's text otherwise.
  std::string display() const;
  // The same failure named after the file `final_path` when it names none yet.
  ParquetWriteError about(std::string_view final_path) &&;
  // A message of ours, "{prefix}{display()}", that keeps the error number and file.
  ParquetWriteError wrapped(std::string_view prefix) const;
};

// Throws std::bad_alloc when `status` reports exhausted memory (the library's own, or its
// compressor's, which it reports as an I/O error), so that the call fails with MemoryError like
// any other allocation that memory could not be found for. Called wherever a status of the library
// becomes an error of ours.
void throw_if_out_of_memory(const arrow::Status& status);

// The same for an exception of the library, by its text: one that says the decoding of a file's
// footer or of a page header ran out of memory, or such a text cut short by memory running out as
// it was made.
void throw_if_text_out_of_memory(std::string_view library_text);

// What publish_together (parquet_files.h) asks its caller right before the renames of several
// files: `unlocked_why` says why the folder could not be locked (null when it is); false publishes
// nothing.
using BeforeRenames = std::function<bool(const std::string* unlocked_why)>;

// Called right before the first rename of a publish of several files; what it throws (a stop)
// withdraws the publish, which has replaced nothing yet.
using LastLook = std::function<void()>;

}  // namespace brenlow::bundle
