/*
 * Reads a model's classification records and relationships in one pass, then flattens them into
 * rows that pair a GlobalId with a classification. build_graph fills lookups keyed by record id;
 * it must finish before rows are made, since a record may refer to one later in the file. extract
 * first walks the direct associations, then gives objects still without a row the classifications
 * of their type. push_classification_row resolves a classification to its system and appends the
 * row; its result tells extract whether the object counts as classified.
 */
#include "extractors/classifications.h"

#include <algorithm>

#include "extractors/property_graph.h"

namespace brenlow {

namespace {

enum class ClsRec : std::uint8_t {
  None,
  Classification,
  Reference,
  Associates,
  DefinesByType,
  ExternalReference,
};

ClsRec classify(std::string_view kw) {
  if (keyword_is(kw, "IFCCLASSIFICATION")) return ClsRec::Classification;
  if (keyword_is(kw, "IFCCLASSIFICATIONREFERENCE")) return ClsRec::Reference;
  if (keyword_is(kw, "IFCRELASSOCIATESCLASSIFICATION")) return ClsRec::Associates;
  if (keyword_is(kw, "IFCRELDEFINESBYTYPE")) return ClsRec::DefinesByType;
  if (keyword_is(kw, "IFCEXTERNALREFERENCERELATIONSHIP")) return ClsRec::ExternalReference;
  return ClsRec::None;
}

// A non-empty decoded string; absent for anything else.
std::optional<std::string> text_arg(const ArgList& args, std::size_t i) {
  // A record may be shorter than expected: a missing argument reads as absent, so callers need no
  // size check of their own.
  if (i >= args.size()) return std::nullopt;
  StepValue v = parse_value(args[i]);
  if (!v.is_text() || v.text().empty()) return std::nullopt;
  return std::move(v.text());
}

// One reference, or the references of a list.
std::vector<StepId> refs_arg(const ArgList& args, std::size_t i) {
  // Unlike text_arg, this does not check the index: the caller must already know that i is below
  // args.size().
  StepValue v = parse_value(args[i]);
  if (v.is_ref()) return {v.ref()};
  if (v.is_list()) return ref_items(v.slice());
  return {};
}

// The result borrows the string's characters, so it is valid only while that string lives
// unchanged.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

namespace classifications {

bool reads_keyword(std::string_view keyword) {
  // 17 is the length of IFCCLASSIFICATION, the shortest keyword classify knows, so shorter ones
  // skip its comparisons. The test must accept the same keywords as the role lambda in
  // build_graph.
  return (keyword.size() >= 17 && classify(keyword) != ClsRec::None) || is_type_object_keyword(keyword);
}

ClassificationGraph build_graph(const EntityTable& table) {
  ClassificationGraph g;
  g.associations.reserve(4096);
  g.systems.reserve(112);
  g.references.reserve(1792);
  g.element_types.reserve(28672);
  g.type_objects.reserve(896);

  // What a keyword's records are: a classification record, a type object, or of no interest.
  struct Role {
    ClsRec kind = ClsRec::None;
    bool type_object = false;
    explicit operator bool() const { return kind != ClsRec::None || type_object; }
  };
  ArgList args = new_arg_list(12);
  visit_records_by_keyword(
      table,
      [](std::string_view kw) {
        const ClsRec kind = kw.size() >= 17 ? classify(kw) : ClsRec::None;
        // type_object is set only when kind is None, so a visited record of kind None is certain
        // to be a type object.
        return Role{kind, kind == ClsRec::None && is_type_object_keyword(kw)};
      },
      [&](std::size_t, StepId id, const RecordText& rec, const Role& role) {
        const ClsRec kind = role.kind;
        if (kind == ClsRec::None) {
          g.type_objects.insert(id);
          return;
        }
        split_args_into(rec.args, args);
        switch (kind) {
          case ClsRec::Classification:
            g.systems.insert_or_assign(
                id, ClassificationSystem{text_arg(args, 0), text_arg(args, 1), text_arg(args, 3)});
            break;
          case ClsRec::Reference: {
            std::optional<StepId> source;
            // A reference with fewer than four arguments is still kept, just without a source to
            // follow.
            if (args.size() > 3) source = parse_value(args[3]).as_ref();
            g.references.insert_or_assign(
                id, ClassificationReference{source, text_arg(args, 0), text_arg(args, 1), text_arg(args, 2)});
            break;
          }
          case ClsRec::Associates: {
            if (args.size() < 6) break;
            const std::optional<StepId> cls = parse_value(args[5]).as_ref();
            if (!cls) break;
            // One pair per object, repeats included: objects (#10,#11) with classification #50
            // give (10,50) and (11,50).
            for (StepId o : refs_arg(args, 4)) g.associations.emplace_back(o, *cls);
            break;
          }
          case ClsRec::DefinesByType: {
            if (args.size() < 6) break;
            const std::optional<StepId> type = parse_value(args[5]).as_ref();
            if (!type) break;
            // An object has one type here: when several relationships name it, the one visited
            // last wins.
            for (StepId o : refs_arg(args, 4)) g.element_types[o] = *type;
            break;
          }
          case ClsRec::ExternalReference: {
            if (args.size() < 4) break;
            // The order is reversed from the two relationships above: the single reference comes
            // first, at 2, and the objects follow at 3.
            const std::optional<StepId> ref = parse_value(args[2]).as_ref();
            if (!ref) break;
            for (StepId o : refs_arg(args, 3)) g.external_references.emplace_back(o, *ref);
            break;
          }
          case ClsRec::None:
            break;
        }
      });
  return g;
}

namespace {

// Whether classification `cls` gives a row to whoever carries it: an object without a GlobalId
// is noted as left out only where it loses rows.
bool gives_row(const ClassificationGraph& graph, StepId cls) {
  // Tries the real append on throwaway rows, so the answer cannot drift from what
  // push_classification_row accepts.
  ClassificationRows rows;
  return push_classification_row(rows, {}, cls, graph.references, graph.systems, RowSource::Instance);
}

}  // namespace

ClassificationRows extract(const EntityTable& table, const GuidIndex& guids) {
  const ClassificationGraph graph = build_graph(table);
  ClassificationRows rows;
  HashMap<StepId, std::vector<StepId>> type_classifications;
  type_classifications.reserve(448);
  HashSet<StepId> classified;
  classified.reserve(graph.associations.size());

  for (const auto& [object, cls] : graph.associations) {
    // Done before the GlobalId test, so a type object without a GlobalId still passes its
    // classifications on to its elements.
    if (graph.type_objects.contains(object)) type_classifications[object].push_back(cls);
    const std::optional<std::string_view> g = guids.find(object);
    if (!g) {
      if (gives_row(graph, cls)) guids.left_out(object);
      continue;
    }
    if (push_classification_row(rows, *g, cls, graph.references, graph.systems,
                                RowSource::Instance)) {
      // Only a row that was made counts: an object whose associations all lead nowhere can still
      // inherit from its type.
      classified.insert(object);
    }
  }

  if (type_classifications.empty() || graph.element_types.empty()) return rows;
  // Hash map order is not stable, so the pairs are sorted to give the inherited rows a fixed
  // order, by object id.
  std::vector<std::pair<StepId, StepId>> typed(graph.element_types.begin(), graph.element_types.end());
  std::sort(typed.begin(), typed.end());
  for (const auto& [object, type] : typed) {
    // An object's own classification replaces those of its type; the two are not merged.
    if (classified.contains(object)) continue;
    auto tc = type_classifications.find(type);
    if (tc == type_classifications.end()) continue;
    const std::optional<std::string_view> g = guids.find(object);
    if (!g) {
      if (std::any_of(tc->second.begin(), tc->second.end(), [&](StepId cls) { return gives_row(graph, cls); }))
        guids.left_out(object);
      continue;
    }
    for (StepId cls : tc->second) {
      push_classification_row(rows, *g, cls, graph.references, graph.systems, RowSource::Type);
    }
  }
  return rows;
}

}  // namespace classifications

bool push_classification_row(ClassificationRows& rows, std::string_view guid, StepId classification,
                             const HashMap<StepId, ClassificationReference>& references,
                             const HashMap<StepId, ClassificationSystem>& systems, RowSource source) {
  const ClassificationSystem* system = nullptr;
  const ClassificationReference* reference = nullptr;
  if (auto r = references.find(classification); r != references.end()) {
    reference = &r->second;
    // Follow ReferencedSource links to the system, stopping at a cycle, a broken link or after
    // kMaxReferenceChain links.
    StepId visited[kMaxReferenceChain + 1];
    // n_visited and links both start at 1 and grow together, and the loop stops once links reaches
    // kMaxReferenceChain, so the array cannot overflow. With #3 -> #2 -> system #1, visited
    // becomes 3, 2 and the system is found at links = 2, if the limit allows two links.
    std::size_t n_visited = 0;
    visited[n_visited++] = classification;
    std::optional<StepId> current = reference->referenced_source;
    std::size_t links = 1;  // links followed to reach `current`
    while (current) {
      // Tested before the limit, so a system exactly kMaxReferenceChain links away is still found.
      if (auto s = systems.find(*current); s != systems.end()) {
        system = &s->second;
        break;
      }
      if (links >= kMaxReferenceChain) break;
      if (std::find(visited, visited + n_visited, *current) != visited + n_visited) break;
      auto next = references.find(*current);
      // Any break here leaves system null, yet the row is still made from the reference's own
      // fields.
      if (next == references.end() || !next->second.referenced_source) break;
      visited[n_visited++] = *current;
      current = next->second.referenced_source;
      ++links;
    }
  } else if (auto s = systems.find(classification); s != systems.end()) {
    system = &s->second;
  } else {
    // Nothing has been appended yet, so an id that is neither a reference nor a system leaves the
    // rows untouched.
    return false;
  }

  // The columns are parallel: each gets exactly one entry per row, an empty one where a value is
  // absent, or later rows would fall out of step.
  rows.guid.push_back(guid);
  rows.system_name.push_back(system ? view(system->name) : std::nullopt);
  rows.edition.push_back(system ? view(system->edition) : std::nullopt);
  rows.identification.push_back(reference ? view(reference->identification) : std::nullopt);
  rows.name.push_back(reference ? view(reference->name) : std::nullopt);
  rows.location.push_back(reference ? view(reference->location) : std::nullopt);
  rows.source.push_back(system ? view(system->source) : std::nullopt);
  rows.assignment_source.push_back(source);
  return true;
}

}  // namespace brenlow
