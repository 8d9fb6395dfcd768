/*
 * Builds the error values of file operations and turns them into text. Each factory sets the kind
 * together with the one field that kind uses, and render and system_code choose by kind which
 * field to read. FileError::of keeps only the number of its cause, so the message passed in has to
 * be complete already.
 */
#include "platform/io_error.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace brenlow {

IoError IoError::os(int code) {
  IoError e;
  e.kind = Kind::Os;
  e.os_code = code;
  return e;
}

IoError IoError::invalid_input(std::string text) {
  IoError e;
  e.kind = Kind::InvalidInput;
  e.text = std::move(text);
  return e;
}

IoError IoError::invalid_data(std::string text) {
  IoError e;
  e.kind = Kind::InvalidData;
  e.text = std::move(text);
  return e;
}

std::string IoError::render() const {
  if (kind == Kind::Os) {
    // The text may point into buf, so it is formatted while buf is still in scope.
    char buf[256];
    // GNU strerror_r returns the text (possibly a static string, not buf).
    const char* desc = strerror_r(os_code, buf, sizeof buf);
    return fmt::format("{} (os error {})", desc, os_code);
  }
  return text;
}

FileError FileError::of(std::string message, std::string path, const IoError& cause) {
  return FileError{std::move(message), std::move(path), cause.system_code()};
}

const char* file_type_name(unsigned mode) {
  // These macros test only the type bits of the mode, so permissions play no part: 0100644 gives
  // "a regular file".
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

}  // namespace brenlow
