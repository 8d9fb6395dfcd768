/*
 * Answers body representation questions about a document by giving the shared walker a way to
 * fetch records from it. Each function passes its arguments on to one walker entry, so the
 * selection rules stay in the walker.
 */
#include "doc/body_rep_doc.h"

namespace brenlow::doc {

namespace {

// A record as every reader reads it: for a repeated id, its last copy.
struct DocFetch {
  // Held by reference, so the fetcher must not outlive the document.
  const EditableDoc& doc;
  // An absent record and one that does not parse look alike to the walker: both give nothing.
  std::optional<RecordText> operator()(StepId id) const {
    std::optional<std::string_view> text = read_record_text(doc, id);
    if (!text) return std::nullopt;
    std::optional<RawRecord> rec = parse_record(*text);
    if (!rec) return std::nullopt;
    return RecordText{rec->type_name, rec->args};
  }
};

}  // namespace

std::vector<StepId> shape_representations_doc(const EditableDoc& doc, StepId id) {
  return body_rep::shape_representations(DocFetch{doc}, id);
}

std::optional<StepId> mapped_representation_doc(const EditableDoc& doc, StepId item) {
  return body_rep::mapped_representation(DocFetch{doc}, item);
}

std::optional<BodyRank> classify_body_representation_doc(const EditableDoc& doc, StepId id,
                                                         unsigned depth) {
  return body_rep::classify(DocFetch{doc}, id, depth);
}

std::optional<BodySelection> select_body_representation_doc(const EditableDoc& doc, StepId id) {
  return body_rep::select(DocFetch{doc}, id);
}

}  // namespace brenlow::doc
