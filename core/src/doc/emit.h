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
#include "platform/atomic_file.h"
#include "util/result.h"
#include "util/stop.h"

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

// What becomes of the text carried after a source record (EditableDoc::carried_at): Keep, in
// place whatever becomes of the record (an edit of some records keeps every other one); Drop,
// everywhere (a subset writes only the records it selects).
enum class Carried : std::uint8_t { Keep, Drop };

namespace emit_detail {

// The source's prefix and records as they are written: unchanged bytes gather in one pending
// run (kept records' texts are contiguous in the source) that is handed on whole when a skipped
// or replaced record breaks it; counts the records written.
class RecordWriter {
 public:
  RecordWriter(const EditableDoc& doc, PieceSink sink, Carried carried)
      : doc_(doc), src_(doc.bytes()), sink_(sink), carried_(carried), run_end_(doc.prefix().size()) {}

  // Records [from, to) kept unchanged, with their carried text.
  void keep(std::size_t from, std::size_t to) {
    if (to <= from) return;
    if (carried_ == Carried::Drop) {
      for (std::size_t i = from; i < to; ++i) take(i, RecordChoice::keep());
      return;
    }
    run_end_ = to < doc_.size() ? doc_.offsets[to] : doc_.data_end;
    n_ += to - from;
  }
  // Record i as `c` says; the text carried after it stays or goes as `carried` says.
  void take(std::size_t i, const RecordChoice& c) {
    const std::size_t end = doc_.full_end(i);
    const std::size_t own = doc_.own_end(i);
    if (c.kind == RecordChoice::Kind::Keep) {
      ++n_;
      if (own == end || carried_ == Carried::Keep) {
        run_end_ = end;
        return;
      }
      run_end_ = own;
      flush();
      run_begin_ = run_end_ = end;
      return;
    }
    flush();
    if (c.kind == RecordChoice::Kind::Replace) {
      sink_(c.text);
      ++n_;
    }
    run_begin_ = carried_ == Carried::Keep ? own : end;
    run_end_ = end;
  }
  std::uint64_t finish() {
    flush();
    return n_;
  }

 private:
  void flush() {
    if (run_end_ > run_begin_) sink_(src_.substr(run_begin_, run_end_ - run_begin_));
    run_begin_ = run_end_;
  }

  const EditableDoc& doc_;
  std::string_view src_;
  PieceSink sink_;
  Carried carried_;
  std::size_t run_begin_ = 0, run_end_ = 0;
  std::uint64_t n_ = 0;
};

}  // namespace emit_detail

// The prefix and the source records as `choose(id)` decides; returns the number of records
// written. Runs of records kept unchanged are handed on as one piece (their texts are
// contiguous in the source). The caller adds its new records and the tail.
template <class Choose>
std::uint64_t emit_source_records(const EditableDoc& doc, Choose&& choose, PieceSink sink,
                                  Carried carried = Carried::Keep) {
  emit_detail::RecordWriter out(doc, sink, carried);
  for (std::size_t i = 0; i < doc.size(); ++i) {
    stop_point_every(i);
    out.take(i, choose(doc.ids[i]));
  }
  return out.finish();
}

// The same, for a caller that knows which records may not be kept unchanged: `touched` holds
// their document indexes, ascending and without repeats, and every other record is kept without
// asking `choose`. The work follows the touched records, not the document's size.
template <class Choose>
std::uint64_t emit_source_records_touched(const EditableDoc& doc, const std::vector<std::size_t>& touched,
                                          Choose&& choose, PieceSink sink) {
  emit_detail::RecordWriter out(doc, sink, Carried::Keep);
  std::size_t next = 0;  // the first record not yet handled
  for (std::size_t i : touched) {
    out.keep(next, i);
    next = i + 1;
    out.take(i, choose(doc.ids[i]));
  }
  out.keep(next, doc.size());
  return out.finish();
}

// The document's tail as every edit writes it, after its records: tail() and end_break().
inline void emit_tail(const EditableDoc& doc, PieceSink sink) {
  sink(doc.tail());
  sink(doc.end_break());
}

// Why an output file could not be written.
struct OutputError {
  enum class Kind : std::uint8_t { Write, Compress };
  Kind kind = Kind::Write;
  std::string detail;  // the system's or the archive writer's message
  int os_code = 0;     // Write: the system's error number, 0 when the failure is not the system's
};

// Whether an output path asks for an .ifczip archive (its text ends in ".ifczip", any case).
bool wants_ifczip(std::string_view out_path);

// The archive member name for an .ifczip output path: the path's file stem followed by ".ifc";
// "model.ifc" when the path has no file name or its stem is not valid UTF-8.
std::string ifczip_member_name(std::string_view out_path);

// The deterministic one-member archive of an output.
Result<std::string> build_ifczip(std::string_view out_path, const Output& output);

// Writes the output for out_path, archived when the path asks for .ifczip, to a temporary sibling,
// finished (platform::AtomicFile) and waiting to be renamed over the final name: a failed write
// leaves no partial file, and out_path may be the input file itself.
Result<platform::AtomicFile, OutputError> write_edited_output(std::string_view out_path, const Output& output);
// Renames a written output over its final name.
Result<void, OutputError> publish_edited_output(platform::AtomicFile& file);

}  // namespace brenlow::doc
