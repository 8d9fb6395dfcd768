#pragma once
// Emission of edited documents and the output files.
//
// The output of every edit is: the document's prefix, the source records in file order (each
// left out, replaced by a whole new record text, or copied unchanged), the new records in
// ascending id order (each ending in ';' and a line feed), and the document's tail. Nothing is
// re-serialised, so an untouched record keeps its bytes, comments and line-break style.
//
// An edit's result is an Output: the pieces of that text in order, borrowed from the document
// and the edit's own tables. It is measured first and then written once, straight into its
// destination (a file, an archive, a buffer), so that no whole copy of a large model is made
// along the way.
#include <absl/functional/function_ref.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "doc/editable_doc.h"
#include "util/result.h"

namespace brenlow::doc {

using PieceSink = absl::FunctionRef<void(std::string_view)>;

class Output {
 public:
  virtual ~Output() = default;
  // Hands every piece of the output to `sink`, in order.
  virtual void for_each_piece(PieceSink sink) const = 0;

  std::uint64_t size() const;
  std::string to_string() const;
  // Writes exactly size() bytes at `out`.
  void write_into(char* out) const;
};

// An output whose pieces were gathered once, when the edit was decided.
class PiecesOutput : public Output {
 public:
  void for_each_piece(PieceSink sink) const override {
    for (std::string_view p : pieces_) sink(p);
  }

 protected:
  // Gathers the pieces that `emit(sink)` produces; runs of unchanged records come as one piece,
  // so the list stays short.
  template <class Emit>
  void gather(Emit&& emit) {
    pieces_.clear();
    emit([&](std::string_view p) {
      if (!p.empty()) pieces_.push_back(p);
    });
  }

 private:
  std::vector<std::string_view> pieces_;
};

// An output that is one text held in memory.
class TextOutput final : public Output {
 public:
  explicit TextOutput(std::string_view text) : text_(text) {}
  void for_each_piece(PieceSink sink) const override { sink(text_); }

 private:
  std::string_view text_;
};

// What happens to one source record.
struct RecordChoice {
  enum class Kind : std::uint8_t { Keep, Skip, Replace };
  Kind kind = Kind::Keep;
  std::string_view text;  // Replace: the whole new record text

  static RecordChoice keep() { return {}; }
  static RecordChoice skip() { return {Kind::Skip, {}}; }
  static RecordChoice replace(std::string_view t) { return {Kind::Replace, t}; }
};

// The prefix and the source records as `choose(id)` decides; returns the number of records
// written. Runs of records kept unchanged are handed on as one piece (their texts are
// contiguous in the source). The caller adds its new records and the tail.
template <class Choose>
std::uint64_t emit_source_records(const EditableDoc& doc, Choose&& choose, PieceSink sink) {
  const std::string_view src = doc.bytes();
  std::size_t run_begin = 0, run_end = 0;  // the pending run of unchanged source bytes
  auto flush = [&] {
    if (run_end > run_begin) sink(src.substr(run_begin, run_end - run_begin));
    run_begin = run_end;
  };
  const std::string_view prefix = doc.prefix();
  run_end = prefix.size();
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const RecordChoice c = choose(doc.ids[i]);
    const std::size_t end = i + 1 < doc.size() ? doc.offsets[i + 1] : doc.data_end;
    if (c.kind == RecordChoice::Kind::Keep) {
      run_end = end;
      ++n;
      continue;
    }
    flush();
    if (c.kind == RecordChoice::Kind::Replace) {
      sink(c.text);
      ++n;
    }
    run_begin = run_end = end;
  }
  flush();
  return n;
}

// The same, for a caller that knows which records may not be kept unchanged: `touched` holds
// their document indexes, ascending and without repeats, and every other record is kept without
// asking `choose`. The work follows the touched records, not the document's size.
template <class Choose>
std::uint64_t emit_source_records_touched(const EditableDoc& doc, const std::vector<std::size_t>& touched,
                                          Choose&& choose, PieceSink sink) {
  const std::string_view src = doc.bytes();
  std::size_t run_begin = 0, run_end = doc.prefix().size();  // the pending run of unchanged bytes
  auto flush = [&] {
    if (run_end > run_begin) sink(src.substr(run_begin, run_end - run_begin));
    run_begin = run_end;
  };
  std::uint64_t n = 0;
  std::size_t next = 0;  // the first record not yet handled
  for (std::size_t i : touched) {
    if (i > next) {
      run_end = doc.offsets[i];
      n += i - next;
    }
    next = i + 1;
    const RecordChoice c = choose(doc.ids[i]);
    const std::size_t end = i + 1 < doc.size() ? doc.offsets[i + 1] : doc.data_end;
    if (c.kind == RecordChoice::Kind::Keep) {
      run_end = end;
      ++n;
      continue;
    }
    flush();
    if (c.kind == RecordChoice::Kind::Replace) {
      sink(c.text);
      ++n;
    }
    run_begin = run_end = end;
  }
  if (doc.size() > next) {
    run_end = doc.data_end;
    n += doc.size() - next;
  }
  flush();
  return n;
}

// Why an output file could not be written.
struct OutputError {
  enum class Kind : std::uint8_t { Write, Compress };
  Kind kind = Kind::Write;
  std::string detail;  // the system's or the archive writer's message
};

// Whether an output path asks for an .ifczip archive (its text ends in ".ifczip", any case).
bool wants_ifczip(std::string_view out_path);

// The archive member name for an .ifczip output path: the path's file stem followed by ".ifc";
// "model.ifc" when the path has no file name or its stem is not valid UTF-8.
std::string ifczip_member_name(std::string_view out_path);

// The deterministic one-member archive of an output.
Result<std::string> build_ifczip(std::string_view out_path, const Output& output);

// Stores the output at out_path, archived when the path asks for .ifczip, through a temporary
// sibling that is renamed over the final name: a failed write leaves no partial file, and
// out_path may be the input file itself.
Result<void, OutputError> write_edited_output(std::string_view out_path, const Output& output);

}  // namespace brenlow::doc
