// Buffered rows to Arrow record batches: one builder per column, filled row by row, finished in
// schema order.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "bundle/sink_writers.h"
#include "bundle/writer_memory.h"
#include "util/pool.h"
#include "util/result.h"

namespace brenlow::bundle {
namespace {

using arrow::Status;

// How many rows a batch builds between two fork points (see PoolStretch).
constexpr std::size_t kRowsBetweenForkPoints = 64;

// A List-of-Struct column's builders: the list, its struct, and the struct's children.
struct ListOfStruct {
  // Shared with the list builder, which uses it as its value builder: what is appended here
  // becomes the content of the list's current row.
  std::shared_ptr<arrow::StructBuilder> items;
  std::unique_ptr<arrow::ListBuilder> list;

  // Takes the children's types and order from the schema, so the index given to child() is the
  // field's position in the schema's item struct. Throws InternalFault when the column is not a
  // list of structs or a child type has no builder.
  ListOfStruct(const arrow::Schema& schema, const std::string& name) {
    const arrow::FieldVector fields = list_item_struct_fields(schema, name);
    std::vector<std::shared_ptr<arrow::ArrayBuilder>> children;
    for (const auto& f : fields) {
      std::unique_ptr<arrow::ArrayBuilder> b;
      if (!arrow::MakeBuilder(arrow_memory(), f->type(), &b).ok()) {
        throw InternalFault{fmt::format("internal: no builder for {}", f->type()->ToString())};
      }
      children.push_back(std::move(b));
    }
    items = std::make_shared<arrow::StructBuilder>(arrow::struct_(fields), arrow_memory(),
                                                   std::move(children));
    // The schema's own list type is passed on instead of one derived from the struct builder, so
    // that the item field's name and nullability carry over.
    const auto list_type = schema.GetFieldByName(name)->type();
    list = std::make_unique<arrow::ListBuilder>(arrow_memory(), items, list_type);
  }
  // The cast is unchecked: B must be the builder class that MakeBuilder chose for field i.
  // Reordering or retyping the struct's fields in the schema therefore means changing the indexes
  // and builder types at the calls too.
  template <class B>
  B& child(int i) {
    return static_cast<B&>(*items->child_builder(i));
  }
};

// A column of fixed-size lists with n floats a row. The list builder is constructed from `values`,
// so `values` has to be declared before it.
struct Xyz {
  std::shared_ptr<arrow::FloatBuilder> values = std::make_shared<arrow::FloatBuilder>(arrow_memory());
  arrow::FixedSizeListBuilder list;
  explicit Xyz(int n = 3)
      : list(arrow_memory(), values, arrow::fixed_size_list(arrow::field("item", arrow::float32()), n)) {}
};

// The list's Append only marks the row as present; a fixed-size list stores no offsets and finds
// its values by position. With n = 3, row 2 owns values 6 to 8, so a row that added any other
// number of floats would shift all the rows after it.
Status append_floats(Xyz& b, const float* v, int n) {
  ARROW_RETURN_NOT_OK(b.values->AppendValues(v, n));
  return b.list.Append();
}

// N comes from the array's type and has to equal the size the Xyz was constructed with; nothing
// compares the two here.
template <std::size_t N>
Status append_xyz(Xyz& b, const std::array<float, N>& v) {
  return append_floats(b, v.data(), static_cast<int>(N));
}

// An absent value becomes a null, while a present but empty string stays an empty string, so
// readers can tell the two apart. The builder copies the bytes, so the view need not live beyond
// the call.
Status append_opt(arrow::StringBuilder& b, const std::optional<std::string_view>& s) {
  return s ? b.Append(*s) : b.AppendNull();
}
Status append_opt(arrow::DoubleBuilder& b, const std::optional<double>& v) { return v ? b.Append(*v) : b.AppendNull(); }
Status append_opt(arrow::UInt64Builder& b, const std::optional<std::uint64_t>& v) {
  return v ? b.Append(*v) : b.AppendNull();
}

// A buffer's bytes in little-endian order: the buffer itself on a little-endian machine, else a
// copy in `swapped`, each value's bytes reversed.
template <class T>
std::string_view le_bytes(const std::vector<T>& v, std::string& swapped) {
  // The result borrows from `v`, or from `swapped` on a big-endian machine, so it has to be used
  // before the next call that shares the same `swapped`.
  const std::string_view raw(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    return raw;
  } else {
    swapped.assign(raw);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // For a 4-byte T, value 2 covers bytes 8 to 11. A big-endian 1.0f, 3F 80 00 00, becomes 00
      // 00 80 3F.
      std::reverse(swapped.data() + i * sizeof(T), swapped.data() + (i + 1) * sizeof(T));
    }
    return swapped;
  }
}

// Finishing hands the builder's data to the array and resets the builder. Each array goes to the
// end of `out`, so the order of the calls decides the column order.
template <class B>
Status finish_into(B& b, arrow::ArrayVector& out) {
  std::shared_ptr<arrow::Array> a;
  ARROW_RETURN_NOT_OK(b.Finish(&a));
  out.push_back(std::move(a));
  return Status::OK();
}

}  // namespace

// GetFieldByName gives null for a name that is missing and also for one that occurs more than
// once, so both end in the first fault. The type ids are checked before the cast to ListType,
// which checks nothing itself. The returned order is the one that child indexes refer to.
arrow::FieldVector list_item_struct_fields(const arrow::Schema& schema, const std::string& name) {
  const auto f = schema.GetFieldByName(name);
  if (!f) throw InternalFault{fmt::format("internal: schema missing list column {}", name)};
  if (f->type()->id() != arrow::Type::LIST) {
    throw InternalFault{fmt::format("internal: {} is not a List: {}", name, f->type()->ToString())};
  }
  const auto item = static_cast<const arrow::ListType&>(*f->type()).value_type();
  if (item->id() != arrow::Type::STRUCT) {
    throw InternalFault{fmt::format("internal: {} list item is not a struct: {}", name, item->ToString())};
  }
  return item->fields();
}

// Makes one batch row for each input row, and a batch of zero rows for empty input. A failure
// reported by Arrow comes back as the result's status, while a schema whose "segments" column has
// the wrong shape throws InternalFault.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> build_representation_batch(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<RepresentationRow>& rows) {
  const auto n = static_cast<int64_t>(rows.size());
  arrow::MemoryPool* const pool = arrow_memory();
  arrow::UInt64Builder rep_id(pool);
  arrow::StringBuilder source_kind(pool), mesh_source(pool);
  arrow::UInt32Builder vertex_count(pool), triangle_count(pool);
  arrow::BinaryBuilder vertices(pool), indices(pool);
  ListOfStruct segments(*schema, "segments");
  Xyz bmin, bmax;
  ARROW_RETURN_NOT_OK(rep_id.Reserve(n));
  ARROW_RETURN_NOT_OK(vertex_count.Reserve(n));
  ARROW_RETURN_NOT_OK(triangle_count.Reserve(n));
  int64_t vbytes = 0, ibytes = 0;
  // Adding up the sizes first lets each data buffer be allocated once: a row with 9 vertex floats
  // and 3 indices counts 36 and 12 bytes.
  for (const RepresentationRow& r : rows) {
    vbytes += static_cast<int64_t>(r.vertices.size() * sizeof(float));
    ibytes += static_cast<int64_t>(r.indices.size() * sizeof(std::uint32_t));
  }
  std::string swapped;  // a buffer's bytes in little-endian order, where the machine's differ
  ARROW_RETURN_NOT_OK(vertices.Reserve(n));
  // A binary column has 32-bit offsets, so its data must stay below 2 GiB. A batch beyond that
  // fails here with a capacity error, before any row is appended.
  ARROW_RETURN_NOT_OK(vertices.ReserveData(vbytes));
  ARROW_RETURN_NOT_OK(indices.Reserve(n));
  ARROW_RETURN_NOT_OK(indices.ReserveData(ibytes));

  // The references stay good for the whole loop, since the struct builder owns its children and
  // none are added or replaced.
  auto& seg_source = segments.child<arrow::StringBuilder>(0);
  auto& seg_start = segments.child<arrow::UInt32Builder>(1);
  auto& seg_tris = segments.child<arrow::UInt32Builder>(2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Between two rows no lock of Arrow's is held: a fork waits for a few rows at most.
    if (i % kRowsBetweenForkPoints == 0) pool_fork_point();
    const RepresentationRow& r = rows[i];
    ARROW_RETURN_NOT_OK(rep_id.Append(r.rep_id));
    ARROW_RETURN_NOT_OK(source_kind.Append(r.source_kind));
    ARROW_RETURN_NOT_OK(mesh_source.Append(r.mesh_source));
    ARROW_RETURN_NOT_OK(vertex_count.Append(r.vertex_count));
    ARROW_RETURN_NOT_OK(triangle_count.Append(r.triangle_count));
    ARROW_RETURN_NOT_OK(vertices.Append(le_bytes(r.vertices, swapped)));
    ARROW_RETURN_NOT_OK(indices.Append(le_bytes(r.indices, swapped)));
    // Opens the row's list by recording where its items start, so it must come before the items.
    // Rows with 2, 0 and 3 segments start at 0, 2 and 2, and Finish closes the last at 5. A row
    // without segments is thus an empty list, not a null.
    ARROW_RETURN_NOT_OK(segments.list->Append());
    for (const SegmentEntry& s : r.segments) {
      ARROW_RETURN_NOT_OK(seg_source.Append(s.source));
      ARROW_RETURN_NOT_OK(seg_start.Append(s.index_start));
      ARROW_RETURN_NOT_OK(seg_tris.Append(s.triangle_count));
      // Marks one struct as present without touching its children. Each child needs exactly one
      // append for each of these calls, or the children's lengths no longer agree with the
      // struct's.
      ARROW_RETURN_NOT_OK(segments.items->Append());
    }
    ARROW_RETURN_NOT_OK(append_xyz(bmin, r.local_bbox_min_xyz));
    ARROW_RETURN_NOT_OK(append_xyz(bmax, r.local_bbox_max_xyz));
  }
  arrow::ArrayVector cols;
  // From here the order must be that of the schema's fields, because Make pairs arrays with fields
  // by position.
  ARROW_RETURN_NOT_OK(finish_into(rep_id, cols));
  ARROW_RETURN_NOT_OK(finish_into(source_kind, cols));
  ARROW_RETURN_NOT_OK(finish_into(mesh_source, cols));
  ARROW_RETURN_NOT_OK(finish_into(vertex_count, cols));
  ARROW_RETURN_NOT_OK(finish_into(triangle_count, cols));
  ARROW_RETURN_NOT_OK(finish_into(vertices, cols));
  ARROW_RETURN_NOT_OK(finish_into(indices, cols));
  ARROW_RETURN_NOT_OK(finish_into(*segments.list, cols));
  ARROW_RETURN_NOT_OK(finish_into(bmin.list, cols));
  ARROW_RETURN_NOT_OK(finish_into(bmax.list, cols));
  auto batch = arrow::RecordBatch::Make(schema, n, std::move(cols));
  // Make checks nothing, so this compares each column's length and type with the schema. Columns
  // of the same type, such as bmin and bmax, would pass in either order; their order rests on the
  // calls above.
  ARROW_RETURN_NOT_OK(batch->Validate());
  return batch;
}

// Makes one batch row for each instance. Names, types and the nested lists come from the row's
// record where it has one, geometry and quantities from the row itself, and source_model is
// repeated in every row. Errors travel as in build_representation_batch.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> build_instance_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                                        const std::vector<InstanceRow>& rows,
                                                                        std::string_view source_model) {
  const auto n = static_cast<int64_t>(rows.size());
  arrow::MemoryPool* const pool = arrow_memory();
  arrow::UInt64Builder ifc_id(pool), rep_id(pool);
  arrow::StringBuilder guid(pool), cls(pool), source_class(pool), name(pool), predefined_type(pool),
      object_type(pool), tag(pool), storey_guid(pool), storey_name(pool), parent_guid(pool), type_guid(pool),
      type_name(pool), mesh_quality(pool), volume_method(pool), source(pool);
  // The transform takes 16 floats a row; the others keep the default of 3.
  Xyz transform(16), bmin, bmax, centroid, placement;
  arrow::UInt32Builder vertex_count(pool), triangle_count(pool), surface_count(pool);
  ListOfStruct materials(*schema, "materials"), psets(*schema, "psets"), quantities(*schema, "quantities"),
      classifications(*schema, "classifications"), surfaces(*schema, "surfaces");
  arrow::FloatBuilder volume(pool), aabb_volume(pool), area(pool), top(pool), bottom(pool), side(pool),
      inclined(pool), largest(pool), smallest(pool), volume_mesh(pool), prism_bound(pool);
  arrow::BooleanBuilder reliable(pool);
  ARROW_RETURN_NOT_OK(ifc_id.Reserve(n));
  ARROW_RETURN_NOT_OK(guid.Reserve(n));
  // A first size, not a limit: 10 rows reserve 220 bytes, and longer guids make the builder grow.
  ARROW_RETURN_NOT_OK(guid.ReserveData(22 * n));
  // The same text goes into every row, so the total is known: 12 bytes over 1000 rows is 12000. An
  // empty text still reserves one byte a row.
  ARROW_RETURN_NOT_OK(source.ReserveData(std::max<int64_t>(1, static_cast<int64_t>(source_model.size())) * n));

  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows 0, 64, 128 and so on are fork points, so a batch of 150 rows has three.
    if (i % kRowsBetweenForkPoints == 0) pool_fork_point();
    const InstanceRow& r = rows[i];
    // Either the record or its product attributes may be missing. The default-constructed kNone
    // then takes their place, so the attribute appends below need no null test. It is static, so
    // it is built once and not for each row.
    const ProductAttributes* a = r.record ? r.record->product() : nullptr;
    static const ProductAttributes kNone;
    const ProductAttributes& at = a ? *a : kNone;
    ARROW_RETURN_NOT_OK(ifc_id.Append(r.ifc_id));
    ARROW_RETURN_NOT_OK(guid.Append(r.guid));
    ARROW_RETURN_NOT_OK(cls.Append(r.cls));
    ARROW_RETURN_NOT_OK(source_class.Append(r.source_class));
    ARROW_RETURN_NOT_OK(append_opt(name, at.name));
    ARROW_RETURN_NOT_OK(append_opt(predefined_type, at.predefined_type()));
    ARROW_RETURN_NOT_OK(append_opt(object_type, at.object_type()));
    ARROW_RETURN_NOT_OK(append_opt(tag, at.tag));
    ARROW_RETURN_NOT_OK(append_opt(storey_guid, at.storey_guid()));
    ARROW_RETURN_NOT_OK(append_opt(storey_name, at.storey_name()));
    ARROW_RETURN_NOT_OK(append_opt(parent_guid, at.aggregates_parent_guid));
    ARROW_RETURN_NOT_OK(append_opt(type_guid, at.type_guid()));
    ARROW_RETURN_NOT_OK(append_opt(type_name, at.type_name()));
    // A row without a representation id gets a null here, not a zero, so it cannot be mistaken for
    // a reference to id 0.
    ARROW_RETURN_NOT_OK(append_opt(rep_id, r.rep_id));
    ARROW_RETURN_NOT_OK(append_xyz(transform, r.transform));
    ARROW_RETURN_NOT_OK(append_xyz(bmin, r.bbox_min_xyz));
    ARROW_RETURN_NOT_OK(append_xyz(bmax, r.bbox_max_xyz));
    ARROW_RETURN_NOT_OK(append_xyz(centroid, r.centroid_xyz));
    ARROW_RETURN_NOT_OK(vertex_count.Append(r.vertex_count));
    ARROW_RETURN_NOT_OK(triangle_count.Append(r.triangle_count));
    ARROW_RETURN_NOT_OK(append_xyz(placement, r.placement_xyz));

    // Without a record the run is empty. The list is still opened, so the row gets an empty list
    // and the column keeps one entry per row. The other record lists below work the same way.
    const EntryRun<MaterialEntry> mats = r.record ? r.record->materials() : EntryRun<MaterialEntry>();
    ARROW_RETURN_NOT_OK(materials.list->Append());
    for (const MaterialEntry& m : mats) {
      // The numbers are positions in the schema's item struct. Fields appended directly are always
      // present, while those that go through append_opt may be null.
      ARROW_RETURN_NOT_OK(materials.child<arrow::StringBuilder>(0).Append(m.role()));
      ARROW_RETURN_NOT_OK(materials.child<arrow::Int32Builder>(1).Append(m.layer_index));
      ARROW_RETURN_NOT_OK(append_opt(materials.child<arrow::StringBuilder>(2), m.name));
      ARROW_RETURN_NOT_OK(append_opt(materials.child<arrow::DoubleBuilder>(3), m.thickness_mm()));
      ARROW_RETURN_NOT_OK(append_opt(materials.child<arrow::StringBuilder>(4), m.category));
      ARROW_RETURN_NOT_OK(append_opt(materials.child<arrow::DoubleBuilder>(5), m.fraction()));
      ARROW_RETURN_NOT_OK(materials.child<arrow::StringBuilder>(6).Append(m.source()));
      ARROW_RETURN_NOT_OK(materials.items->Append());
    }
    const EntryRun<PsetEntry> ps = r.record ? r.record->psets() : EntryRun<PsetEntry>();
    ARROW_RETURN_NOT_OK(psets.list->Append());
    for (const PsetEntry& p : ps) {
      ARROW_RETURN_NOT_OK(psets.child<arrow::StringBuilder>(0).Append(p.set_name()));
      ARROW_RETURN_NOT_OK(psets.child<arrow::StringBuilder>(1).Append(p.name()));
      // A property without a value keeps its entry, with nulls for value and type, instead of
      // being left out.
      ARROW_RETURN_NOT_OK(append_opt(psets.child<arrow::StringBuilder>(2), p.value()));
      ARROW_RETURN_NOT_OK(append_opt(psets.child<arrow::StringBuilder>(3), p.value_type()));
      ARROW_RETURN_NOT_OK(psets.child<arrow::StringBuilder>(4).Append(p.source()));
      ARROW_RETURN_NOT_OK(psets.items->Append());
    }
    const EntryRun<QuantityEntry> qs = r.record ? r.record->quantities() : EntryRun<QuantityEntry>();
    ARROW_RETURN_NOT_OK(quantities.list->Append());
    for (const QuantityEntry& q : qs) {
      ARROW_RETURN_NOT_OK(quantities.child<arrow::StringBuilder>(0).Append(q.set_name()));
      ARROW_RETURN_NOT_OK(quantities.child<arrow::StringBuilder>(1).Append(q.name()));
      // The value goes into a string column, so it is written as text; the quantity type beside it
      // is always present, and the unit's id is null when there is none.
      ARROW_RETURN_NOT_OK(append_opt(quantities.child<arrow::StringBuilder>(2), q.value()));
      ARROW_RETURN_NOT_OK(quantities.child<arrow::StringBuilder>(3).Append(q.quantity_type()));
      ARROW_RETURN_NOT_OK(append_opt(quantities.child<arrow::UInt64Builder>(4), q.unit_step_id()));
      ARROW_RETURN_NOT_OK(quantities.child<arrow::StringBuilder>(5).Append(q.source()));
      ARROW_RETURN_NOT_OK(quantities.items->Append());
    }
    const EntryRun<ClassificationEntry> cs = r.record ? r.record->classifications() : EntryRun<ClassificationEntry>();
    ARROW_RETURN_NOT_OK(classifications.list->Append());
    for (const ClassificationEntry& c : cs) {
      ARROW_RETURN_NOT_OK(append_opt(classifications.child<arrow::StringBuilder>(0), c.system_name));
      ARROW_RETURN_NOT_OK(append_opt(classifications.child<arrow::StringBuilder>(1), c.edition));
      ARROW_RETURN_NOT_OK(append_opt(classifications.child<arrow::StringBuilder>(2), c.identification));
      ARROW_RETURN_NOT_OK(append_opt(classifications.child<arrow::StringBuilder>(3), c.name));
      ARROW_RETURN_NOT_OK(append_opt(classifications.child<arrow::StringBuilder>(4), c.location));
      ARROW_RETURN_NOT_OK(append_opt(classifications.child<arrow::StringBuilder>(5), c.source));
      // The only field of this struct that is never null; the six before it may each be absent.
      ARROW_RETURN_NOT_OK(classifications.child<arrow::StringBuilder>(6).Append(c.assignment_source));
      ARROW_RETURN_NOT_OK(classifications.items->Append());
    }

    // These columns are written without a null path, so each row gets whatever its MeshQuantities
    // holds, along with the quality, reliability and method that qualify the volume.
    const mesh::MeshQuantities& q = r.quantities;
    ARROW_RETURN_NOT_OK(volume.Append(q.volume_m3));
    ARROW_RETURN_NOT_OK(aabb_volume.Append(q.aabb_volume_m3));
    ARROW_RETURN_NOT_OK(area.Append(q.surface_area_m2));
    ARROW_RETURN_NOT_OK(top.Append(q.area_top_m2));
    ARROW_RETURN_NOT_OK(bottom.Append(q.area_bottom_m2));
    ARROW_RETURN_NOT_OK(side.Append(q.area_side_m2));
    ARROW_RETURN_NOT_OK(inclined.Append(q.area_inclined_m2));
    ARROW_RETURN_NOT_OK(largest.Append(q.largest_surface_m2));
    ARROW_RETURN_NOT_OK(smallest.Append(q.smallest_surface_m2));
    ARROW_RETURN_NOT_OK(surface_count.Append(q.surface_count));
    ARROW_RETURN_NOT_OK(mesh_quality.Append(q.mesh_quality));
    ARROW_RETURN_NOT_OK(volume_mesh.Append(q.volume_mesh_m3));
    ARROW_RETURN_NOT_OK(prism_bound.Append(q.volume_prism_bound_m3));
    ARROW_RETURN_NOT_OK(reliable.Append(q.volume_reliable));
    ARROW_RETURN_NOT_OK(volume_method.Append(q.volume_method));
    // Unlike the four record lists, this one is filled from the row's mesh quantities, so a row
    // without a record can still have surfaces.
    ARROW_RETURN_NOT_OK(surfaces.list->Append());
    for (const mesh::PlanarSurface& s : q.surfaces) {
      ARROW_RETURN_NOT_OK(surfaces.child<arrow::FloatBuilder>(0).Append(s.area_m2));
      ARROW_RETURN_NOT_OK(surfaces.child<arrow::FloatBuilder>(1).Append(s.nx));
      ARROW_RETURN_NOT_OK(surfaces.child<arrow::FloatBuilder>(2).Append(s.ny));
      ARROW_RETURN_NOT_OK(surfaces.child<arrow::FloatBuilder>(3).Append(s.nz));
      ARROW_RETURN_NOT_OK(surfaces.items->Append());
    }
    ARROW_RETURN_NOT_OK(source.Append(source_model));
  }

  arrow::ArrayVector cols;
  // One slot for each of the 42 builders listed below; a new column changes this number, the list
  // and the schema together.
  cols.reserve(42);
  // Lists the builders in schema order, which differs from the order of their declarations: rep_id
  // is declared second but comes fourteenth. Child builders are not listed, because finishing a
  // list builder also finishes the values inside it.
  for (arrow::ArrayBuilder* b : std::initializer_list<arrow::ArrayBuilder*>{
           &ifc_id, &guid, &cls, &source_class, &name, &predefined_type, &object_type, &tag, &storey_guid,
           &storey_name, &parent_guid, &type_guid, &type_name, &rep_id, &transform.list, &bmin.list, &bmax.list,
           &centroid.list, &vertex_count, &triangle_count, &placement.list, materials.list.get(), psets.list.get(),
           quantities.list.get(), classifications.list.get(), &volume, &aabb_volume, &area, &top, &bottom, &side,
           &inclined, &largest, &smallest, &surface_count, &mesh_quality, &volume_mesh, &prism_bound, &reliable,
           &volume_method, surfaces.list.get(), &source}) {
    std::shared_ptr<arrow::Array> a;
    ARROW_RETURN_NOT_OK(b->Finish(&a));
    cols.push_back(std::move(a));
  }
  auto batch = arrow::RecordBatch::Make(schema, n, std::move(cols));
  // A builder that missed an append in some row shows up here, with a length of n - 1 against the
  // batch's n.
  ARROW_RETURN_NOT_OK(batch->Validate());
  return batch;
}

}  // namespace brenlow::bundle
