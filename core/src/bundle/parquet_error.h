#pragma once
// The error of everything that writes a Parquet file, without the Arrow headers.
#include <cstdint>
#include <string>

namespace arrow {
class Status;
}

namespace brenlow::bundle {

// The error of everything that writes a Parquet file: a message of ours, or an error of the
// Arrow/Parquet library carried as the library renders it.
struct ParquetWriteError {
  enum class Kind : std::uint8_t { General, Facility };
  Kind kind = Kind::General;
  std::string message;

  static ParquetWriteError general(std::string message) { return {Kind::General, std::move(message)}; }
  static ParquetWriteError facility(const arrow::Status& status);
  // "Parquet error: {message}" for a message of ours; the library's text otherwise.
  std::string display() const;
};

// Throws std::bad_alloc when `status` reports exhausted memory, so that the call fails with
// MemoryError like any other allocation that memory could not be found for. Called wherever a
// status of the library becomes an error of ours.
void throw_if_out_of_memory(const arrow::Status& status);

}  // namespace brenlow::bundle
