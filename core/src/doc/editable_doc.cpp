#include "doc/editable_doc.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "util/pool_loop.h"
#include "util/stop.h"

namespace brenlow::doc {

std::size_t IdIndex::build(const std::vector<StepId>& ids, StepId max_id, std::vector<bool>& keep) {
  // Dense when the table costs at most a few entries per record.
  dense_mode_ = max_id < 4 * static_cast<StepId>(ids.size()) + 4096;
  if (dense_mode_ && ids.size() >= (std::size_t{1} << 16)) {
    // Large models, side by side: each slot takes the lowest position naming its id; when no id
    // repeats, every slot holds the position that the walk below would give it.
    dense_.assign(static_cast<std::size_t>(max_id) + 1, kNone);
    parallel_range_for(ids.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        std::atomic_ref<std::uint32_t> slot(dense_[ids[i]]);
        std::uint32_t v = slot.load(std::memory_order_relaxed);
        while (i < v && !slot.compare_exchange_weak(v, static_cast<std::uint32_t>(i), std::memory_order_relaxed)) {
        }
      }
    });
    std::atomic<bool> repeated{false};
    parallel_range_for(ids.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        if (dense_[ids[i]] != i) {
          repeated.store(true, std::memory_order_relaxed);
          return;
        }
      }
    });
    if (!repeated.load()) {
      keep.assign(ids.size(), true);
      return ids.size();
    }
  }
  keep.assign(ids.size(), false);
  if (dense_mode_) {
    dense_.assign(static_cast<std::size_t>(max_id) + 1, kNone);
  } else {
    sparse_.reserve(ids.size());
  }
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (dense_mode_) {
      std::uint32_t& slot = dense_[ids[i]];
      if (slot != kNone) continue;
      slot = next;
    } else if (!sparse_.try_emplace(ids[i], next).second) {
      continue;
    }
    keep[i] = true;
    ++next;
  }
  return next;
}

namespace {

// The records of one stretch of the DATA section.
struct Stretch {
  std::size_t start = 0;
  std::vector<StepId> ids;
  std::vector<std::uint64_t> offsets;
  StepId max_id = 0;
  bool reached = false;    // stopped at a record starting at or after `stop`
  std::size_t cursor = 0;  // where the walk stopped
};

// Walks the records from `s.start`, stopping at the first record that starts at or after `stop`.
// The section scanner finds each record's ';' and stops at an exact ENDSEC outside strings and
// comments, so the walk never passes the ENDSEC that closes the DATA section. Where it stops,
// nothing before lies outside a record, a string or a comment, and the first ENDSEC from there on
// is the section's end.
void walk_stretch(std::string_view src, Stretch& s, std::size_t stop, std::size_t cap) {
  std::size_t cursor = s.start;
  RawRecord rec;
  while (cursor < src.size()) {
    const std::size_t p = skip_blanks_and_comments(src, cursor, src.size());
    if (p >= src.size() || src[p] != '#') {
      cursor = p;
      break;
    }
    if (p >= stop) {
      s.reached = true;
      cursor = p;
      break;
    }
    std::size_t e = 0;
    const ScanRecord r = scan_data_record(src, p, rec, e);
    if (r == ScanRecord::Unterminated) {
      cursor = p;
      break;
    }
    cursor = e + 1;
    if (r == ScanRecord::Unparsed) continue;
    if (s.ids.size() >= cap) break;
    s.ids.push_back(rec.id);
    s.offsets.push_back(p);
    s.max_id = std::max(s.max_id, rec.id);
  }
  s.cursor = cursor;
}

// A likely record start in [from, to): a '#' that begins a line whose previous line ends in ';'.
// Only a guess (it may lie in a string or comment); the walks check it.
std::optional<std::size_t> record_start_guess(std::string_view src, std::size_t from, std::size_t to) {
  const char* s = src.data();
  for (std::size_t p = from; p < to;) {
    const void* hit = std::memchr(s + p, '\n', to - p);
    if (!hit) return std::nullopt;
    p = static_cast<std::size_t>(static_cast<const char*>(hit) - s) + 1;
    if (p >= to || s[p] != '#') continue;
    std::size_t q = p - 1;
    const std::size_t floor = q > 64 ? q - 64 : 0;
    while (q > floor && is_blank(static_cast<unsigned char>(s[q]))) --q;
    if (s[q] == ';') return p;
  }
  return std::nullopt;
}

constexpr std::size_t kStretchBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxStretches = 512;

// The section's records in stretches walked side by side. Each walk but the first starts at a
// guessed record start; the stretches join when every walk stopped exactly where the next one
// started, and the first walk that ended on its own ends the section. Each walk then did what the
// one walk from the section's start does over the same bytes. Absent when a guess was wrong.
std::optional<Stretch> walk_in_stretches(std::string_view src, std::size_t start) {
  const std::size_t section = src.size() - start;
  const std::size_t cuts = std::min(kMaxStretches, section / kStretchBytes);
  std::vector<Stretch> parts(1);
  parts[0].start = start;
  for (std::size_t k = 1; k < cuts; ++k) {
    const std::size_t from = start + section / cuts * k;
    const std::size_t to = start + section / cuts * (k + 1);
    if (from <= parts.back().start) continue;
    if (auto guess = record_start_guess(src, from, to)) parts.emplace_back().start = *guess;
  }
  if (parts.size() < 2) return std::nullopt;
  parallel_index_for(parts.size(), [&](std::size_t k) {
    Stretch& part = parts[k];
    const std::size_t stop = k + 1 < parts.size() ? parts[k + 1].start : src.size();
    part.ids.reserve((stop - part.start) / 64 + 64);
    part.offsets.reserve((stop - part.start) / 64 + 64);
    walk_stretch(src, part, k + 1 < parts.size() ? stop : std::numeric_limits<std::size_t>::max(),
                 IdIndex::kNone);
  });
  std::size_t used = parts.size();
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (!parts[k].reached) {
      used = k + 1;
      break;
    }
    if (parts[k].cursor != parts[k + 1].start) return std::nullopt;
  }
  Stretch all;
  all.start = start;
  all.cursor = parts[used - 1].cursor;
  std::size_t total = 0;
  for (std::size_t k = 0; k < used; ++k) {
    total += parts[k].ids.size();
    all.max_id = std::max(all.max_id, parts[k].max_id);
  }
  if (total >= IdIndex::kNone) return std::nullopt;  // the one walk stops at the cap
  // Joined in order, each stretch released once copied, so that the copy never holds much more
  // than the one list.
  all.ids.reserve(total);
  all.offsets.reserve(total);
  for (std::size_t k = 0; k < used; ++k) {
    all.ids.insert(all.ids.end(), parts[k].ids.begin(), parts[k].ids.end());
    all.offsets.insert(all.offsets.end(), parts[k].offsets.begin(), parts[k].offsets.end());
    parts[k] = Stretch{};
  }
  return all;
}

}  // namespace

EditableDoc index_document(SourceBytes source) {
  EditableDoc doc;
  doc.source = std::move(source);
  const std::string_view src = doc.bytes();
  const std::optional<std::size_t> marker = find_data_marker(src);
  const std::size_t start = marker.value_or(0);
  doc.data_start = start;

  std::optional<Stretch> walked;
  if (src.size() - start >= 2 * kStretchBytes) walked = walk_in_stretches(src, start);
  if (!walked) {
    walked.emplace();
    walked->start = start;
    // Sized for a typical record length; this only avoids regrowth.
    const std::size_t guess = std::max<std::size_t>(64, src.size() > start ? (src.size() - start) / 110 : 0);
    walked->ids.reserve(guess);
    walked->offsets.reserve(guess);
    walk_stretch(src, *walked, std::numeric_limits<std::size_t>::max(), IdIndex::kNone);
  }
  std::vector<StepId> ids = std::move(walked->ids);
  std::vector<std::uint64_t> offsets = std::move(walked->offsets);
  const StepId max_id = walked->max_id;
  const std::size_t cursor = std::min(walked->cursor, src.size());
  doc.data_end = find_endsec(src, cursor);
  // An ENDSEC in any letter case where a record would start closes the section for the readers
  // too; the document then runs its last record text to the end.
  doc.missing_endsec = !src.empty() && doc.data_end == src.size() &&
                       !(src.size() - cursor >= 6 && ascii_iequals(src.substr(cursor, 6), "ENDSEC"));
  if (marker) {
    doc.second_section = next_data_section(src, cursor);
    if (!doc.second_section) doc.second_section = next_data_section(src, doc.data_end);
  } else {
    // Without a marker the section found is the HEADER: a DATA keyword after its ENDSEC is the
    // marker that could not be read, not a second section.
    doc.malformed_marker = find_malformed_data_marker(src);
  }

  // A repeated id is indexed once, at its first record; the later one stays in the text of the
  // record before it.
  std::vector<bool> keep;
  if (doc.positions.build(ids, max_id, keep) < ids.size()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!keep[i]) continue;
      ids[kept] = ids[i];
      offsets[kept] = offsets[i];
      ++kept;
    }
    ids.resize(kept);
    offsets.resize(kept);
  }
  doc.ids = std::move(ids);
  doc.offsets = std::move(offsets);
  doc.max_id = max_id;
  return doc;
}

RawRecord EditableDoc::record_at(std::size_t i) const {
  // Indexed records parsed when the document was opened, so this cannot fail.
  RawRecord rec;
  std::size_t end = 0;
  scan_data_record(bytes().substr(0, data_end), offsets[i], rec, end);
  return rec;
}

EditableDoc::Head EditableDoc::head_at(std::size_t i) const {
  // The head parsed when the document was opened, so the '(' is found.
  const std::string_view t = text_at(i);
  RawRecord rec;
  const std::size_t open = parse_record_head(t, rec);
  return Head{rec.type_name, t.substr(std::min(open + 1, t.size()))};
}

Result<EditableDoc, IoError> open_editable(std::string_view path) {
  auto src = read_source(path);
  if (!src) return std::unexpected(std::move(src.error()));
  return index_document(std::move(*src));
}

std::optional<std::string_view> record_text(const EditableDoc& doc, StepId id) {
  auto i = doc.index_of(id);
  if (!i) return std::nullopt;
  return doc.text_at(*i);
}

std::string_view record_body(std::string_view text) {
  auto e = find_record_end(text, 0, text.size());
  return e ? text.substr(0, *e) : text;
}

std::optional<RawRecord> parse_record(std::string_view text) {
  return parse_record_header(record_body(text));
}

bool may_be_root(const EditableDoc::Head& head) {
  const std::string_view a = head.after_paren;
  const std::size_t k = skip_blanks_and_comments(a, 0, a.size());
  return k < a.size() && a[k] == '\'';
}

namespace {

// The first argument that keeps a record from the IfcRoot shape (GlobalId a string, OwnerHistory a
// reference or unset, Name and Description strings or unset), with its value; kFewArgs when it
// has fewer than four; none when it has the shape.
constexpr std::size_t kFewArgs = 4;
struct RootBreak {
  std::size_t at;
  StepValue value;
};

std::optional<RootBreak> root_shape_break(const ArgList& args) {
  if (args.size() < 4) return RootBreak{kFewArgs, {}};
  StepValue guid = parse_value(args[0]);
  if (!guid.is_text()) return RootBreak{0, std::move(guid)};
  StepValue owner = parse_value(args[1]);
  if (!owner.is_unset() && !owner.is_ref()) return RootBreak{1, std::move(owner)};
  for (std::size_t i : {std::size_t{2}, std::size_t{3}}) {
    StepValue v = parse_value(args[i]);
    if (!v.is_text() && !v.is_unset()) return RootBreak{i, std::move(v)};
  }
  return std::nullopt;
}

}  // namespace

bool looks_like_root(const ArgList& args) { return !root_shape_break(args); }

namespace {

const char* value_kind_text(const StepValue& v) {
  switch (v.kind()) {
    case StepValue::Kind::Null: return "$";
    case StepValue::Kind::Derived: return "*";
    case StepValue::Kind::Text: return "a string";
    case StepValue::Kind::Ref: return "a reference";
    case StepValue::Kind::Real: return "a number";
    case StepValue::Kind::Enum: return "an enumeration";
    case StepValue::Kind::List: return "a list";
    case StepValue::Kind::Raw: break;
  }
  return "a typed value or text that is no value";
}

}  // namespace

std::optional<std::string> root_shape_problem(const ArgList& args) {
  const std::optional<RootBreak> b = root_shape_break(args);
  if (!b) return std::nullopt;
  switch (b->at) {
    case kFewArgs:
      return fmt::format("it has {} argument(s), and an IfcRoot entity starts with four (GlobalId, OwnerHistory, "
                         "Name, Description)",
                         args.size());
    case 0: return std::string("its GlobalId is not a string");
    case 1: return fmt::format("its OwnerHistory is {}, where a reference or $ stands", value_kind_text(b->value));
    default:
      return fmt::format("its {} is {}, where a string or $ stands", b->at == 2 ? "Name" : "Description",
                         value_kind_text(b->value));
  }
}

std::string unreadable_root_message(const EditableDoc& doc, std::size_t index, std::string_view guid) {
  const RawRecord rec = doc.record_at(index);
  const std::optional<std::string> problem = root_shape_problem(split_args(rec.args));
  std::string keyword(rec.type_name);
  for (char& c : keyword) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
  return fmt::format("GlobalId {} is carried by record #{} ({}), which cannot be edited: {}", guid, doc.ids[index],
                     keyword, problem.value_or("it does not read as an IfcRoot entity"));
}

namespace {

// Whether a first argument, as split_args gives it, may decode to one of `wanted`: false only
// for a plain quoted text (no escape, inner quote or 8-bit byte, so its inside is its value) that
// is not wanted. Spares decoding the names that most records without the IfcRoot shape begin with.
bool may_be_wanted(std::string_view written, const HashSet<std::string>& wanted) {
  if (written.size() < 2 || written.front() != '\'' || written.back() != '\'') return true;
  const std::string_view inner = written.substr(1, written.size() - 2);
  for (char c : inner) {
    if (c == '\\' || c == '\'' || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return wanted.contains(absl::string_view(inner.data(), inner.size()));
}

}  // namespace

HashMap<std::string, std::size_t> unshaped_carriers(const EditableDoc& doc, const std::vector<std::string>& missing) {
  HashSet<std::string> wanted;
  wanted.insert(missing.begin(), missing.end());
  HashMap<std::string, std::size_t> out;
  ArgList scratch = new_arg_list(12);
  for (std::size_t i = 0; i < doc.size() && out.size() < wanted.size(); ++i) {
    stop_point_every(i);
    if (!may_be_root(doc.head_at(i))) continue;
    split_args_into(doc.record_at(i).args, scratch);
    if (!may_be_wanted(scratch[0], wanted) || looks_like_root(scratch)) continue;
    std::optional<std::string> g = decode_step_string(scratch[0]);
    if (g && wanted.contains(*g)) out.try_emplace(std::move(*g), i);
  }
  return out;
}

GuidLookup guid_map(const EditableDoc& doc, const std::vector<std::string>& seeds) {
  // Only the seeds are looked for; the first record in file order carrying each one wins.
  HashMap<std::string, StepId> wanted;
  wanted.reserve(seeds.size());
  for (const std::string& s : seeds) wanted.try_emplace(s, 0);
  std::size_t unresolved = wanted.size();
  HashSet<std::string> resolved;
  ArgList scratch = new_arg_list(12);
  for (std::size_t i = 0; i < doc.size() && unresolved > 0; ++i) {
    stop_point_every(i);
    if (!may_be_root(doc.head_at(i))) continue;
    split_args_into(doc.record_at(i).args, scratch);
    if (!looks_like_root(scratch)) continue;
    std::optional<std::string> g = decode_step_string(scratch[0]);
    if (!g) continue;
    auto it = wanted.find(*g);
    if (it == wanted.end() || resolved.contains(*g)) continue;
    it->second = doc.ids[i];
    resolved.insert(*g);
    --unresolved;
  }
  GuidLookup out;
  for (const std::string& s : seeds) {
    if (resolved.contains(s)) {
      out.found.push_back(wanted.at(s));
    } else {
      out.missing.push_back(s);
    }
  }
  if (out.missing.empty()) return out;
  const HashMap<std::string, std::size_t> carriers = unshaped_carriers(doc, out.missing);
  for (const std::string& s : out.missing) {
    if (auto c = carriers.find(s); c != carriers.end()) out.unreadable.push_back(unreadable_root_message(doc, c->second, s));
  }
  return out;
}

StepId highest_id_in_use(const EditableDoc& doc) { return highest_id_in(doc.bytes()); }

StepId highest_id_in(std::string_view text) {
  StepId best = 0;
  std::size_t seen = 0;
  for_each_ref(text, [&](StepId id, bool overflow) {
    stop_point_every(++seen);
    best = std::max(best, overflow ? std::numeric_limits<StepId>::max() : id);
  });
  return best;
}

}  // namespace brenlow::doc
