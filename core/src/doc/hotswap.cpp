/*
 * Replaces the body geometry of one product, found by its GlobalId, with a given triangle mesh.
 * run_hotswap checks the mesh, finds the product's shape and body representation, builds new
 * records above the highest id in use and repoints the representation at them. gc_old_items then
 * works out which old records nothing else needs, and its OldItemsCleanup tells HotswapOutput
 * which source records to skip, rewrite or keep. The document itself is not modified, and the
 * output borrows its bytes, so the document must outlive the output.
 */
#include "doc/hotswap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "doc/body_rep_doc.h"
#include "doc/emit.h"
#include "doc/step_fmt.h"
#include "doc/subset.h"
#include "header.h"
#include "util/stop.h"

namespace brenlow::doc {

namespace {

HotswapError error(HotswapError::Kind k, std::string payload = {}) { return HotswapError{k, std::move(payload)}; }

HotswapError bad_mesh(std::string msg) { return error(HotswapError::Kind::BadMesh, std::move(msg)); }
HotswapError malformed(std::string msg) { return error(HotswapError::Kind::Malformed, std::move(msg)); }

// The schema name of the HEADER's FILE_SCHEMA, read from the text before the first record with
// the DATA section as the document located it; empty when there is none.
std::string file_schema_name(const EditableDoc& doc) { return parse_header(doc.prefix(), doc.section).schema; }

// Looks at the first four characters only, so "IFC4" and "IFC4X3" both match while "IFC2X3" does
// not.
bool names_ifc4(std::string_view name) {
  return name.size() > 3 && ascii_iequals(name.substr(0, 3), "IFC") && name[3] == '4';
}

// Accepts "IFC4X3" and longer names such as "IFC4X3_ADD2", but neither plain "IFC4" nor "IFC4X1"
// and "IFC4X2", whose point list is written without the extra argument.
bool names_point_tags(std::string_view name) {
  return name.size() >= 6 && ascii_iequals(name.substr(0, 5), "IFC4X") && name[5] >= '3' && name[5] <= '9';
}

// Arguments count from zero, so 6 is the seventh. Only the first reference found there is used.
std::optional<StepId> product_shape_id(const EditableDoc& doc, StepId product) {
  std::vector<StepId> r = record_ref_list(doc, product, 6, false);
  if (r.empty()) return std::nullopt;
  return r[0];
}

// Replaces the byte range of argument `index` of a record text by a list of references.
std::optional<std::string> with_ref_list(std::string_view text, std::size_t index,
                                         const std::vector<StepId>& ids) {
  // The span holds begin and end offsets into `text`, and everything outside it is copied byte for
  // byte. With ids 7 and 9 the argument becomes (#7,#9).
  auto span = arg_span(text, index);
  if (!span) return std::nullopt;
  std::string out(text.substr(0, span->first));
  out += '(';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("#{}", ids[i]);
  }
  out += ')';
  out.append(text.substr(span->second));
  return out;
}

}  // namespace

std::string HotswapError::display() const {
  switch (kind) {
    case Kind::UnknownGlobalId: return fmt::format("unknown GlobalId: {}", payload);
    case Kind::NoRepresentation: return "product has no Representation";
    case Kind::NoBodyRep: return "product has no body shape representation";
    case Kind::BadMesh: return fmt::format("bad mesh: {}", payload);
    case Kind::Malformed: return fmt::format("malformed record: {}", payload);
    case Kind::UnreadableRecord: return payload;
  }
  return payload;
}

// An absent record, one that does not parse and an argument without references all give an empty
// list, so a caller cannot tell these cases apart.
std::vector<StepId> record_ref_list(const EditableDoc& doc, StepId id, std::size_t index,
                                    bool expect_list) {
  auto text = record_text(doc, id);
  if (!text) return {};
  auto rec = parse_record(*text);
  if (!rec) return {};
  return arg_refs(split_args(rec->args), index, expect_list);
}

bool schema_is_ifc4(const EditableDoc& doc) { return names_ifc4(file_schema_name(doc)); }

bool schema_has_point_tags(const EditableDoc& doc) { return names_point_tags(file_schema_name(doc)); }

// Uses the consecutive ids base + 1 to base + count. The caller must have checked that every
// triangle index is below vertices.size() and that these ids fit in StepId.
GeometryBlock build_geometry_records(const GeometryDialect& dialect, StepId base,
                                     const std::vector<Vertex>& vertices,
                                     const std::vector<Triangle>& triangles) {
  GeometryBlock b;
  const std::uint64_t n = vertices.size();
  const std::uint64_t m = triangles.size();
  if (dialect.ifc4) {
    b.text.reserve(40 * n + 20 * m + 64);
    const StepId points = base + 1;
    const StepId faces = base + 2;
    b.text += fmt::format("#{}=IFCCARTESIANPOINTLIST3D((", points);
    for (std::size_t i = 0; i < vertices.size(); ++i) {
      if (i) b.text += ',';
      append_step_point3(b.text, vertices[i][0], vertices[i][1], vertices[i][2]);
    }
    // The schemas with point tags have one more argument in the point list, written here as unset.
    b.text += dialect.point_tags ? "),$);\n" : "));\n";
    b.text += fmt::format("#{}=IFCTRIANGULATEDFACESET(#{},$,$,(", faces, points);
    for (std::size_t k = 0; k < triangles.size(); ++k) {
      if (k) b.text += ',';
      const Triangle& t = triangles[k];
      // The face set numbers its points from 1, so triangle {0,1,2} is written (1,2,3). Widening
      // to 64 bits first keeps the addition from wrapping.
      b.text += fmt::format("({},{},{})", std::uint64_t{t[0]} + 1, std::uint64_t{t[1]} + 1,
                            std::uint64_t{t[2]} + 1);
    }
    b.text += "),$);\n";
    b.rep_type = "Tessellation";
    b.top_item = faces;
    b.count = 2;
    return b;
  }
  b.text.reserve(48 * (n + 3 * m) + 64);
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    b.text += fmt::format("#{}=IFCCARTESIANPOINT(", base + 1 + i);
    append_step_point3(b.text, vertices[i][0], vertices[i][1], vertices[i][2]);
    b.text += ");\n";
  }
  std::string shell_faces;
  for (std::size_t k = 0; k < triangles.size(); ++k) {
    const Triangle& t = triangles[k];
    // Each triangle takes three ids after the n points: loop, bound and face. With base 100, 4
    // vertices and 2 triangles, the points are #101 to #104, the loops #105 and #108, the shell
    // #111 and the surface model #112, which makes 12 records.
    const StepId loop = base + n + 1 + 3 * k;
    b.text += fmt::format("#{}=IFCPOLYLOOP((#{},#{},#{}));\n", loop, base + 1 + t[0], base + 1 + t[1],
                          base + 1 + t[2]);
    b.text += fmt::format("#{}=IFCFACEOUTERBOUND(#{},.T.);\n", loop + 1, loop);
    b.text += fmt::format("#{}=IFCFACE((#{}));\n", loop + 2, loop + 1);
    if (k) shell_faces += ',';
    shell_faces += fmt::format("#{}", loop + 2);
  }
  const StepId shell = base + n + 3 * m + 1;
  b.text += fmt::format("#{}=IFCOPENSHELL(({}));\n", shell, shell_faces);
  b.text += fmt::format("#{}=IFCSHELLBASEDSURFACEMODEL((#{}));\n", shell + 1, shell);
  b.rep_type = "SurfaceModel";
  b.top_item = shell + 1;
  b.count = n + 3 * m + 2;
  return b;
}

Result<std::string, HotswapError> retarget_shape_rep(const EditableDoc& doc, StepId rep, StepId item,
                                                     std::string_view rep_type) {
  auto text = record_text(doc, rep);
  if (!text) return std::unexpected(malformed(fmt::format("#{} absent", rep)));
  auto items = arg_span(*text, 3);
  if (!items) return std::unexpected(malformed(fmt::format("#{} has no Items field", rep)));
  auto type = arg_span(*text, 2);
  if (!type) return std::unexpected(malformed(fmt::format("#{} has no RepType field", rep)));
  // Both spans are offsets into the original text, so the new record is put together from left to
  // right: up to the type, the new type, the bytes between, the new items, the rest. This relies
  // on argument 2 coming before argument 3.
  std::string out(text->substr(0, type->first));
  out += fmt::format("'{}'", rep_type);
  out.append(text->substr(type->second, items->first - type->second));
  out += fmt::format("(#{})", item);
  out.append(text->substr(items->second));
  return out;
}

namespace {

// A record carried after an indexed one (EditableDoc::carried_at): a later copy of a repeated id,
// or a complex instance; its bytes run from its '#' to the next record's.
struct CarriedRecord {
  StepId id;
  std::size_t begin, end;
  bool complex;
};

// Calls f(record) for every record carried in the document, in file order.
template <class F>
void for_each_carried_record(const EditableDoc& doc, F&& f) {
  for (std::size_t k = 0; k < doc.carried_index.size(); ++k) {
    stop_point_every(k);
    const std::size_t to = doc.full_end(doc.carried_index[k]);
    std::optional<CarriedRecord> last;  // told once the next one shows where it ends
    auto next = [&](StepId id, std::size_t at, bool complex) {
      if (last) {
        last->end = at;
        f(*last);
      }
      last = CarriedRecord{id, at, 0, complex};
    };
    walk_data_records_until(doc.bytes(), doc.carried_from[k], to,
                            Overloaded{[&](const RawRecord& rec, std::size_t at) { next(rec.id, at, false); },
                                       [&](const ComplexInstance& c) { next(c.id, c.offset, true); }});
    // The last record of a stretch has no successor to show its end, so it ends where the stretch
    // does.
    if (last) {
      last->end = to;
      f(*last);
    }
  }
}

}  // namespace

// Works by reference counting within the closure of the old items. It counts the references that
// hold each member, then starts from the old items and removes whatever has a count of zero,
// giving back the references of each removed record. Styled items and layers are settled last,
// once the removed geometry is known.
OldItemsCleanup gc_old_items(const EditableDoc& doc, StepId rep, const std::vector<StepId>& old_items) {
  OldItemsCleanup out;
  const HashSet<StepId> closure = reference_closure(doc, old_items);
  const HashSet<StepId> old_set(old_items.begin(), old_items.end());

  // Layer assignments and styled items hang on geometry without keeping it alive; a repeated id is
  // one when the copy every reader reads is.
  struct Layer {
    StepId id;
    std::vector<StepId> assigned;
  };
  std::vector<Layer> layers;
  std::vector<std::pair<StepId, StepId>> styled;  // (styled item, item)
  HashSet<StepId> attached;
  ArgList args = new_arg_list(12);
  for (std::size_t i = 0; i < doc.size(); ++i) {
    stop_point_every(i);
    const bool repeated = !doc.repeated.empty() && doc.repeated.contains(doc.ids[i]);
    std::optional<RawRecord> read;
    if (repeated) [[unlikely]] {
      read = doc.read_record_at(i);
      if (!read) continue;
    }
    const std::string_view kw = repeated ? read->type_name : doc.head_at(i).keyword;
    const bool layer =
        ascii_iequals(kw, "IFCPRESENTATIONLAYERASSIGNMENT") || ascii_iequals(kw, "IFCPRESENTATIONLAYERWITHSTYLE");
    // Tested before the arguments are split, so records of other types cost no more than a look at
    // their keyword.
    if (!layer && !ascii_iequals(kw, "IFCSTYLEDITEM")) continue;
    split_args_into(repeated ? read->args : doc.record_at(i).args, args);
    if (layer) {
      std::vector<StepId> assigned = arg_refs(args, 2, true);
      // One assigned item inside the closure is enough. The full list is kept, because the items
      // outside the closure decide later whether the layer survives.
      if (std::any_of(assigned.begin(), assigned.end(), [&](StepId a) { return closure.contains(a); })) {
        attached.insert(doc.ids[i]);
        layers.push_back({doc.ids[i], std::move(assigned)});
      }
    } else {
      std::vector<StepId> item = arg_refs(args, 0, false);
      if (!item.empty() && closure.contains(item[0])) {
        attached.insert(doc.ids[i]);
        styled.emplace_back(doc.ids[i], item[0]);
      }
    }
  }

  // Every reference to a closure member from text that stays keeps it, except the body
  // representation's own references to the old items (it is being repointed). Each copy of a
  // record counts as that record; a complex instance keeps all it names, its own id included.
  HashMap<StepId, std::uint64_t> counts;
  auto count_refs = [&](StepId id, std::string_view text) {
    // Without this, a style or layer on an old item would count as a user and keep the item in the
    // file.
    if (attached.contains(id)) return;
    bool own = true;  // the first reference is the record's own id
    for_each_ref(text, [&](StepId r, bool) {
      if (std::exchange(own, false) || !closure.contains(r)) return;
      // Only the representation's links to the old items are ignored. Its references to other
      // closure members still count, as those stay in the rewritten record.
      if (id == rep && old_set.contains(r)) return;
      ++counts[r];
    });
  };
  for (std::size_t i = 0; i < doc.size(); ++i) {
    stop_point_every(i);
    count_refs(doc.ids[i], doc.text_at(i));
  }
  // The carried copies of the records that may be removed (closure members, styled items and
  // layers), by id.
  HashMap<StepId, std::vector<CarriedRecord>> copies;
  for_each_carried_record(doc, [&](const CarriedRecord& r) {
    const std::string_view text = doc.bytes().substr(r.begin, r.end - r.begin);
    if (r.complex) {
      // These counts are never given back: complex instances do not enter `copies`, so release()
      // does not see them and what they name stays.
      for_each_ref(text, [&](StepId ref, bool) {
        if (closure.contains(ref)) ++counts[ref];
      });
      return;
    }
    // Attached records are collected as well, since a removed styled item or layer must take its
    // later copies with it.
    if (closure.contains(r.id) || attached.contains(r.id)) copies[r.id].push_back(r);
    count_refs(r.id, text);
  });

  // Remove what nothing keeps, and follow what each of its copies referenced.
  std::vector<StepId> work(old_items.begin(), old_items.end());
  auto release = [&](std::string_view text) {
    const std::vector<StepId> refs = collect_refs(text);
    // Starts at 1 because the first reference is the record's own id.
    for (std::size_t k = 1; k < refs.size(); ++k) {
      const StepId r = refs[k];
      if (!closure.contains(r)) continue;
      std::uint64_t& c = counts[r];
      // The test keeps the unsigned count from wrapping below zero.
      if (c > 0) --c;
      work.push_back(r);
    }
  };
  while (!work.empty()) {
    const StepId x = work.back();
    work.pop_back();
    // The same id can be queued many times, so removed ones are passed over. The body
    // representation is never removed here, even if the closure reaches it.
    if (x == rep || out.removed.contains(x) || !closure.contains(x)) continue;
    // A record skipped here gets another chance, because each release that lowers its count queues
    // it again. A point used by two faces has count 2: removing the first face leaves 1 and the
    // point stays, removing the second leaves 0 and it goes.
    if (counts[x] > 0) continue;
    out.removed.insert(x);
    release(*record_text(doc, x));
    if (auto it = copies.find(x); it != copies.end()) {
      // The copies' references were counted too, so they have to be given back along with those of
      // the indexed record.
      for (const CarriedRecord& c : it->second) release(doc.bytes().substr(c.begin, c.end - c.begin));
    }
  }

  // Runs after the work list is empty, when the set of removed geometry is final. The styled
  // item's own references are not followed.
  for (const auto& [styled_item, item] : styled) {
    if (out.removed.contains(item)) out.removed.insert(styled_item);
  }
  // Comes after the styled items, so a layer that lists a styled item removed just above loses
  // that entry too.
  for (const Layer& layer : layers) {
    std::vector<StepId> surviving;
    for (StepId a : layer.assigned) {
      if (!out.removed.contains(a)) surviving.push_back(a);
    }
    // A layer that lost nothing gets no rewrite and keeps its original bytes. If (#5,#6,#9) loses
    // #5 and #6 it is rewritten with (#9), and if it loses all three the layer itself is removed.
    if (surviving.size() == layer.assigned.size()) continue;
    if (surviving.empty()) {
      out.removed.insert(layer.id);
      continue;
    }
    if (auto t = with_ref_list(*record_text(doc, layer.id), 2, surviving)) {
      out.rewrites.emplace(layer.id, std::move(*t));
    }
  }
  for (const auto& [id, carried] : copies) {
    if (!out.removed.contains(id)) continue;
    for (const CarriedRecord& c : carried) out.dropped_copies.emplace_back(c.begin, c.end);
  }
  // The hash map yields the ranges in no fixed order, while HotswapOutput goes through them once,
  // moving forward.
  std::sort(out.dropped_copies.begin(), out.dropped_copies.end());
  return out;
}

// Counts records, not references: one that names the shape twice adds 1. The product itself is
// left out, so zero means that no other indexed record refers to the shape.
std::uint64_t count_referrers(const EditableDoc& doc, StepId product, StepId shape) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    stop_point_every(i);
    if (doc.ids[i] == product) continue;
    bool own = true, refers = false;
    for_each_ref(doc.text_at(i), [&](StepId r, bool) {
      // The first reference is the record's own id, so the shape's own record does not count as
      // its referrer.
      if (!std::exchange(own, false) && r == shape) refers = true;
    });
    if (refers) ++n;
  }
  return n;
}

Result<HotswapOutput, HotswapError> run_hotswap(const EditableDoc& doc, std::string_view guid,
                                                const std::vector<Vertex>& vertices,
                                                const std::vector<Triangle>& triangles) {
  if (vertices.empty()) return std::unexpected(bad_mesh("no vertices"));
  if (triangles.empty()) return std::unexpected(bad_mesh("no triangles"));
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const Vertex& v = vertices[i];
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) {
      return std::unexpected(bad_mesh(fmt::format("vertex {} has a non-finite coordinate ({},{},{})", i,
                                                  real_text(v[0]), real_text(v[1]), real_text(v[2]))));
    }
  }
  // build_geometry_records adds these indexes to ids without a check, so every one must be in
  // range before it is called.
  for (std::size_t k = 0; k < triangles.size(); ++k) {
    for (std::uint32_t idx : triangles[k]) {
      if (idx >= vertices.size()) {
        return std::unexpected(
            bad_mesh(fmt::format("triangle {} indexes vertex {} of {}", k, idx, vertices.size())));
      }
    }
  }

  const GuidLookup found = guid_map(doc, {std::string(guid)});
  // Reported before the unknown case, so a GlobalId is called unknown only when the lookup met no
  // unreadable record.
  if (!found.unreadable.empty()) return std::unexpected(error(HotswapError::Kind::UnreadableRecord, found.unreadable[0]));
  if (found.found.empty()) return std::unexpected(error(HotswapError::Kind::UnknownGlobalId, std::string(guid)));
  // When several records carry the GlobalId the swap is refused, as there would be no single
  // product to change.
  if (!found.shared.empty()) {
    const GuidLookup::Shared& s = found.shared[0];
    return std::unexpected(error(HotswapError::Kind::UnreadableRecord, shared_guid_message(doc, s.guid, s.first, s.second)));
  }
  const StepId product = found.found[0];
  // The product the swap reads must be the one every reader reads.
  if (doc.repeated.contains(product))
    return std::unexpected(error(HotswapError::Kind::UnreadableRecord, repeated_id_message(doc, product)));

  const std::optional<StepId> shape = product_shape_id(doc, product);
  if (!shape) return std::unexpected(error(HotswapError::Kind::NoRepresentation));
  const std::vector<StepId> reps = shape_representations_doc(doc, *shape);
  // A shape without representations is reported like a missing shape. NoBodyRep means that
  // representations exist but none was selected as the body.
  if (reps.empty()) return std::unexpected(error(HotswapError::Kind::NoRepresentation));
  const std::optional<BodySelection> body = select_body_representation_doc(doc, *shape);
  if (!body) return std::unexpected(error(HotswapError::Kind::NoBodyRep));
  // Asks the same selection about each representation on its own; the count goes only into the
  // statistics and does not affect the swap.
  std::uint64_t body_reps = 0;
  for (StepId r : reps) {
    if (select_body_representation_doc(doc, r)) ++body_reps;
  }

  const std::vector<StepId> old_items = record_ref_list(doc, body->id, 3, true);
  const std::string schema = file_schema_name(doc);
  const GeometryDialect dialect{names_ifc4(schema), names_point_tags(schema)};

  // New ids go above every id the file uses, so they cannot collide with a record that was not
  // indexed or be claimed by a dangling reference.
  const StepId base = highest_id_in_use(doc);
  // Must agree with the count that build_geometry_records returns: 4 vertices and 2 triangles need
  // 4 + 6 + 2 = 12 ids in the older form, and always 2 in the IFC4 form.
  const std::uint64_t needed = dialect.ifc4 ? 2 : vertices.size() + 3 * std::uint64_t{triangles.size()} + 2;
  // Written as a subtraction because base + needed could itself overflow.
  if (base > std::numeric_limits<StepId>::max() - needed) {
    return std::unexpected(malformed(fmt::format("no record ids left above #{}", base)));
  }
  GeometryBlock block = build_geometry_records(dialect, base, vertices, triangles);

  auto rep_text = retarget_shape_rep(doc, body->id, block.top_item, block.rep_type);
  if (!rep_text) return std::unexpected(rep_text.error());

  OldItemsCleanup cleanup = gc_old_items(doc, body->id, old_items);
  // Joins the layer rewrites in the same map, so choose() needs no special case for the
  // representation.
  cleanup.rewrites[body->id] = std::move(*rep_text);
  // The records the swap reads or rewrites must be the ones every reader reads.
  if (!doc.repeated.empty()) {
    std::vector<StepId> touched{product, *shape, body->id};
    for (const auto& [id, text] : cleanup.rewrites) touched.push_back(id);
    // Sorting takes the hash map's iteration order out of the list, while the product, shape and
    // representation keep the first three places.
    std::sort(touched.begin() + 3, touched.end());
    if (const std::optional<StepId> r = doc.first_repeated(touched))
      return std::unexpected(error(HotswapError::Kind::UnreadableRecord, repeated_id_message(doc, *r)));
  }
  // Read now because the cleanup is moved into the output on the next line.
  const std::uint64_t records_gc = cleanup.removed.size();

  HotswapOutput out(doc, std::move(cleanup), std::move(block.text));
  out.stats.product = product;
  out.stats.shape_rep = body->id;
  out.stats.new_geometry = block.top_item;
  out.stats.new_records = block.count;
  out.stats.old_items = old_items.size();
  out.stats.records_gc = records_gc;
  // The new block holds no strings: each of its ';' ends one record.
  out.stats.records_out = out.source_records_out() + block.count;
  out.stats.pds_shared_with = count_referrers(doc, product, *shape);
  out.stats.body_reps = body_reps;
  out.stats.bytes_out = out.size();
  return out;
}

// Removal is tested first, so it wins if an id is also in the rewrites. The replacement text is a
// view into the map's string, which must not change after the pieces are gathered.
RecordChoice HotswapOutput::choose(StepId id) const {
  const OldItemsCleanup& c = texts_->cleanup;
  if (c.removed.contains(id)) return RecordChoice::skip();
  auto it = c.rewrites.find(id);
  return it == c.rewrites.end() ? RecordChoice::keep() : RecordChoice::replace(it->second);
}

// The gathered pieces point into the rewrites and the block. Keeping both behind a unique_ptr
// leaves the strings at the same address when the output object is moved, so the views stay valid.
HotswapOutput::HotswapOutput(const EditableDoc& doc, OldItemsCleanup cleanup, std::string block)
    : doc_(&doc), texts_(std::make_unique<Texts>(Texts{std::move(cleanup), std::move(block)})) {
  gather([&](PieceSink sink) {
    // The pieces of the source less the dropped copies (ascending, as the pieces come).
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& dropped = texts_->cleanup.dropped_copies;
    const std::string_view src = doc_->bytes();
    std::size_t next = 0;
    auto cut = [&](std::string_view p) {
      // std::less orders pointers into unrelated buffers, which the built-in < does not guarantee.
      // Replacement texts lie outside the source and pass through uncut.
      const std::less<const char*> before;
      if (dropped.empty() || before(p.data(), src.data()) || !before(p.data(), src.data() + src.size())) {
        sink(p);
        return;
      }
      const std::uint64_t from = static_cast<std::uint64_t>(p.data() - src.data()), to = from + p.size();
      while (next < dropped.size() && dropped[next].second <= from) ++next;
      // `at` is the first source byte not yet handled. For a piece [100,200) and a dropped range
      // [120,140), bytes 100 to 119 go out, `at` moves to 140, and the remainder 140 to 199
      // follows after the loop.
      std::uint64_t at = from;
      // Uses its own index rather than moving `next`, because a dropped range may reach past this
      // piece and must then cut the following one too.
      for (std::size_t k = next; k < dropped.size() && dropped[k].first < to; ++k) {
        if (dropped[k].first > at) sink(src.substr(at, dropped[k].first - at));
        at = std::max(at, dropped[k].second);
      }
      if (at < to) sink(src.substr(at, to - at));
    };
    source_records_out_ = emit_source_records(*doc_, [&](StepId id) { return choose(id); }, cut);
    // The new block and the tail bypass `cut` and go straight to the list, after all source
    // records.
    sink(texts_->block);
    emit_tail(*doc_, sink);
  });
}

}  // namespace brenlow::doc
