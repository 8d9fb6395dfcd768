#pragma once
// Reference closure and subsets.
//
// A subset holds the seed records, everything they reference directly or indirectly, every
// relationship that attaches a kept record to something else together with what that
// relationship brings along (containment up to the project, property sets, types, materials,
// classifications, styles, layers), and every attachment record that describes a kept record
// together with what it references (material colours and properties, georeferencing,
// sub-contexts, colour and texture maps, shape aspects). A kept relationship's participant list
// is cut down to the participants that survive; every other kept record, attachments included,
// is copied byte for byte.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "doc/editable_doc.h"
#include "doc/emit.h"
#include "util/hashing.h"

namespace brenlow::doc {

// The roots that are indexed records and every indexed record reachable from them through
// references (breadth first), each record read as every reader reads it (the last copy of a
// repeated id; a complex instance references nothing). Dangling references are ignored.
HashSet<StepId> reference_closure(const EditableDoc& doc, const std::vector<StepId>& roots);

// One relationship record: its participants (in argument order, repeats kept) and every
// reference in its other arguments.
//
// Or one attachment record: a record that describes another one but that nothing references,
// so that no reference closure reaches it (a material's colours, a context's georeferencing or
// sub-contexts, a face set's colour map, a shape's aspects, a material's properties). Its
// participants are the records it describes; it has no other references of its own to pull in,
// since the attachment itself is kept, with everything it references, once one of them is.
struct RelEntry {
  StepId id = 0;
  bool attachment = false;
  std::vector<StepId> participants;
  std::vector<StepId> others;
};

// The relationship records (keywords of REL_DESCRIPTORS) and attachment records of the
// document, upper case as written, in file order, each as the copy that every reader reads.
std::vector<RelEntry> relationship_scan(const EditableDoc& doc);

struct SubsetStats {
  std::uint64_t seeds_present = 0;
  std::uint64_t records_out = 0;
  std::uint64_t rels_kept = 0;
  std::uint64_t rels_pruned = 0;
  std::uint64_t bytes_out = 0;
};

// The subset, ready to be written: the kept records (relationships with pruned participant
// lists rewritten) in file order between the document's prefix and tail.
class SubsetOutput final : public PiecesOutput {
 public:
  SubsetStats stats;
  // A record of the subset whose id repeats in the source (the subset holds its first copy, every
  // reader of the source its last): the subset is refused.
  std::optional<StepId> repeated;

 private:
  friend SubsetOutput build_subset(const EditableDoc& doc, const std::vector<StepId>& seeds);
  SubsetOutput() : tables_(std::make_unique<Tables>()) {}
  RecordChoice choose(StepId id) const;

  // Held apart so that moving the output never moves the texts its pieces point into.
  struct Tables {
    HashSet<StepId> output;                  // the records written
    HashMap<StepId, std::string> rewrites;   // relationships with pruned participant lists
  };
  std::unique_ptr<Tables> tables_;
};

// The subset seeded by the given record ids (resolved GlobalIds, in seed order). The result
// borrows the document.
SubsetOutput build_subset(const EditableDoc& doc, const std::vector<StepId>& seeds);

// The message for seeds that no record carries: the count and the first five, quoted.
std::string unknown_guids_message(const std::vector<std::string>& missing);

}  // namespace brenlow::doc
