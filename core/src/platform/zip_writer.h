#pragma once
// A writer of one-member ZIP archives held in memory, with fixed header fields so that the same
// input always gives the same bytes: DEFLATE (method 8) through zlib, modification time
// 1980-01-01 00:00:00, made on Unix, a regular file with permissions 0644, no comments, no
// encryption. ZIP64 size fields are used when the member's sizes may not fit 32 bits.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace brenlow::zip {

struct WriterOptions {
  int level = 6;             // DEFLATE compression level, 0..9
  bool force_zip64 = false;  // ZIP64 fields even for a small member (tests)
};

// Builds the archive of one member whose data arrives in pieces. The member's uncompressed size
// is declared up front (it decides the header layout) and must match what is added.
class SingleMemberWriter {
 public:
  static Result<SingleMemberWriter> start(std::string_view member_name, std::uint64_t size,
                                          const WriterOptions& options = {});
  SingleMemberWriter(SingleMemberWriter&&) noexcept;
  SingleMemberWriter& operator=(SingleMemberWriter&&) noexcept;
  ~SingleMemberWriter();

  Result<void> add(std::string_view data);
  // The archive bytes.
  Result<std::string> finish();

 private:
  struct State;
  explicit SingleMemberWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The archive of one member holding `data`.
Result<std::string> write_single_member(std::string_view member_name, std::string_view data,
                                        const WriterOptions& options = {});

}  // namespace brenlow::zip
