#pragma once
// Body representation selection over an EditableDoc: the geometry kernel's walker instantiated
// for the document's records, each as every reader reads it (the last copy of a repeated id), so
// that the body found is the one the readers find.
#include <optional>
#include <vector>

#include "body_representation.h"
#include "doc/editable_doc.h"

namespace brenlow::doc {

std::vector<StepId> shape_representations_doc(const EditableDoc& doc, StepId id);
std::optional<StepId> mapped_representation_doc(const EditableDoc& doc, StepId item);
std::optional<BodyRank> classify_body_representation_doc(const EditableDoc& doc, StepId id,
                                                         unsigned depth);
// The selected body representation of a product's Representation (or of a representation id).
std::optional<BodySelection> select_body_representation_doc(const EditableDoc& doc, StepId id);

}  // namespace brenlow::doc
