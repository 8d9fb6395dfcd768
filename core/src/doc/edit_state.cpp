/*
 * Lays edits over a source document: replaced, added and deleted records live in side tables, and
 * emission merges them with the source text. The constructor scans the source records once for
 * reference counts, placement parents, property relationships and GlobalIds. Later texts go in
 * through put_record_text, which moves the counts along with the text, and lookups try the side
 * tables before the source. Garbage collection deletes a candidate once its count is zero, so a
 * count that is too low would lose a record still in use.
 */
#include "doc/edit_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "doc/guid_mint.h"
#include "schema_names.h"
#include "util/pool_loop.h"

namespace brenlow::doc {

namespace {

// Counts stop at this value instead of wrapping to 0, which collect_garbage would take for an
// unreferenced record.
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// The first reference in a record's text is the id it defines, which is not a use of it:
// "#5=T(#7,#8);" gives 7 and 8.
std::vector<StepId> refs_without_own_id(std::string_view text) {
  std::vector<StepId> r = collect_refs(text);
  if (!r.empty()) r.erase(r.begin());
  return r;
}

// A strict check: overlong forms, surrogates and code points above U+10FFFF fail, and so does a
// sequence cut off by the end. An empty string passes.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = p[i];
    // Length 0 marks a byte that cannot start a character: a stray continuation byte, C0 or C1
    // (which start only overlong forms), and F5 upwards.
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                   : (c >= 0xF0 && c <= 0xF4)   ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    // E0 followed by less than A0 would encode a value under U+0800, which fits in two bytes; ED
    // followed by A0 or more would be a surrogate.
    if (len == 3 && ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] >= 0xA0))) return false;
    // F0 followed by less than 90 would encode a value under U+10000, and F4 followed by 90 or
    // more one above U+10FFFF.
    if (len == 4 && ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] >= 0x90))) return false;
    i += len;
  }
  return true;
}

}  // namespace

// ---- IdCounts -------------------------------------------------------------------------------

std::uint32_t IdCounts::get(StepId id) const {
  // The constructor sizes the dense table by the largest id or by the number of records, whichever
  // gives less. With 1000 records, ids up to 9024 at most are dense, and a larger id is kept in
  // the map, so one huge id does not cost a huge table.
  if (id < dense_.size()) return dense_[id];
  auto it = sparse_.find(id);
  return it == sparse_.end() ? 0 : it->second;
}

void IdCounts::add(StepId id) {
  std::uint32_t& c = id < dense_.size() ? dense_[id] : sparse_[id];
  if (c < kMaxCount) ++c;
}

// For the constructor's parallel blocks: the atomic access keeps two blocks that name the same id
// from losing a count. An id beyond the table gives false, since the map cannot grow from several
// threads; the caller sets it aside and adds it after the loop.
bool IdCounts::add_dense_concurrently(StepId id) {
  if (id >= dense_.size()) return false;
  std::atomic_ref<std::uint32_t> c(dense_[id]);
  std::uint32_t v = c.load(std::memory_order_relaxed);
  // A failed exchange reloads v, so the cap is tested again before each try. Relaxed order is
  // enough because no other data is passed through the counter.
  while (v < kMaxCount && !c.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) {
  }
  return true;
}

// A count of 0 stays 0 instead of wrapping to the maximum, and an id that was never counted gets
// no entry.
void IdCounts::remove(StepId id) {
  if (id < dense_.size()) {
    if (dense_[id] > 0) --dense_[id];
    return;
  }
  auto it = sparse_.find(id);
  if (it != sparse_.end() && it->second > 0) --it->second;
}

// ---- helpers ---------------------------------------------------------------------------------

std::optional<StepId> local_placement_parent(std::string_view text) {
  std::optional<RawRecord> rec = parse_record(text);
  if (!rec || !ascii_iequals(rec->type_name, "IFCLOCALPLACEMENT")) return std::nullopt;
  ArgList args = split_args(rec->args);
  // Argument 0 is PlacementRelTo; when it holds no reference, the placement has no parent.
  return parse_value(args[0]).as_ref();
}

std::string rewrite_reference(std::string_view text, StepId old_id, StepId new_id) {
  const std::string old_ref = fmt::format("#{}", old_id);
  const std::string new_ref = fmt::format("#{}", new_id);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, old_ref.size(), old_ref) == 0) {
      const std::size_t after = i + old_ref.size();
      // The digit test leaves longer ids whole: with old_id 12, "#12," is rewritten, while "#123"
      // is copied as it is.
      if (after == text.size() || text[after] < '0' || text[after] > '9') {
        out += new_ref;
        i = after;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// ---- construction ----------------------------------------------------------------------------

EditState::EditState(const EditableDoc& doc, std::optional<std::uint64_t> seed,
                     const std::vector<std::string>* guids)
    : doc_(doc),
      ref_counts_(static_cast<std::size_t>(
          std::min<StepId>(doc.max_id, 8 * static_cast<StepId>(doc.size()) + 1024) + 1)) {
  // With a list, only the GlobalIds in it are indexed; without one, all are, and guid_in_use can
  // then answer from the same index.
  HashSet<std::string>& wanted = wanted_guids_;
  if (guids) {
    wanted.insert(guids->begin(), guids->end());
  } else {
    all_guids_indexed_ = true;
    guid_ids_.reserve(doc.size() / 8 + 16);
  }
  // One pass over the records, in blocks on the worker pool; each block's findings are merged
  // in file order afterwards, so the result is that of a sequential pass.
  struct Block {
    // An id too large for StepId counts as the largest one, which later makes take_id fail rather
    // than hand out a number already written.
    StepId highest = 0;
    std::vector<StepId> sparse_refs;               // references outside the dense count table
    std::vector<StepId> placement_parents;         // PlacementRelTo of local placements
    std::vector<StepId> property_rels;
    std::vector<std::pair<std::string, StepId>> guids;
  };
  // The division below rounds up: 16385 records make two blocks, the second holding a single
  // record.
  constexpr std::size_t kBlockRecords = 16384;
  std::vector<Block> blocks((doc.size() + kBlockRecords - 1) / kBlockRecords);
  // An empty list turns the GlobalId work off; the references, placements and property
  // relationships are still gathered.
  const bool want_guids = all_guids_indexed_ || !wanted.empty();
  parallel_index_for(blocks.size(), [&](std::size_t b) {
    Block& out = blocks[b];
    ArgList args = new_arg_list(12);
    const std::size_t end = std::min(doc.size(), (b + 1) * kBlockRecords);
    for (std::size_t i = b * kBlockRecords; i < end; ++i) {
      // Every reference after the record's own id counts; the texts also give the largest id in
      // use (with the prefix and the tail, below), above which new records are numbered.
      bool own = true;
      for_each_ref(doc.text_at(i), [&](StepId r, bool overflow) {
        out.highest = std::max(out.highest, overflow ? std::numeric_limits<StepId>::max() : r);
        if (own) {
          own = false;
          return;
        }
        if (!ref_counts_.add_dense_concurrently(r)) out.sparse_refs.push_back(r);
      });
      // Text carried after a record (a complex instance, a later copy of a repeated id) stays in
      // the output whatever becomes of the record: every id it names is kept for good.
      if (!doc.carried_index.empty()) {
        // Unlike in the record's own text, the first id is not skipped here, so the id that a
        // carried copy begins with is counted too.
        for_each_ref(doc.carried_at(i), [&](StepId r, bool overflow) {
          out.highest = std::max(out.highest, overflow ? std::numeric_limits<StepId>::max() : r);
          if (!ref_counts_.add_dense_concurrently(r)) out.sparse_refs.push_back(r);
        });
      }

      if (!doc.repeated.empty() && doc.repeated.contains(doc.ids[i])) [[unlikely]] {
        // A repeated id is what the copy every reader reads says it is, with its GlobalId.
        const std::optional<RawRecord> read = doc.read_record_at(i);
        // The references were counted above; such a record only adds no placement, relationship or
        // GlobalId.
        if (!read) continue;
        split_args_into(read->args, args);
        if (ascii_iequals(read->type_name, "IFCLOCALPLACEMENT")) {
          if (auto parent = parse_value(args[0]).as_ref()) out.placement_parents.push_back(*parent);
        } else if (ascii_iequals(read->type_name, "IFCRELDEFINESBYPROPERTIES")) {
          out.property_rels.push_back(doc.ids[i]);
        }
        if (!want_guids || !read_root_candidate(doc, i) || !is_rooted_entity(read->type_name)) continue;
      } else {
        // The keyword is looked at first, so that arguments are split only for local placements
        // and for records that may carry a wanted GlobalId.
        const EditableDoc::Head head = doc.head_at(i);
        if (ascii_iequals(head.keyword, "IFCLOCALPLACEMENT")) {
          split_args_into(doc.record_at(i).args, args);
          if (auto parent = parse_value(args[0]).as_ref()) out.placement_parents.push_back(*parent);
        } else if (ascii_iequals(head.keyword, "IFCRELDEFINESBYPROPERTIES")) {
          out.property_rels.push_back(doc.ids[i]);
        }
        if (!want_guids) continue;
        if (!may_be_root(head)) continue;
        if (!all_guids_indexed_) {
          // Most records that start with a string carry no wanted GlobalId: tell them without
          // parsing the whole record.
          const std::optional<std::string_view> first = plain_leading_string(head.after_paren);
          if (first && written_guid_is_unwanted(*first, wanted)) continue;
        }
        if (!is_rooted_entity(head.keyword)) continue;
        split_args_into(doc.record_at(i).args, args);
      }
      // Needed besides the test on the leading string above, which records with a repeated id do
      // not pass through and which says nothing when that string is not a plain one.
      if (!all_guids_indexed_ && written_guid_is_unwanted(args[0], wanted)) continue;
      if (!looks_like_root(args)) continue;
      std::optional<std::string> g = decode_step_string(args[0]);
      // The index is keyed by the decoded string, so the wanted set is asked once more with the
      // decoded form.
      if (!g || (!all_guids_indexed_ && !wanted.contains(*g))) continue;
      out.guids.emplace_back(std::move(*g), doc.ids[i]);
    }
  });
  StepId highest = 0;
  for (Block& b : blocks) {
    highest = std::max(highest, b.highest);
    // The parallel loop is over, so the map may grow here.
    for (StepId r : b.sparse_refs) ref_counts_.add(r);
    for (StepId p : b.placement_parents) ++rel_to_counts_[p];
    source_property_rels_.insert(source_property_rels_.end(), b.property_rels.begin(), b.property_rels.end());
    for (auto& [g, id] : b.guids) {
      // The key is moved only when it is added.
      auto [it, added] = guid_ids_.try_emplace(std::move(g), id);
      // The first carrier in file order keeps the index entry, and the second one is noted as
      // proof that the GlobalId is shared. With carriers #5, #9 and #12 the tables hold 5 and 9,
      // which id_of_guid reports together.
      if (!added && it->second != id) shared_guids_.try_emplace(std::move(g), id);
    }
  }
  highest_seen_ = std::max({highest, highest_id_in(doc.prefix()), highest_id_in(doc.tail())});
  rng_state_ = initial_guid_state(seed);
}

// ---- queries ---------------------------------------------------------------------------------

std::optional<std::string_view> EditState::current_text(StepId id) const {
  // Deletion is tested first because a deleted record's overlay text stays in its table. The view
  // returned may point into an overlay, so it must not be used after the next put_record_text.
  if (deleted_.contains(id)) return std::nullopt;
  if (auto it = replaced_.find(id); it != replaced_.end()) return std::string_view(it->second.text);
  if (auto it = minted_.find(id); it != minted_.end()) return std::string_view(it->second.text);
  return read_record_text(doc_, id);
}

std::optional<std::string> EditState::entity_keyword(StepId id) const {
  auto text = current_text(id);
  if (!text) return std::nullopt;
  auto rec = parse_record(*text);
  if (!rec) return std::nullopt;
  std::string kw(rec->type_name);
  // Keywords may be written in either case; upper-casing gives "IfcWall" and "IFCWALL" the same
  // answer.
  for (char& c : kw) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
  return kw;
}

// Indexes count from 0. The result is a copy, so it may be kept across later edits. None when the
// record is deleted or absent, does not parse or has too few arguments.
std::optional<std::string> EditState::field_text(StepId id, std::size_t index) const {
  auto text = current_text(id);
  if (!text) return std::nullopt;
  auto rec = parse_record(*text);
  if (!rec) return std::nullopt;
  ArgList args = split_args(rec->args);
  if (index >= args.size()) return std::nullopt;
  return std::string(args[index]);
}

std::optional<StepId> EditState::field_ref(StepId id, std::size_t index) const {
  auto f = field_text(id, index);
  if (!f) return std::nullopt;
  return parse_value(*f).as_ref();
}

std::vector<StepId> EditState::has_properties_refs(StepId id) const {
  // Argument 4 is HasProperties in an IfcPropertySet and RelatedObjects in an
  // IfcRelDefinesByProperties; property_rels_of reads the latter through this method.
  auto f = field_text(id, 4);
  if (!f) return {};
  StepValue v = parse_value(*f);
  if (!v.is_list()) return {};
  return parse_ref_list(v.slice());
}

bool EditState::name_equals(StepId id, std::string_view text) const {
  // Argument 2 is the Name of a rooted entity. An unset name is not text, so it does not equal
  // even an empty string.
  auto f = field_text(id, 2);
  if (!f) return false;
  StepValue v = parse_value(*f);
  return v.is_text() && v.text() == text;
}

std::uint32_t EditState::rel_to_count(StepId id) const {
  auto it = rel_to_counts_.find(id);
  return it == rel_to_counts_.end() ? 0 : it->second;
}

// A GlobalId found on two different records is an error naming both, not a silent choice of the
// first. The first miss may fill unshaped_guids_ although the method is const, so calls must not
// overlap between threads.
Result<StepId> EditState::id_of_guid(std::string_view guid) const {
  const std::string key(guid);
  auto it = guid_ids_.find(key);
  if (it != guid_ids_.end()) {
    if (auto s = shared_guids_.find(key); s != shared_guids_.end()) [[unlikely]]
      return fail(shared_guid_message(doc_, guid, it->second, s->second));
    return it->second;
  }
  if (!all_guids_indexed_ && !unshaped_guids_) {
    // The wanted GlobalIds that no record carries, looked for once among the records of a rooted
    // entity without the IfcRoot shape, so that a GlobalId such a record holds is reported with
    // its reason.
    std::vector<std::string> missing;
    for (const std::string& g : wanted_guids_) {
      if (!guid_ids_.contains(g)) missing.push_back(g);
    }
    unshaped_guids_ = unshaped_carriers(doc_, missing);
  }
  if (unshaped_guids_) {
    if (auto u = unshaped_guids_->find(key); u != unshaped_guids_->end())
      return fail(unreadable_root_message(doc_, u->second, guid));
  }
  return fail(fmt::format("unknown GlobalId: {}", guid));
}

std::vector<StepId> EditState::property_rels_of(StepId element) {
  // Source relationships can only lose related objects during a call (a split removes the
  // element from the shared one), so an index built from the texts at first use, re-checked
  // against the current texts, finds all of them; copies are few and checked directly.
  if (!rels_by_object_) {
    rels_by_object_.emplace();
    for (StepId rel : source_property_rels_) {
      for (StepId obj : has_properties_refs(rel)) {
        std::vector<StepId>& v = (*rels_by_object_)[obj];
        // A relationship that lists the object twice is entered once. Its entries for one object
        // arrive with no other relationship between them, so looking at the last entry is enough.
        if (v.empty() || v.back() != rel) v.push_back(rel);
      }
    }
  }
  // Source relationships come first, then the added ones in the order they were noted.
  std::vector<StepId> out;
  auto check = [&](StepId rel) {
    if (deleted_.contains(rel)) return;
    const std::vector<StepId> objs = has_properties_refs(rel);
    if (std::find(objs.begin(), objs.end(), element) != objs.end()) out.push_back(rel);
  };
  if (auto it = rels_by_object_->find(element); it != rels_by_object_->end()) {
    for (StepId rel : it->second) check(rel);
  }
  for (StepId rel : added_property_rels_) check(rel);
  return out;
}

// Gives the references that the counts hold for this id, so that they can be taken back exactly.
// Unlike current_text it does not look at deleted_, and it reads the source through record_text
// rather than read_record_text, which for a repeated id gives the last copy.
std::vector<StepId> EditState::refs_of(StepId id) const {
  if (auto it = replaced_.find(id); it != replaced_.end()) return it->second.refs;
  if (auto it = minted_.find(id); it != minted_.end()) return it->second.refs;
  if (auto text = record_text(doc_, id)) return refs_without_own_id(*text);
  return {};
}

// ---- changes ---------------------------------------------------------------------------------

Result<StepId> EditState::take_id() {
  // New ids go above every id written anywhere in the file.
  if (!last_id_) last_id_ = highest_seen_;
  // Tested before the increment, which would wrap to 0. The limit is also met when an id written
  // in the file overflowed, and then no new record can be numbered.
  if (*last_id_ == std::numeric_limits<StepId>::max()) {
    return fail(fmt::format("no record id is left above #{}", *last_id_));
  }
  return ++*last_id_;
}

// Makes `text` the current text of the id and moves the placement and reference counts from the
// old text to the new. The old parent and the old references must be read before the overlay is
// stored, since afterwards the old text can no longer be reached.
void EditState::put_record_text(StepId id, std::string text) {
  // Placement upkeep: how many local placements name each record as their parent.
  const std::optional<std::string_view> old_text = current_text(id);
  const std::optional<StepId> old_parent = old_text ? local_placement_parent(*old_text) : std::nullopt;
  const std::optional<StepId> new_parent = local_placement_parent(text);
  // Going from no parent to #7 adds one to 7; going from #7 to #9 moves one from 7 to 9; an
  // unchanged parent touches nothing.
  if (old_parent != new_parent) {
    if (old_parent) {
      auto it = rel_to_counts_.find(*old_parent);
      if (it != rel_to_counts_.end() && it->second > 0) --it->second;
    }
    if (new_parent) ++rel_to_counts_[*new_parent];
  }

  // Reference upkeep.
  std::vector<StepId> new_refs = refs_without_own_id(text);
  const bool known = replaced_.contains(id) || minted_.contains(id) || doc_.contains(id);
  if (known) {
    // Going from (#7,#8) to (#7,#9) leaves the count of 7 as it was, lowers 8 and raises 9. A
    // count that reaches 0 here deletes nothing yet: that takes a candidate and a run of
    // collect_garbage.
    for (StepId r : refs_of(id)) ref_counts_.remove(r);
  }
  for (StepId r : new_refs) ref_counts_.add(r);

  Overlay o{std::move(text), std::move(new_refs)};
  // A source record goes to replaced_, so that emission writes the new text at the record's old
  // place; other ids go to minted_ and are written after the source records.
  if (doc_.contains(id)) {
    replaced_[id] = std::move(o);
  } else {
    minted_[id] = std::move(o);
  }
}

// Replaces the text of one argument and keeps the rest of the record byte for byte. The
// replacement is spliced in as written, so it must already be a STEP value, with its quotes if it
// is a string. A repeated id is refused.
Status EditState::set_field(StepId id, std::size_t index, std::string_view replacement) {
  if (doc_.repeated.contains(id)) return fail(repeated_id_message(doc_, id));
  auto text = current_text(id);
  if (!text) return fail(fmt::format("#{} absent", id));
  auto span = arg_span(*text, index);
  if (!span) return fail(fmt::format("#{} has no field @{}", id, index));
  // Built apart from the old text, which is a view that may lie in the very overlay
  // put_record_text is about to overwrite.
  std::string out;
  out.reserve(text->size() + replacement.size());
  out.append(text->substr(0, span->first));
  out.append(replacement);
  out.append(text->substr(span->second));
  put_record_text(id, std::move(out));
  return {};
}

// Writes a copy of a record under a new id, with the chosen arguments exchanged: if 90 is the
// highest id, cloning "#5=T(a,b);" with argument 0 set to x stores "#91=T(x,b);". The original is
// left alone, and the references of the copy are counted like those of any other text.
Result<StepId> EditState::clone_record(StepId id,
                                       const std::vector<std::pair<std::size_t, std::string>>& overrides) {
  if (doc_.repeated.contains(id)) return fail(repeated_id_message(doc_, id));
  auto text = current_text(id);
  if (!text) return fail(fmt::format("#{} absent", id));
  auto rec = parse_record(*text);
  if (!rec) return fail(fmt::format("#{} unparseable", id));
  if (!valid_utf8(rec->type_name)) return fail(fmt::format("#{} bad type token", id));
  const ArgList args = split_args(rec->args);
  std::string body;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) body += ',';
    const std::string* over = nullptr;
    // The search runs to the end, so of two overrides for one index the last wins. An index beyond
    // the arguments matches nothing and is ignored.
    for (const auto& [idx, t] : overrides) {
      if (idx == i) over = &t;
    }
    if (over) {
      if (!valid_utf8(*over)) return fail("non-UTF8 substitution");
      body += *over;
    } else {
      if (!valid_utf8(args[i])) return fail(fmt::format("#{} non-UTF8 arg", id));
      body += args[i];
    }
  }
  // Copied because the view into the record's text may not outlast put_record_text, and the
  // keyword is needed again after it.
  const std::string keyword(rec->type_name);
  // The id is taken only after the checks above, so a refused clone uses up no number.
  auto nid = take_id();
  if (!nid) return std::unexpected(nid.error());
  ++stats.records_minted;
  put_record_text(*nid, fmt::format("#{}={}({});\n", *nid, keyword, body));
  // The index in property_rels_of covers source relationships only; a copy is found there through
  // this separate list.
  if (ascii_iequals(keyword, "IFCRELDEFINESBYPROPERTIES")) note_added_property_rel(*nid);
  return *nid;
}

void EditState::note_added_property_rel(StepId id) { added_property_rels_.push_back(id); }

bool EditState::guid_in_use(const std::string& g) {
  if (minted_guids_.contains(g)) return true;
  // Without the full index, guid_ids_ holds only wanted GlobalIds, so a miss in it would not prove
  // a candidate free; hence the set gathered below.
  if (all_guids_indexed_) return guid_ids_.contains(g);
  if (!source_guids_) {
    // Every GlobalId of the source, gathered the first time one is minted.
    source_guids_.emplace();
    ArgList args = new_arg_list(12);
    for (std::size_t i = 0; i < doc_.size(); ++i) {
      const EditableDoc::Head head = doc_.head_at(i);
      if (!may_be_root(head) || !is_rooted_entity(head.keyword)) continue;
      split_args_into(doc_.record_at(i).args, args);
      if (!looks_like_root(args)) continue;
      if (std::optional<std::string> s = decode_step_string(args[0])) source_guids_->insert(std::move(*s));
    }
  }
  return source_guids_->contains(g);
}

// Draws candidates until one is found neither in the source nor among those handed out before,
// then notes it so that a later call cannot return it again.
std::string EditState::mint_global_id() {
  while (true) {
    std::string g = next_guid_candidate(rng_state_);
    if (guid_in_use(g)) continue;
    minted_guids_.insert(g);
    return g;
  }
}

// ---- garbage collection and emission ---------------------------------------------------------

void EditState::collect_garbage() {
  // Follows references from the candidates, so a whole chain goes in one run: if #9 names #8 and
  // #8 names #7, and nothing else names them, candidate 9 removes all three. A record with a count
  // of 0 that is neither a candidate nor reached from one stays, and so do records that name each
  // other in a ring.
  while (!gc_candidates.empty()) {
    const StepId c = gc_candidates.back();
    gc_candidates.pop_back();
    // A record is pushed once for each reference dropped, so it can come up again after its
    // deletion; its references must not be taken back twice.
    if (deleted_.contains(c)) continue;
    const std::optional<std::string_view> text = current_text(c);
    // A record still in use is dropped from the list here and is pushed again when another record
    // that names it is deleted.
    if (!text || ref_counts_.get(c) != 0) continue;
    const std::vector<StepId> refs = refs_of(c);
    // A deleted placement no longer counts as a child of its parent, so rel_to_count stays in line
    // with the living records.
    if (auto parent = local_placement_parent(*text)) {
      auto it = rel_to_counts_.find(*parent);
      if (it != rel_to_counts_.end() && it->second > 0) --it->second;
    }
    deleted_.insert(c);
    ++stats.records_gc;
    for (StepId r : refs) {
      ref_counts_.remove(r);
      gc_candidates.push_back(r);
    }
  }
}

// Passes the output to the sink piece by piece: the source with its edits, then the added records,
// then the tail. The overlays must not change while it runs, since the pieces may point into them.
void EditState::for_each_piece(PieceSink sink) const {
  // Only the deleted and the replaced source records differ from the source text.
  std::vector<std::size_t> touched;
  touched.reserve(deleted_.size() + replaced_.size());
  for (StepId id : deleted_) {
    if (auto i = doc_.index_of(id)) touched.push_back(*i);
  }
  for (const auto& entry : replaced_) {
    if (auto i = doc_.index_of(entry.first)) touched.push_back(*i);
  }
  // The tables do not list records in file order, and a record replaced and later deleted was
  // pushed twice; sorting and removing duplicates leaves each position once, ascending.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  emit_source_records_touched(
      doc_, touched,
      [&](StepId id) {
        // Deletion goes before replacement, because collect_garbage leaves the replaced text in
        // its table.
        if (deleted_.contains(id)) return RecordChoice::skip();
        auto it = replaced_.find(id);
        return it == replaced_.end() ? RecordChoice::keep() : RecordChoice::replace(it->second.text);
      },
      sink);
  for (const auto& [id, o] : minted_) {
    if (!deleted_.contains(id)) sink(o.text);
  }
  emit_tail(doc_, sink);
}

void EditState::count_records_out() {
  // The source records less the deleted ones, and the added records still alive.
  std::uint64_t n = doc_.size();
  // A deleted id may belong to an added record, which the source size never included. With 100
  // source records, 3 of them deleted, and 5 added, 1 of them deleted, the count is 97 + 4 = 101.
  for (StepId id : deleted_) {
    if (doc_.contains(id)) --n;
  }
  for (const auto& entry : minted_) {
    if (!deleted_.contains(entry.first)) ++n;
  }
  stats.records_out = n;
}

std::string EditState::emit() {
  count_records_out();
  std::size_t n = 0;
  // A first pass only sums the sizes, so the string is allocated once; the second, over the same
  // unchanged state, fills it.
  for_each_piece([&](std::string_view p) { n += p.size(); });
  std::string s;
  s.reserve(n);
  for_each_piece([&](std::string_view p) { s.append(p); });
  return s;
}

}  // namespace brenlow::doc
