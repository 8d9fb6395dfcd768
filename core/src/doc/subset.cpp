#include "doc/subset.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <string_view>
#include <utility>

#include "doc/emit.h"
#include "schema_names.h"
#include "util/quote.h"
#include "util/pool_loop.h"
#include "util/stop.h"

namespace brenlow::doc {

namespace {

// The record text with its participant argument replaced by the list of kept participants.
std::optional<std::string> prune_participants(std::string_view text, std::size_t position,
                                              const std::vector<StepId>& kept) {
  auto span = arg_span(text, position);
  if (!span) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, span->first));
  out += '(';
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("#{}", kept[i]);
  }
  out += ')';
  out.append(text.substr(span->second));
  return out;
}

// Records that describe another record through one of their own arguments while nothing
// references them: the described record knows them only through an inverse attribute. A subset
// keeps one when the record it describes is kept. The argument position is the same in every
// schema that has the entity; where a keyword exists in IFC2X3 with another layout (texture map,
// texture coordinate generator) that position holds no reference there, so the row is inert.
struct AttachmentRow {
  std::string_view keyword;
  std::size_t described;  // 0-based argument position of the described record(s)
  bool is_list;
};

constexpr std::array<AttachmentRow, 25> kAttachments = {{
    {"IFCEXTENDEDMATERIALPROPERTIES", 0, false},          // Material (IFC2X3)
    {"IFCFUELPROPERTIES", 0, false},                      // Material (IFC2X3)
    {"IFCGENERALMATERIALPROPERTIES", 0, false},           // Material (IFC2X3)
    {"IFCGEOMETRICREPRESENTATIONSUBCONTEXT", 6, false},   // ParentContext
    {"IFCHYGROSCOPICMATERIALPROPERTIES", 0, false},       // Material (IFC2X3)
    {"IFCINDEXEDCOLOURMAP", 0, false},                    // MappedTo
    {"IFCINDEXEDPOLYGONALTEXTUREMAP", 1, false},          // MappedTo
    {"IFCINDEXEDTRIANGLETEXTUREMAP", 1, false},           // MappedTo
    {"IFCMAPCONVERSION", 0, false},                       // SourceCRS
    {"IFCMAPCONVERSIONSCALED", 0, false},                 // SourceCRS
    {"IFCMATERIALDEFINITIONREPRESENTATION", 3, false},    // RepresentedMaterial
    {"IFCMATERIALPROPERTIES", 3, false},                  // Material (IFC4 on)
    {"IFCMECHANICALCONCRETEMATERIALPROPERTIES", 0, false},  // Material (IFC2X3)
    {"IFCMECHANICALMATERIALPROPERTIES", 0, false},        // Material (IFC2X3)
    {"IFCMECHANICALSTEELMATERIALPROPERTIES", 0, false},   // Material (IFC2X3)
    {"IFCOPTICALMATERIALPROPERTIES", 0, false},           // Material (IFC2X3)
    {"IFCPRODUCTSOFCOMBUSTIONPROPERTIES", 0, false},      // Material (IFC2X3)
    {"IFCPROFILEPROPERTIES", 3, false},                   // ProfileDefinition (IFC4 on)
    {"IFCRIGIDOPERATION", 0, false},                      // SourceCRS
    {"IFCSHAPEASPECT", 4, false},                         // PartOfProductDefinitionShape
    {"IFCTEXTURECOORDINATEGENERATOR", 0, true},           // Maps (IFC4 on)
    {"IFCTEXTUREMAP", 2, false},                          // MappedTo (IFC4 on)
    {"IFCTHERMALMATERIALPROPERTIES", 0, false},           // Material (IFC2X3)
    {"IFCWATERPROPERTIES", 0, false},                     // Material (IFC2X3)
    {"IFCWELLKNOWNTEXT", 1, false},                       // CoordinateReferenceSystem
}};
static_assert(std::ranges::is_sorted(kAttachments, {}, &AttachmentRow::keyword));

// The lengths of the attachment keywords, as bits: most keywords of a model are told apart by
// their length alone.
constexpr std::uint64_t kAttachmentLengths = [] {
  std::uint64_t bits = 0;
  for (const AttachmentRow& row : kAttachments) bits |= std::uint64_t{1} << row.keyword.size();
  return bits;
}();
static_assert(std::ranges::all_of(kAttachments, [](const AttachmentRow& row) { return row.keyword.size() < 64; }));

// The attachment row named exactly `keyword`, or nullptr.
[[gnu::always_inline]] inline const AttachmentRow* attachment_row(std::string_view keyword) {
  if (keyword.size() >= 64 || !((kAttachmentLengths >> keyword.size()) & 1)) return nullptr;
  auto it = std::ranges::lower_bound(kAttachments, keyword, {}, &AttachmentRow::keyword);
  return it != kAttachments.end() && it->keyword == keyword ? &*it : nullptr;
}

}  // namespace

HashSet<StepId> reference_closure(const EditableDoc& doc, const std::vector<StepId>& roots) {
  HashSet<StepId> visited;
  std::deque<std::size_t> queue;  // document indexes
  for (StepId r : roots) {
    auto i = doc.index_of(r);
    if (i && visited.insert(r).second) queue.push_back(*i);
  }
  while (!queue.empty()) {
    const std::size_t i = queue.front();
    queue.pop_front();
    const std::vector<StepId> refs = collect_refs(doc.read_text_at(i).value_or(std::string_view()));
    for (std::size_t k = 1; k < refs.size(); ++k) {
      auto j = doc.index_of(refs[k]);
      if (j && visited.insert(refs[k]).second) queue.push_back(*j);
    }
  }
  return visited;
}

namespace {

// The entry of a relationship (`d`) or attachment (`a`) record from its argument text.
void add_rel_entry(StepId id, const RelDescriptor* d, const AttachmentRow* a, std::string_view args_text,
                   ArgList& args, std::vector<RelEntry>& out) {
  split_args_into(args_text, args);
  RelEntry e;
  e.id = id;
  if (!d) {
    e.attachment = true;
    e.participants = arg_refs(args, a->described, a->is_list);
    if (!e.participants.empty()) out.push_back(std::move(e));
    return;
  }
  e.participants = arg_refs(args, d->participants_index, d->participants_is_set);
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k == d->participants_index) continue;
    std::vector<StepId> r = collect_refs(args[k]);
    e.others.insert(e.others.end(), r.begin(), r.end());
  }
  out.push_back(std::move(e));
}

// The entry of the record at index i whose id repeats, from its copy that every reader reads.
[[gnu::noinline]] void add_read_copy_entry(const EditableDoc& doc, std::size_t i, ArgList& args,
                                           std::vector<RelEntry>& out) {
  const std::optional<RawRecord> read = doc.read_record_at(i);
  if (!read) return;
  const RelDescriptor* d = rel_descriptor(read->type_name);
  const AttachmentRow* a = d ? nullptr : attachment_row(read->type_name);
  if (d || a) add_rel_entry(doc.ids[i], d, a, read->args, args, out);
}

}  // namespace

std::vector<RelEntry> relationship_scan(const EditableDoc& doc) {
  // In blocks of records on the worker pool, joined in file order.
  constexpr std::size_t kBlockRecords = 16384;
  std::vector<std::vector<RelEntry>> blocks((doc.size() + kBlockRecords - 1) / kBlockRecords);
  parallel_index_for(blocks.size(), [&](std::size_t b) {
    std::vector<RelEntry>& out = blocks[b];
    ArgList args = new_arg_list(12);
    const std::size_t end = std::min(doc.size(), (b + 1) * kBlockRecords);
    const bool repeats = !doc.repeated.empty();
    for (std::size_t i = b * kBlockRecords; i < end; ++i) {
      if (repeats && doc.repeated.contains(doc.ids[i])) [[unlikely]] {
        // A repeated id is what its copy that every reader reads says it is.
        add_read_copy_entry(doc, i, args, out);
        continue;
      }
      const std::string_view keyword = doc.head_at(i).keyword;
      const RelDescriptor* d = rel_descriptor(keyword);
      const AttachmentRow* a = d ? nullptr : attachment_row(keyword);
      if (d || a) add_rel_entry(doc.ids[i], d, a, doc.record_at(i).args, args, out);
    }
  });
  std::size_t total = 0;
  for (const auto& b : blocks) total += b.size();
  std::vector<RelEntry> out;
  out.reserve(total);
  for (auto& b : blocks) std::move(b.begin(), b.end(), std::back_inserter(out));
  return out;
}

namespace {

// The seeds, everything they reference, and, for every relationship with a kept participant,
// everything its other arguments reference, and every attachment describing a kept record with
// everything it references, until nothing more is added. One worklist does it all: a record
// entering the set has its references followed and fires the relationships and attachments it
// takes part in, so the work stays linear however they chain.
HashSet<StepId> keep_set(const EditableDoc& doc, const std::vector<StepId>& seeds,
                         const std::vector<RelEntry>& rels) {
  HashMap<StepId, std::vector<std::uint32_t>> rels_of;
  for (std::size_t r = 0; r < rels.size(); ++r) {
    for (StepId p : rels[r].participants) {
      std::vector<std::uint32_t>& v = rels_of[p];
      if (v.empty() || v.back() != r) v.push_back(static_cast<std::uint32_t>(r));
    }
  }
  std::vector<bool> fired(rels.size(), false);
  HashSet<StepId> keep;
  std::deque<StepId> queue;
  auto add = [&](StepId id) {
    if (doc.contains(id) && keep.insert(id).second) queue.push_back(id);
  };
  for (StepId s : seeds) add(s);
  for (std::size_t step = 0; !queue.empty(); ++step) {
    stop_point_every(step);
    const StepId id = queue.front();
    queue.pop_front();
    bool own = true;
    for_each_ref(read_record_text(doc, id).value_or(std::string_view()), [&](StepId r, bool) {
      if (!std::exchange(own, false)) add(r);
    });
    auto it = rels_of.find(id);
    if (it == rels_of.end()) continue;
    for (std::uint32_t r : it->second) {
      if (fired[r]) continue;
      fired[r] = true;
      if (rels[r].attachment) {
        add(rels[r].id);
      } else {
        for (StepId o : rels[r].others) add(o);
      }
    }
  }
  return keep;
}

}  // namespace

SubsetOutput build_subset(const EditableDoc& doc, const std::vector<StepId>& seeds) {
  SubsetOutput out;
  for (StepId s : seeds) {
    if (doc.contains(s)) ++out.stats.seeds_present;
  }
  const std::vector<RelEntry> rels = relationship_scan(doc);
  HashSet<StepId> keep = keep_set(doc, seeds, rels);

  if (!keep.empty()) {
    out.tables_->output = std::move(keep);
    const HashSet<StepId>& kept_records = out.tables_->output;
    std::vector<StepId> kept_rels;
    for (const RelEntry& e : rels) {
      if (e.attachment) continue;  // in the keep set when kept; never rewritten
      std::vector<StepId> kept;
      for (StepId p : e.participants) {
        if (kept_records.contains(p)) kept.push_back(p);
      }
      if (kept.empty()) continue;
      kept_rels.push_back(e.id);
      ++out.stats.rels_kept;
      if (kept.size() == e.participants.size()) continue;
      const std::string_view text = *record_text(doc, e.id);
      const std::optional<RawRecord> rec = parse_record(text);
      const RelDescriptor* d = rec ? rel_descriptor(rec->type_name) : nullptr;
      if (!d) continue;
      if (auto pruned = prune_participants(text, d->participants_index, kept)) {
        out.tables_->rewrites.emplace(e.id, std::move(*pruned));
        ++out.stats.rels_pruned;
      }
    }
    out.tables_->output.insert(kept_rels.begin(), kept_rels.end());
    if (!doc.repeated.empty()) {
      std::vector<StepId> written(out.tables_->output.begin(), out.tables_->output.end());
      std::sort(written.begin(), written.end());
      out.repeated = doc.first_repeated(written);
      if (out.repeated) return out;
    }
  }

  out.gather([&](PieceSink sink) {
    out.stats.records_out =
        emit_source_records(doc, [&](StepId id) { return out.choose(id); }, sink, Carried::Drop);
    emit_tail(doc, sink);
  });
  out.stats.bytes_out = out.size();
  return out;
}

RecordChoice SubsetOutput::choose(StepId id) const {
  if (!tables_->output.contains(id)) return RecordChoice::skip();
  auto it = tables_->rewrites.find(id);
  return it == tables_->rewrites.end() ? RecordChoice::keep() : RecordChoice::replace(it->second);
}

std::string unknown_guids_message(const std::vector<std::string>& missing) {
  std::string list = "[";
  for (std::size_t i = 0; i < missing.size() && i < 5; ++i) {
    if (i) list += ", ";
    list += quote_escaped(missing[i]);
  }
  list += ']';
  return fmt::format("subset: {} unknown GlobalId(s), first few: {}", missing.size(), list);
}

}  // namespace brenlow::doc
