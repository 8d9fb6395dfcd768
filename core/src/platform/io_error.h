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
};

// What a file of this st_mode is, for messages that refuse it: "a FIFO", "a socket", "a character
// device", "a block device", "a directory", "a symbolic link", "a regular file".
const char* file_type_name(unsigned mode);

}  // namespace brenlow
