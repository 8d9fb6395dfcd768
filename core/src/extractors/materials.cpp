/*
 * Turns the material records of an entity table into rows that pair an object's GlobalId with a
 * material or a part of a material set. Records are first classified by keyword and gathered into
 * a MaterialGraph of maps keyed by step id; rows are made only once that graph is complete, so a
 * relationship may refer to records that stand later in the table. Objects with associations of
 * their own come first, in association order, followed by the elements that take their type's.
 * Where work is split among tasks, each task fills its own part and the parts are joined in table
 * or association order, which keeps the later-record-wins rule and the row order of a serial run.
 */
#include "extractors/materials.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <utility>

#include "extractors/property_graph.h"
#include "extractors/set_walk.h"

namespace brenlow {

std::string_view material_role_text(MaterialRole role) {
  switch (role) {
    case MaterialRole::Direct:
      return "direct";
    case MaterialRole::List:
      return "list";
    case MaterialRole::Constituent:
      return "constituent";
    case MaterialRole::Profile:
      return "profile";
    case MaterialRole::Layer:
      return "layer";
    case MaterialRole::Unknown:
      return "unknown";
  }
  // Reached only when role holds a number that is not one of the enumerators, for example after a
  // cast.
  return "unknown";
}

namespace {

// Tells add_graph_record which argument positions to read and which map to fill. Subtypes have no
// value here, since classify gives them their parent's.
enum class MatRec : std::uint8_t {
  Material,
  MaterialList,
  Layer,
  LayerSet,
  Profile,
  ProfileSet,
  Constituent,
  ConstituentSet,
  LayerSetUsage,
  ProfileSetUsage,
  AssociatesMaterial,
  DefinesByType,
};

// The array size is written out, so a new entry must raise it too. The parents named in kSubtypes
// are compared with these names by plain equality and have to be spelled exactly as here.
constexpr std::array<std::pair<std::string_view, MatRec>, 12> kRecords = {{
    {"IFCMATERIAL", MatRec::Material},
    {"IFCMATERIALLIST", MatRec::MaterialList},
    {"IFCMATERIALLAYER", MatRec::Layer},
    {"IFCMATERIALLAYERSET", MatRec::LayerSet},
    {"IFCMATERIALPROFILE", MatRec::Profile},
    {"IFCMATERIALPROFILESET", MatRec::ProfileSet},
    {"IFCMATERIALCONSTITUENT", MatRec::Constituent},
    {"IFCMATERIALCONSTITUENTSET", MatRec::ConstituentSet},
    {"IFCMATERIALLAYERSETUSAGE", MatRec::LayerSetUsage},
    {"IFCMATERIALPROFILESETUSAGE", MatRec::ProfileSetUsage},
    {"IFCRELASSOCIATESMATERIAL", MatRec::AssociatesMaterial},
    {"IFCRELDEFINESBYTYPE", MatRec::DefinesByType},
}};

// Subtypes of the material records above (IFCMATERIALLAYERWITHOFFSETS, ...): each starts with
// its parent's attributes and is read as that parent.
struct Subtype {
  std::string_view keyword;
  // Has to be a name in kRecords; an entry with another parent is never classified.
  std::string_view parent;
};
constexpr Subtype kSubtypes[] = {
#include "generated/material_subtypes.inc"
};

// Tries the record names themselves, then the subtypes, whose parent is looked up in turn: an
// entry with parent IFCMATERIALLAYER yields MatRec::Layer. An empty result means the keyword is no
// material record, though it may still be a type object's.
std::optional<MatRec> classify(std::string_view kw) {
  // Eleven is the length of IFCMATERIAL, the shortest name in kRecords. The check also makes
  // reading kw[3] below valid.
  if (kw.size() < 11) return std::nullopt;
  const unsigned char c = ascii_upper(static_cast<unsigned char>(kw[3]));
  // The names in kRecords go on after IFC with M (IFCMATERIAL...) or R (IFCREL...), so one letter
  // turns away other keywords before any name is compared. A record kind or subtype with another
  // fourth letter would need this test widened.
  if (c != 'M' && c != 'R') return std::nullopt;
  for (const auto& [name, rec] : kRecords) {
    if (keyword_is(kw, name)) return rec;
  }
  for (const auto& [name, parent] : kSubtypes) {
    if (!keyword_is(kw, name)) continue;
    for (const auto& [known, rec] : kRecords) {
      if (known == parent) return rec;
    }
  }
  return std::nullopt;
}

// A record with too few arguments is read as if the text were absent, so shorter forms of a record
// need no handling by the caller.
std::optional<std::string> text_arg(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return std::nullopt;
  StepValue v = parse_value(args[i]);
  if (!v.is_text()) return std::nullopt;
  return std::move(v.text());
}

std::optional<StepId> ref_arg(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return std::nullopt;
  return parse_value(args[i]).as_ref();
}

std::optional<double> number_arg(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return std::nullopt;
  return parse_value(args[i]).as_real();
}

// A missing argument or one that is not a list gives no members. The set is still stored under its
// id, and material_rows_for then gives no rows for it instead of an Unknown row.
std::vector<StepId> members_arg(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return {};
  StepValue v = parse_value(args[i]);
  if (!v.is_list()) return {};
  return ref_items(v.slice());
}

// Argument 4 of a relationship: one reference, or the references of a list.
std::vector<StepId> related_objects(const ArgList& args) {
  // args[4] is read without a bounds check; both callers have already made sure of at least 6
  // arguments.
  StepValue v = parse_value(args[4]);
  if (v.is_ref()) return {v.ref()};
  if (v.is_list()) return ref_items(v.slice());
  return {};
}

}  // namespace

namespace materials {

namespace {

// Whether material select `select` gives a row to whoever carries it: an object without a
// GlobalId is noted as left out only where it loses rows.
bool gives_rows(const MaterialGraph& graph, StepId select, double unit_scale) {
  // Builds the rows into a scratch table and looks only at their number, so the answer follows
  // material_rows_for exactly. An empty set gives false, while an id of no known kind gives true
  // because of its Unknown row.
  MaterialRows rows;
  material_rows_for(graph, rows, {}, select, RowSource::Instance, unit_scale);
  return rows.size() > 0;
}

// The rows of the stretches, in stretch order, each stretch's rows let go once joined. The
// columns are joined one after another, the stretches of each side by side.
template <class Stretch>
MaterialRows join_stretches(std::vector<Stretch>& stretches, const ParallelFor& parallel_for) {
  if (stretches.empty()) return {};
  // Covers the run without parallel_for, which has at most one stretch; join_parts below is
  // therefore reached only with a parallel_for that can be called.
  if (stretches.size() == 1) return std::move(stretches[0].rows);
  std::vector<MaterialRows> parts;
  parts.reserve(stretches.size());
  for (Stretch& s : stretches) parts.push_back(std::move(s.rows));
  MaterialRows rows;
  // Each column of MaterialRows has to be named here. One left out would stay empty whenever there
  // is more than one stretch, and the columns would no longer line up.
  set_walk::join_parts(rows, parts, parallel_for, &MaterialRows::guid, &MaterialRows::role,
                       &MaterialRows::layer_index, &MaterialRows::material_name,
                       &MaterialRows::layer_thickness_mm, &MaterialRows::category, &MaterialRows::fraction,
                       &MaterialRows::source);
  return rows;
}

}  // namespace

// Applies the same two tests as graph_role and has to change together with it, or callers would be
// told wrongly which records build_graph uses.
bool reads_keyword(std::string_view keyword) {
  return classify(keyword).has_value() || is_type_object_keyword(keyword);
}

namespace {

// What a keyword's records are to the material graph: a material record, a type object, or of no
// interest.
struct GraphRole {
  std::optional<MatRec> kind;
  bool type_object = false;
  // False marks a keyword whose records are skipped without being split into arguments.
  explicit operator bool() const { return kind || type_object; }
};

GraphRole graph_role(std::string_view kw) {
  const std::optional<MatRec> kind = classify(kw);
  // A material record is never also a type object: kind decides first, and add_graph_record looks
  // at type_object only through the absence of kind.
  return GraphRole{kind, !kind && is_type_object_keyword(kw)};
}

// Adds record #id (of role `role`) to the graph: each later record of an id replaces the one
// before, as the table's order has them.
void add_graph_record(MaterialGraph& g, ArgList& args, StepId id, const RecordText& rec, const GraphRole& role) {
  // Callers pass only roles that test true, so no kind means a type object. Its id is all the
  // graph needs, and its arguments are not split.
  if (!role.kind) {
    g.type_ids.insert(id);
    return;
  }
  split_args_into(rec.args, args);
  switch (*role.kind) {
    case MatRec::Material:
      g.material_defs.insert_or_assign(id, MaterialDef{text_arg(args, 0), text_arg(args, 2)});
      break;
    case MatRec::MaterialList:
      g.material_lists.insert_or_assign(id, members_arg(args, 0));
      break;
    case MatRec::Layer:
      // The measure of a layer is its thickness, in file units until part_rows scales it. A record
      // with only three arguments has neither name nor category, and part_rows then takes both
      // from the material.
      g.layers.insert_or_assign(
          id, MaterialPart{ref_arg(args, 0), number_arg(args, 1), text_arg(args, 3), text_arg(args, 5)});
      break;
    case MatRec::LayerSet:
      g.layer_sets.insert_or_assign(id, members_arg(args, 0));
      g.set_names.insert_or_assign(id, text_arg(args, 1));
      break;
    case MatRec::Profile:
      // Profiles have no measure, so their rows carry neither thickness nor fraction.
      g.profiles.insert_or_assign(
          id, MaterialPart{ref_arg(args, 2), std::nullopt, text_arg(args, 0), text_arg(args, 5)});
      break;
    case MatRec::ProfileSet:
      g.profile_sets.insert_or_assign(id, members_arg(args, 2));
      g.set_names.insert_or_assign(id, text_arg(args, 0));
      break;
    case MatRec::Constituent:
      // Here the measure is the fraction, which part_rows passes on unscaled.
      g.constituents.insert_or_assign(
          id, MaterialPart{ref_arg(args, 2), number_arg(args, 3), text_arg(args, 0), text_arg(args, 4)});
      break;
    case MatRec::ConstituentSet:
      g.constituent_sets.insert_or_assign(id, members_arg(args, 2));
      g.set_names.insert_or_assign(id, text_arg(args, 0));
      break;
    case MatRec::LayerSetUsage:
    case MatRec::ProfileSetUsage:
      // Both usage kinds share one map, because material_rows_for tries the target as a profile
      // set and then as a layer set. A usage without a reference is not stored and ends as an
      // Unknown row.
      if (auto target = ref_arg(args, 0)) g.set_usages.insert_or_assign(id, *target);
      break;
    case MatRec::AssociatesMaterial: {
      // Six arguments cover both args[5], the material select, and args[4], which related_objects
      // reads unchecked.
      if (args.size() < 6) break;
      const std::optional<StepId> select = parse_value(args[5]).as_ref();
      if (!select) break;
      // One pair per object, with no removal of duplicates: an object named by two relationships
      // gets the rows of both.
      for (StepId o : related_objects(args)) g.associations.emplace_back(o, *select);
      break;
    }
    case MatRec::DefinesByType: {
      if (args.size() < 6) break;
      const std::optional<StepId> type = parse_value(args[5]).as_ref();
      if (!type) break;
      // Unlike associations, an element keeps a single type: the last relationship read for it
      // replaces the earlier one.
      for (StepId o : related_objects(args)) g.element_type[o] = *type;
      break;
    }
  }
}

// Moves `parts`, the graphs of consecutive stretches of records in table order, into `g`: the
// records of a later part replace those of the same ids, the associations follow in order. Each
// field is merged by a task of its own, its room made once, and its parts let go as it goes.
void merge_graphs(MaterialGraph& g, std::vector<MaterialGraph>& parts, const ParallelFor& parallel_for) {
  // Merges one map member. Walking the parts in order with insert_or_assign is what lets a later
  // record win; the reserved room counts an id once per part holding it, so it may be more than
  // needed.
  auto merge = [&](auto MaterialGraph::*field) {
    auto& to = g.*field;
    std::size_t n = to.size();
    for (const MaterialGraph& part : parts) n += (part.*field).size();
    to.reserve(n);
    for (MaterialGraph& part : parts) {
      // Takes the map out of the part, so its memory is freed at the end of this turn of the loop
      // and not after the whole merge.
      auto from = std::exchange(part.*field, {});
      for (auto& [id, value] : from) to.insert_or_assign(id, std::move(value));
    }
  };
  // Each task touches one member of g and the same member of the parts, so the tasks need no
  // locks. A member added to MaterialGraph needs a task here, or it would be filled in a serial
  // read and lost in a parallel one.
  const std::function<void()> fields[] = {
      [&] {
        std::size_t n = g.associations.size();
        for (const MaterialGraph& part : parts) n += part.associations.size();
        g.associations.reserve(n);
        for (MaterialGraph& part : parts) {
          const auto from = std::exchange(part.associations, {});
          g.associations.insert(g.associations.end(), from.begin(), from.end());
        }
      },
      [&] { merge(&MaterialGraph::material_defs); },
      [&] { merge(&MaterialGraph::layer_sets); },
      [&] { merge(&MaterialGraph::set_usages); },
      [&] { merge(&MaterialGraph::layers); },
      [&] { merge(&MaterialGraph::material_lists); },
      [&] { merge(&MaterialGraph::constituent_sets); },
      [&] { merge(&MaterialGraph::constituents); },
      [&] { merge(&MaterialGraph::profile_sets); },
      [&] { merge(&MaterialGraph::profiles); },
      [&] { merge(&MaterialGraph::set_names); },
      [&] { merge(&MaterialGraph::element_type); },
      [&] {
        std::size_t n = g.type_ids.size();
        for (const MaterialGraph& part : parts) n += part.type_ids.size();
        g.type_ids.reserve(n);
        for (MaterialGraph& part : parts) {
          const auto from = std::exchange(part.type_ids, {});
          g.type_ids.insert(from.begin(), from.end());
        }
      },
  };
  parallel_for(std::size(fields), [&](std::size_t i) { fields[i](); });
}

}  // namespace

MaterialGraph build_graph(const EntityTable& table, const ParallelFor& parallel_for) {
  MaterialGraph g;
  // These figures are starting room only, to spare early regrowth; the containers grow past them
  // as needed.
  g.associations.reserve(8192);
  g.material_defs.reserve(3584);
  g.layer_sets.reserve(896);
  g.set_usages.reserve(896);
  g.layers.reserve(7168);
  g.material_lists.reserve(448);
  g.constituent_sets.reserve(448);
  g.constituents.reserve(3584);
  g.profile_sets.reserve(448);
  g.profiles.reserve(1792);
  g.set_names.reserve(896);
  g.element_type.reserve(28672);
  g.type_ids.reserve(896);

  // A large table is read in stretches side by side, each into a graph of its own, which are
  // then merged in table order.
  constexpr std::size_t kStretch = 16384;
  const std::size_t n = table.size();
  // Below 32768 records, or without a parallel_for, the records go straight into g and nothing has
  // to be merged.
  if (!parallel_for || n < 2 * kStretch) {
    ArgList args = new_arg_list(12);
    visit_records_by_keyword(table, graph_role, [&](std::size_t, StepId id, const RecordText& rec, const GraphRole& role) {
      add_graph_record(g, args, id, rec, role);
    });
    return g;
  }
  // Roles are worked out once per distinct keyword, before the tasks start. The tasks then only
  // read this vector, indexed by each record's keyword index.
  std::vector<GraphRole> roles;
  roles.reserve(table.keywords().size());
  for (std::string_view kw : table.keywords()) roles.push_back(graph_role(kw));
  // Rounds up so that a last, shorter stretch gets its part: 40000 records make 3 parts, the third
  // holding records 32768 to 39999.
  std::vector<MaterialGraph> parts((n + kStretch - 1) / kStretch);
  parallel_for(parts.size(), [&](std::size_t k) {
    // add_graph_record refills args for each record, so each task needs a list of its own.
    ArgList args = new_arg_list(12);
    for (std::size_t i = k * kStretch; i < std::min(n, (k + 1) * kStretch); ++i) {
      const GraphRole& role = roles[table.keyword_index(i)];
      if (role) add_graph_record(parts[k], args, table.ids[i], table.record_at(i), role);
    }
  });
  merge_graphs(g, parts, parallel_for);
  return g;
}

MaterialRows extract(const EntityTable& table, const GuidIndex& guids, double unit_scale,
                     const ParallelFor& parallel_for) {
  const MaterialGraph graph = build_graph(table, parallel_for);
  const std::vector<std::pair<StepId, StepId>>& associations = graph.associations;

  // Instance phase: every association in order. A type object's associations give its own rows
  // and are remembered for its occurrences.
  HashMap<StepId, std::vector<StepId>> type_selects;
  // Selects are kept in association order per type, so an occurrence gets its rows in the same
  // order as the type itself.
  if (!graph.type_ids.empty()) {
    type_selects.reserve(448);
    for (const auto& [object, select] : associations) {
      if (graph.type_ids.contains(object)) type_selects[object].push_back(select);
    }
  }
  // With parallel_for, the associations in stretches side by side: each stretch's rows, and the
  // objects that took them, are its own, joined in stretch order afterwards. Without it, one
  // stretch of them all.
  constexpr std::size_t kStretch = 4096;
  struct Stretch {
    MaterialRows rows;
    std::vector<StepId> associated;
  };
  // Without parallel_for the stretch is as long as the list, and the floor of 1 avoids dividing by
  // zero when there are no associations. With it, 10000 associations make 3 stretches, the last of
  // 1808.
  const std::size_t per_stretch = parallel_for ? kStretch : std::max<std::size_t>(associations.size(), 1);
  std::vector<Stretch> stretches((associations.size() + per_stretch - 1) / per_stretch);
  // Writes only to stretch k. The graph and associations are just read, while guids is used by
  // several tasks at once, left_out included.
  const auto run_stretch = [&](std::size_t k) {
    Stretch& s = stretches[k];
    const std::size_t end = std::min(associations.size(), (k + 1) * per_stretch);
    for (std::size_t i = k * per_stretch; i < end; ++i) {
      const auto& [object, select] = associations[i];
      const std::optional<std::string_view> g = guids.find(object);
      if (!g) {
        if (gives_rows(graph, select, unit_scale)) guids.left_out(object);
        continue;
      }
      material_rows_for(graph, s.rows, *g, select, RowSource::Instance, unit_scale);
      // Noted even when the select gave no rows: an object associated with an empty set still
      // counts as having its own material and does not fall back to its type's.
      s.associated.push_back(object);
    }
  };
  if (stretches.size() > 1) {
    parallel_for(stretches.size(), run_stretch);
  } else if (stretches.size() == 1) {
    run_stretch(0);
  }
  // Moves the rows out of the stretches but leaves their associated lists, which the type phase
  // still reads.
  MaterialRows rows = join_stretches(stretches, parallel_for);

  // Type phase: elements without an association of their own take all of their type's, by
  // ascending element id.
  if (type_selects.empty() || graph.element_type.empty()) return rows;
  HashSet<StepId> associated_objects;
  associated_objects.reserve(associations.size());
  for (const Stretch& s : stretches) associated_objects.insert(s.associated.begin(), s.associated.end());
  // Copied out and sorted because a hash map has no dependable order; the rows would otherwise
  // come out in an order that depends on the map.
  std::vector<std::pair<StepId, StepId>> typed(graph.element_type.begin(), graph.element_type.end());
  std::sort(typed.begin(), typed.end());
  for (const auto& [element, type] : typed) {
    if (associated_objects.contains(element)) continue;
    auto ts = type_selects.find(type);
    if (ts == type_selects.end()) continue;
    const std::optional<std::string_view> g = guids.find(element);
    if (!g) {
      // The element is noted once, at the first select that would have given it rows, however many
      // its type has.
      for (StepId select : ts->second) {
        if (gives_rows(graph, select, unit_scale)) {
          guids.left_out(element);
          break;
        }
      }
      continue;
    }
    for (StepId select : ts->second) {
      material_rows_for(graph, rows, *g, select, RowSource::Type, unit_scale);
    }
  }
  return rows;
}

}  // namespace materials

namespace {

// The view points into the graph's string, so it must not be used after the graph is changed or
// destroyed.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// A part's own name and category, each falling back to its material's when absent.
void part_rows(const MaterialGraph& graph, MaterialRows& rows, std::string_view guid,
               const std::vector<StepId>& members, const HashMap<StepId, MaterialPart>& parts,
               MaterialRole role, RowSource source, double unit_scale) {
  if (members.empty() || parts.empty()) return;
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto p = parts.find(members[i]);
    // A member that is not a known part of this kind is skipped, but its position still counts: if
    // the second of three members is unknown, the rows have indexes 0 and 2.
    if (p == parts.end()) continue;
    const MaterialPart& part = p->second;
    const MaterialDef* material = nullptr;
    // A part without a material, or with one that is not in the graph, still gives a row, with
    // whatever name and category it has itself.
    if (part.material) {
      if (auto m = graph.material_defs.find(*part.material); m != graph.material_defs.end()) {
        material = &m->second;
      }
    }
    std::optional<std::string_view> name = view(part.name);
    if (!name && material) name = view(material->name);
    std::optional<std::string_view> category = view(part.category);
    if (!category && material) category = view(material->category);
    std::optional<double> thickness, fraction;
    // unit_scale takes the file's length to metres and 1000 takes it on to millimetres: a measure
    // of 0.2 with scale 1 gives 200, and so does 200 with scale 0.001.
    if (role == MaterialRole::Layer && part.measure) thickness = (*part.measure * unit_scale) * 1000.0;
    if (role == MaterialRole::Constituent) fraction = part.measure;
    // Positions beyond the signed 32-bit range cannot arise from a file of sane size; saturate.
    const auto index = static_cast<std::int32_t>(std::min<std::size_t>(i, INT32_MAX));
    push_material_row(rows, guid, role, index, name, thickness, category, fraction, source);
  }
}

}  // namespace

// Finds what select is by trying the graph's maps in turn; the first that holds the id decides,
// and its rows are appended to those already there. A known but empty list or set gives no rows,
// while an unknown id gives one Unknown row.
void material_rows_for(const MaterialGraph& graph, MaterialRows& rows, std::string_view guid,
                       StepId select, RowSource source, double unit_scale) {
  if (auto m = graph.material_defs.find(select); m != graph.material_defs.end()) {
    // A layer index of -1 marks a row that is not a member of any list or set; Unknown rows carry
    // it too.
    push_material_row(rows, guid, MaterialRole::Direct, -1, view(m->second.name), std::nullopt,
                      view(m->second.category), std::nullopt, source);
    return;
  }
  if (auto l = graph.material_lists.find(select); l != graph.material_lists.end()) {
    if (l->second.empty() || graph.material_defs.empty()) return;
    const std::vector<StepId>& members = l->second;
    for (std::size_t i = 0; i < members.size(); ++i) {
      auto m = graph.material_defs.find(members[i]);
      if (m == graph.material_defs.end()) continue;
      // The index is the position in the list as written, so members without a material definition
      // leave gaps.
      const auto index = static_cast<std::int32_t>(std::min<std::size_t>(i, INT32_MAX));
      push_material_row(rows, guid, MaterialRole::List, index, view(m->second.name), std::nullopt,
                        view(m->second.category), std::nullopt, source);
    }
    return;
  }
  if (auto c = graph.constituent_sets.find(select); c != graph.constituent_sets.end()) {
    part_rows(graph, rows, guid, c->second, graph.constituents, MaterialRole::Constituent, source,
              unit_scale);
    return;
  }
  StepId target = select;
  // A usage is followed for one step, to the set it names. An id that is no usage stays as it is,
  // so sets associated directly take the same path.
  if (auto u = graph.set_usages.find(select); u != graph.set_usages.end()) target = u->second;
  if (auto p = graph.profile_sets.find(target); p != graph.profile_sets.end()) {
    part_rows(graph, rows, guid, p->second, graph.profiles, MaterialRole::Profile, source, unit_scale);
    return;
  }
  if (auto l = graph.layer_sets.find(target); l != graph.layer_sets.end()) {
    part_rows(graph, rows, guid, l->second, graph.layers, MaterialRole::Layer, source, unit_scale);
    return;
  }
  // Also reached by a usage whose target is not a known set, and by a single layer, profile or
  // constituent associated directly, since those maps are not tried here.
  push_material_row(rows, guid, MaterialRole::Unknown, -1, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, source);
}

// Appends exactly one entry to each column, absent values included, so that index i means the same
// row in all of them. Rows should be added only through here; a new column needs its push here and
// its place in join_stretches.
void push_material_row(MaterialRows& rows, std::string_view guid, MaterialRole role,
                       std::int32_t layer_index, std::optional<std::string_view> material_name,
                       std::optional<double> layer_thickness_mm,
                       std::optional<std::string_view> category, std::optional<double> fraction,
                       RowSource source) {
  rows.guid.push_back(guid);
  rows.role.push_back(role);
  rows.layer_index.push_back(layer_index);
  rows.material_name.push_back(material_name);
  rows.layer_thickness_mm.push_back(layer_thickness_mm);
  rows.category.push_back(category);
  rows.fraction.push_back(fraction);
  rows.source.push_back(source);
}

}  // namespace brenlow
