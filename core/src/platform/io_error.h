#pragma once
// The error of a file-system operation: an operating-system error number, or a text of ours.
#include <cstdint>
#include <string>

namespace brenlow {

// An input/output failure: an operating-system error number, or a text of this module.
struct IoError {
  enum class Kind : std::uint8_t { Os, InvalidInput, InvalidData };
  Kind kind = Kind::InvalidData;
  int os_code = 0;   // Kind::Os
  std::string text;  // InvalidInput, InvalidData

  static IoError os(int code);
  static IoError invalid_input(std::string text);
  static IoError invalid_data(std::string text);

  // "{description} (os error {n})" for an OS error; the text alone otherwise.
  std::string render() const;
  // The system's error number; 0 for a text of ours.
  int system_code() const { return kind == Kind::Os ? os_code : 0; }
};

// A failed operation on a named file as the caller reports it: the complete message, the file it
// concerns, and the system's error number when the system refused the operation (0 when the
// failure is a text of ours: a truncated file, a damaged archive, ...).
struct FileError {
  std::string message;
  std::string path;
  int os_code = 0;

  // `cause` gives the error number when it is the system's.
  static FileError of(std::string message, std::string path, const IoError& cause);
};

// What a file of this st_mode is, for messages that refuse it: "a FIFO", "a socket", "a character
// device", "a block device", "a directory", "a symbolic link", "a regular file".
const char* file_type_name(unsigned mode);

}  // namespace brenlow
