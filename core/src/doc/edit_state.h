#pragma once
// The overlay of one mutate call over a read-only EditableDoc: the records that got a new text,
// the records added, and (after the operations) the records the garbage collection removed.
// Every record's references and every id's reference count are kept in step with the current
// texts, so that operations can tell a shared record (copied before it changes) from one they
// own, and the garbage collection can remove what the edits left unreferenced.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/editable_doc.h"
#include "doc/emit.h"
#include "util/hashing.h"
#include "util/result.h"

namespace brenlow::doc {

// The counters of one mutate call, in the order of its result dict.
struct MutateStats {
  std::uint64_t ops_applied = 0;
  std::uint64_t renamed = 0;
  std::uint64_t props_set = 0;
  std::uint64_t props_added = 0;
  std::uint64_t props_retyped = 0;
  std::uint64_t psets_cloned = 0;
  std::uint64_t rels_cloned = 0;
  std::uint64_t placements_cloned = 0;
  std::uint64_t translated = 0;
  std::uint64_t rotated = 0;
  std::uint64_t records_minted = 0;
  std::uint64_t records_gc = 0;
  std::uint64_t records_out = 0;
};

// Reference counts by record id: a dense table for the ids a document normally uses, a hash map
// for the rest. Counts saturate instead of wrapping and never go below 0.
class IdCounts {
 public:
  explicit IdCounts(std::size_t dense_size = 0) : dense_(dense_size, 0) {}
  std::uint32_t get(StepId id) const;
  void add(StepId id);
  void remove(StepId id);
  // For counting from several threads at once: ids of the dense table are counted here (true),
  // the others are left to the caller (false) and added later with add().
  bool add_dense_concurrently(StepId id);

 private:
  std::vector<std::uint32_t> dense_;
  HashMap<StepId, std::uint32_t> sparse_;
};

class EditState {
 public:
  // `guids`: the GlobalIds the operations will address (all of the document's when absent).
  EditState(const EditableDoc& doc, std::optional<std::uint64_t> seed,
            const std::vector<std::string>* guids = nullptr);

  const EditableDoc& doc() const { return doc_; }
  MutateStats stats;
  // Records an operation stopped referencing: garbage collection candidates, used as a stack.
  std::vector<StepId> gc_candidates;

  // ---- queries (never fail) ----
  // The record's text as the edits stand (deleted: none; replaced; added; source: the copy that
  // every reader reads, EditableDoc::read_text_at).
  std::optional<std::string_view> current_text(StepId id) const;
  // The keyword of the current text, in ASCII upper case.
  std::optional<std::string> entity_keyword(StepId id) const;
  // Argument `index` of the current text, trimmed.
  std::optional<std::string> field_text(StepId id, std::size_t index) const;
  // Argument `index` when it is a single reference.
  std::optional<StepId> field_ref(StepId id, std::size_t index) const;
  // The references of argument 4 when it is a list (HasProperties, RelatedObjects).
  std::vector<StepId> has_properties_refs(StepId id) const;
  // Argument 2 (Name) is a string whose decoded value equals `text`.
  bool name_equals(StepId id, std::string_view text) const;
  std::uint32_t ref_count(StepId id) const { return ref_counts_.get(id); }
  std::uint32_t rel_to_count(StepId id) const;

  // The record carrying a GlobalId in the source (a rooted entity with the IfcRoot shape;
  // "unknown GlobalId: {}" otherwise, or, when only records of a rooted entity without the IfcRoot shape hold it, what
  // keeps the first of them from being edited).
  Result<StepId> id_of_guid(std::string_view guid) const;
  // The live IfcRelDefinesByProperties records whose RelatedObjects include `element`: source
  // records in file order, then added ones in id order.
  std::vector<StepId> property_rels_of(StepId element);

  // ---- changes ----
  // A new id above every id in use ("no record id is left above #{}" when there is none).
  Result<StepId> take_id();
  // Stores a whole new text for a record, keeping reference counts in step.
  void put_record_text(StepId id, std::string text);
  // Replaces argument `index` of the current text.
  Status set_field(StepId id, std::size_t index, std::string_view replacement);
  // Copies a record under a new id, with some arguments replaced.
  Result<StepId> clone_record(StepId id, const std::vector<std::pair<std::size_t, std::string>>& overrides);
  // A fresh GlobalId, unused in the document and in this call.
  std::string mint_global_id();

  // Removes the candidates that nothing references any more, and what only they referenced.
  void collect_garbage();
  // The edited document's pieces: source records not deleted (replaced ones by their new text),
  // then the added records in id order.
  void for_each_piece(PieceSink sink) const;
  // Stores records_out in the stats.
  void count_records_out();
  // The edited document as one text (records_out stored in the stats).
  std::string emit();

 private:
  struct Overlay {
    std::string text;
    std::vector<StepId> refs;  // references of the text, without the record's own id
  };

  // Forward references of the current text; of a source record, of the text an edit replaces
  // (its first copy), which the reference counts hold.
  std::vector<StepId> refs_of(StepId id) const;
  void note_added_property_rel(StepId id);
  bool guid_in_use(const std::string& g);

  const EditableDoc& doc_;
  NodeHashMap<StepId, Overlay> replaced_;  // node-based: texts stay put while the map grows
  std::map<StepId, Overlay> minted_;
  HashSet<StepId> deleted_;
  IdCounts ref_counts_;
  HashMap<StepId, std::uint32_t> rel_to_counts_;
  HashMap<std::string, StepId> guid_ids_;         // the addressable GlobalIds, first record wins
  HashMap<std::string, StepId> shared_guids_;     // those a second record carries too: that record
  HashSet<std::string> wanted_guids_;             // the GlobalIds asked for (none: every one)
  // Wanted GlobalIds that only records of a rooted entity without the IfcRoot shape hold: the
  // first such record's index; found at the first GlobalId that is not addressable.
  mutable std::optional<HashMap<std::string, std::size_t>> unshaped_guids_;
  bool all_guids_indexed_ = false;                // guid_ids_ holds every GlobalId of the source
  std::optional<HashSet<std::string>> source_guids_;  // every source GlobalId, built to mint
  HashSet<std::string> minted_guids_;
  StepId highest_seen_ = 0;                       // the largest id the record texts name
  std::vector<StepId> source_property_rels_;  // IFCRELDEFINESBYPROPERTIES, file order
  std::vector<StepId> added_property_rels_;   // copies made by this call, ascending
  std::optional<HashMap<StepId, std::vector<StepId>>> rels_by_object_;  // built on first use
  std::optional<StepId> last_id_;  // the highest id in use, once a new id was needed
  std::uint64_t rng_state_ = 0;
};

// The parent id of an IfcLocalPlacement record text (argument 0 as a single reference).
std::optional<StepId> local_placement_parent(std::string_view record_text);

// Every "#<old>" not followed by a digit becomes "#<new>" (for argument texts made of
// references).
std::string rewrite_reference(std::string_view text, StepId old_id, StepId new_id);

}  // namespace brenlow::doc
