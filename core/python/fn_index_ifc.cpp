// index_ifc(path): the model summary and index as one dict of plain values.
#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>
#include <string>
#include <vector>

#include "bodies.h"
#include "convert.h"
#include "extractors/shared_cells.h"
#include "indexer.h"
#include "stats.h"
#include "util/clock.h"
#include "util/pool.h"

namespace brenlow::py {

namespace {

PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject* to_py(StepId v) { return new_uint(v); }
PyObject* to_py(std::uint32_t v) { return new_uint(v); }
PyObject* to_py(std::string_view s) { return new_str(s); }
PyObject* to_py(double v) { return new_float(v); }
PyObject* to_py(bool v) { return checked(PyBool_FromLong(v ? 1 : 0)); }
template <class T>
PyObject* to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : none();
}

template <class Vec>
PyObject* list_of(const Vec& values) {
  ListFill list(values.size());
  std::size_t i = 0;
  for (const auto& v : values) list.set(i++, to_py(v));
  return list.release();
}

// A list of a text column with few distinct texts (entity spellings, enumerations): each
// distinct text made into one str, which its cells share.
template <class Vec>
PyObject* shared_text_list(const Vec& values) {
  HashMap<std::string_view, Ref> made;
  // The last few texts met, looked at before the map: a column of few distinct texts is then
  // mostly answered without hashing.
  constexpr std::size_t kRecent = 4;
  std::string_view recent_text[kRecent];
  PyObject* recent_str[kRecent] = {};
  std::size_t next = 0;
  auto str_of = [&](std::string_view text) {
    for (std::size_t k = 0; k < kRecent; ++k) {
      if (recent_str[k] && recent_text[k] == text) return recent_str[k];
    }
    auto [it, added] = made.try_emplace(text);
    if (added) it->second = Ref(new_str(text));
    recent_text[next] = it->first;
    recent_str[next] = it->second.get();
    next = (next + 1) % kRecent;
    return it->second.get();
  };
  ListFill list(values.size());
  std::size_t i = 0;
  for (const auto& v : values) {
    PyObject* o = Py_None;
    if constexpr (std::is_same_v<typename Vec::value_type, std::string> ||
                  std::is_same_v<typename Vec::value_type, std::string_view>) {
      o = str_of(v);
    } else if (v) {
      o = str_of(*v);
    }
    Py_INCREF(o);
    list.set(i++, o);  // steals the new reference
  }
  return list.release();
}

// A list of a text column that may repeat its texts or not (names, tags): a text is looked up
// among the strs made last for texts of its hash's set, in a small table, and shares the str
// it finds there; a text not found is made into a new str, which takes the place of the oldest
// in its set. A column of distinct texts then costs a hash and a few compares a cell more than
// plain strs, and one whose texts come again (the same elements on every storey) makes a str
// for few of them.
template <class Vec>
PyObject* recurring_text_list(const Vec& values) {
  struct Slot {
    std::size_t hash = 0;  // the text's hash, compared first: the text is mostly far away in memory
    std::string_view text;
    PyObject* str = nullptr;  // borrowed from the list
  };
  // A set for every 64 cells, at least 64 and at most 4,096 sets: the table is some 1.5 bytes a
  // cell, and for a large column large enough to hold a few thousand texts that come again.
  constexpr std::size_t kWays = 4;
  unsigned set_bits = 6;
  while (set_bits < 12 && (std::size_t{64} << set_bits) < values.size()) ++set_bits;
  std::vector<Slot> slots(kWays << set_bits);
  const absl::Hash<std::string_view> hash;
  ListFill list(values.size());
  std::size_t i = 0;
  for (const auto& v : values) {
    PyObject* o = Py_None;
    if (v) {
      const std::string_view text = *v;
      const std::size_t h = hash(text);
      Slot* set = &slots[(h >> (sizeof(std::size_t) * 8 - set_bits)) * kWays];
      o = nullptr;
      for (std::size_t w = 0; w < kWays && set[w].str; ++w) {
        if (set[w].hash == h && set[w].text == text) {
          o = set[w].str;
          break;
        }
      }
      if (!o) {
        PyObject* made = new_str(text);
        list.set(i++, made);  // steals the new reference
        std::copy_backward(set, set + kWays - 1, set + kWays);
        set[0] = Slot{h, text, made};
        continue;
      }
    }
    Py_INCREF(o);
    list.set(i++, o);  // steals the new reference
  }
  return list.release();
}

std::string_view text_at(const TextColumn& c, std::size_t i) { return c[i]; }
std::string_view text_at(const OptTextColumn& c, std::size_t i) { return *c[i]; }
std::string_view text_at(const std::vector<std::string>& c, std::size_t i) { return c[i]; }

// A list of a text column whose cells share one str per distinct text, as `same` (same_cells of
// the column) pairs them: a cell that meets its text first makes the str, the later ones take it.
// With more than one thread the pairing is made on the pool before the objects, and the thread
// that makes them neither hashes nor compares a text; with one, it would only add to the work.
template <class Column>
PyObject* paired_text_list(const Column& values, const std::vector<std::uint32_t>& same) {
  ListFill list(values.size());
  std::vector<PyObject*> made(values.size());  // each row's str, borrowed from the list
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t f = same[i];
    if (f == kAbsentCell) {
      Py_INCREF(Py_None);
      list.set(i, Py_None);  // steals the new reference
    } else if (f == i) {
      made[i] = new_str(text_at(values, i));
      list.set(i, made[i]);
    } else {
      made[i] = made[f];
      Py_INCREF(made[i]);
      list.set(i, made[i]);
    }
  }
  return list.release();
}

// The pairing of the cells of every text column whose cells share strs, made before the objects
// are, without the interpreter lock, on the pool (empty lists with one thread).
struct SharedCells {
  std::vector<std::uint32_t> entity, name, predefined_type, object_type, tag, body_rep_type, group_entity,
      type_entity;
};

SharedCells shared_cells(const ModelIndex& ix, const ParallelFor& parallel) {
  const ProductColumns& p = ix.products;
  std::vector<std::vector<std::uint32_t>> f =
      same_cells({p.entity, p.name, p.predefined_type, p.object_type, p.tag, p.body_rep_type, ix.groups.group_entity,
                   ix.type_objects.entity},
                  parallel);
  return SharedCells{std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]),
                     std::move(f[4]), std::move(f[5]), std::move(f[6]), std::move(f[7])};
}

// The int objects of step ids, shared between the columns: an id the products' step_id column
// holds is given that column's object (found by a search from the previous hit, as the other
// columns list products mostly in file order), and a run of one id (a storey's children, an
// assembly's parts) shares one object.
class IdObjects {
 public:
  // `ids` and `objects` (a list of their ints, in the same order) outlive this.
  void share(const std::vector<StepId>& ids, PyObject* objects) {
    ids_ = &ids;
    objects_ = objects;
    for (std::size_t i = 1; i < ids.size(); ++i) {
      if (ids[i - 1] >= ids[i]) {  // searchable only when rising
        ids_ = nullptr;
        objects_ = nullptr;
        return;
      }
    }
  }

  // A new reference to an int of value v.
  PyObject* get(StepId v) {
    if (last_ && last_id_ == v) {
      Py_INCREF(last_.get());
      return last_.get();
    }
    PyObject* o = shared(v);
    last_ = o ? Ref::borrow(o) : Ref(new_uint(v));
    last_id_ = v;
    Py_INCREF(last_.get());
    return last_.get();
  }

 private:
  // The products' object of v (borrowed), or null.
  PyObject* shared(StepId v) {
    if (!ids_ || ids_->empty()) return nullptr;
    const std::vector<StepId>& ids = *ids_;
    const std::size_t n = ids.size();
    std::size_t lo = std::min(at_, n - 1), hi = lo + 1;
    for (std::size_t step = 1; ids[lo] < v && hi < n && ids[hi - 1] < v; step *= 2) {
      lo = hi;
      hi = std::min(n, hi + step);
    }
    for (std::size_t step = 1; ids[lo] > v && lo > 0; step *= 2) {
      hi = lo + 1;
      lo = lo > step ? lo - step : 0;
    }
    at_ = static_cast<std::size_t>(std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(lo),
                                                    ids.begin() + static_cast<std::ptrdiff_t>(hi), v) -
                                   ids.begin());
    if (at_ >= n || ids[at_] != v) return nullptr;
    return PyList_GetItem(objects_, static_cast<Py_ssize_t>(at_));
  }

  const std::vector<StepId>* ids_ = nullptr;
  PyObject* objects_ = nullptr;
  std::size_t at_ = 0;
  StepId last_id_ = 0;
  Ref last_;
};

PyObject* id_list(const std::vector<StepId>& values, IdObjects& ids) {
  ListFill list(values.size());
  std::size_t i = 0;
  for (StepId v : values) list.set(i++, ids.get(v));  // steals the new reference
  return list.release();
}

// A dict of named columns, keys in the order given.
class Columns {
 public:
  Columns() : dict_(checked(PyDict_New())) {}
  template <class Vec>
  Columns& add(const char* key, const Vec& values) {
    if (error_) return *this;
    if (auto r = dict_set(dict_.get(), key, list_of(values)); !r) error_ = std::move(r.error());
    return *this;
  }
  // A column of step ids, its ints shared through `ids`.
  Columns& add_ids(const char* key, const std::vector<StepId>& values, IdObjects& ids) {
    if (error_) return *this;
    if (auto r = dict_set(dict_.get(), key, id_list(values, ids)); !r) error_ = std::move(r.error());
    return *this;
  }
  // The products' step_id column, whose ints the other id columns then share.
  Columns& add_product_ids(const char* key, const std::vector<StepId>& values, IdObjects& ids) {
    if (error_) return *this;
    Ref list(list_of(values));
    ids.share(values, list.get());
    if (auto r = dict_set(dict_.get(), key, list.release()); !r) error_ = std::move(r.error());
    return *this;
  }
  // A column of few distinct texts, its cells paired by `same` where it pairs them.
  template <class Vec>
  Columns& add_shared(const char* key, const Vec& values, const std::vector<std::uint32_t>& same) {
    if (error_) return *this;
    PyObject* list = same.size() == values.size() ? paired_text_list(values, same) : shared_text_list(values);
    if (auto r = dict_set(dict_.get(), key, list); !r) error_ = std::move(r.error());
    return *this;
  }
  // A column of texts that may come again, its cells paired by `same` where it pairs them.
  template <class Vec>
  Columns& add_recurring(const char* key, const Vec& values, const std::vector<std::uint32_t>& same) {
    if (error_) return *this;
    PyObject* list = same.size() == values.size() ? paired_text_list(values, same) : recurring_text_list(values);
    if (auto r = dict_set(dict_.get(), key, list); !r) error_ = std::move(r.error());
    return *this;
  }
  PyResult<Ref> done() {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(dict_);
  }

 private:
  Ref dict_;
  std::optional<PendingError> error_;
};

PyResult<Ref> counts_dict(const HashMap<std::string, std::uint32_t>& counts) {
  Ref d(checked(PyDict_New()));
  for (const auto& [key, n] : counts) {
    Ref k(new_str(key));
    Ref v(new_uint(n));
    if (PyDict_SetItem(d.get(), k.get(), v.get()) < 0) return std::unexpected(PendingError::fetch());
  }
  return d;
}

PyResult<Ref> id_guid_dict(const HashMap<StepId, std::string>& map) {
  IdGuidLists lists = collect_id_guids(map);
  return Columns().add("step_id", lists.step_id).add("guid", lists.guid).done();
}

PyResult<Ref> column_group(const char* name, const ModelIndex& ix, const SharedCells& shared, IdObjects& ids) {
  const std::string_view n(name);
  if (n == "products") {
    const ProductColumns& p = ix.products;
    return Columns()
        .add_product_ids("step_id", p.step_id, ids)
        .add("guid", p.guid)
        .add_shared("entity", p.entity, shared.entity)
        .add_recurring("name", p.name, shared.name)
        .add_shared("predefined_type", p.predefined_type, shared.predefined_type)
        .add_shared("object_type", p.object_type, shared.object_type)
        .add_recurring("tag", p.tag, shared.tag)
        .add("has_body", p.has_body)
        .add_shared("body_rep_type", p.body_rep_type, shared.body_rep_type)
        .done();
  }
  if (n == "storeys") {
    const StoreyColumns& s = ix.storeys;
    return Columns()
        .add("step_id", s.step_id)
        .add("guid", s.guid)
        .add("name", s.name)
        .add("elevation", s.elevation)
        .add("building_step_id", s.building_step_id)
        .done();
  }
  if (n == "contained_in")
    return Columns().add_ids("child", ix.contained_in.child, ids).add_ids("structure", ix.contained_in.structure, ids).done();
  if (n == "aggregates")
    return Columns().add_ids("child", ix.aggregates.child, ids).add_ids("parent", ix.aggregates.parent, ids).done();
  if (n == "storey_building")
    return Columns().add("storey", ix.storey_building.storey).add("building", ix.storey_building.building).done();
  if (n == "voids") return Columns().add_ids("opening", ix.voids.opening, ids).add_ids("host", ix.voids.host, ids).done();
  if (n == "fills") return Columns().add_ids("opening", ix.fills.opening, ids).add_ids("element", ix.fills.element, ids).done();
  if (n == "nests") {
    const NestsColumns& c = ix.nests;
    return Columns()
        .add("parent", c.parent)
        .add("child", c.child)
        .add("position", c.position)
        .add("parent_guid", c.parent_guid)
        .add("child_guid", c.child_guid)
        .done();
  }
  if (n == "groups") {
    const GroupsColumns& g = ix.groups;
    return Columns()
        .add("group", g.group)
        .add("member", g.member)
        .add("group_guid", g.group_guid)
        .add_shared("group_entity", g.group_entity, shared.group_entity)
        .add("member_guid", g.member_guid)
        .done();
  }
  if (n == "defines_by_type")
    return Columns()
        .add_ids("product", ix.defines_by_type.product, ids)
        .add_ids("type", ix.defines_by_type.type, ids)
        .done();
  if (n == "type_objects") {
    const TypeObjectColumns& t = ix.type_objects;
    return Columns().add("step_id", t.step_id).add_shared("entity", t.entity, shared.type_entity).add("guid", t.guid).add("name", t.name).done();
  }
  if (n == "sites") return id_guid_dict(ix.sites);
  if (n == "buildings") return id_guid_dict(ix.buildings);
  if (n == "projects") return id_guid_dict(ix.projects);
  if (n == "spaces") return id_guid_dict(ix.spaces);
  throw InternalFault{std::string("unknown index column group ") + name};
}

// Steps 6 and 7: the dict, keys in their documented order, with its own build time last.
RunResult build_result(const IndexIfcResult& r, const SharedCells& shared) {
  const MonoTime t0 = mono_now();
  const ModelIndex& ix = r.index;
  Ref d(checked(PyDict_New()));
#define BRENLOW_SET(key, value)                                                   \
  do {                                                                            \
    if (auto set = dict_set(d.get(), key, value); !set) return RunResult::raise(std::move(set.error())); \
  } while (0)
  BRENLOW_SET("schema", new_str(ix.schema));
  BRENLOW_SET("project_name", to_py(ix.project_name));
  BRENLOW_SET("authoring_app", to_py(ix.authoring_app));
  BRENLOW_SET("unit_scale", to_py(ix.unit_scale));
  if (auto w = set_index_warnings(d.get(), ix.warnings); !w) return RunResult::raise(std::move(w.error()));
  BRENLOW_SET("parse_error", none());
  BRENLOW_SET("size_bytes", new_uint(r.size_bytes));
  BRENLOW_SET("open_ms", new_float(r.open_ms));
  BRENLOW_SET("index_ms", new_float(r.index_ms));
  for (auto [key, counts] : {std::pair{"type_counts", &ix.type_counts},
                             std::pair{"skipped_product_types", &ix.skipped_product_types}}) {
    auto c = counts_dict(*counts);
    if (!c) return RunResult::raise(std::move(c.error()));
    BRENLOW_SET(key, c->release());
  }
  IdObjects ids;  // products first: the later groups share its step id ints
  for (const char* group : {"products", "storeys", "contained_in", "aggregates", "storey_building", "voids", "fills",
                            "nests", "groups", "defines_by_type", "type_objects", "sites", "buildings", "projects",
                            "spaces"}) {
    auto g = column_group(group, ix, shared, ids);
    if (!g) return RunResult::raise(std::move(g.error()));
    BRENLOW_SET(group, g->release());
  }
  BRENLOW_SET("marshal_ms", new_float(ms_since(t0)));
#undef BRENLOW_SET
  return RunResult::ok(std::move(d));
}

}  // namespace

RunResult index_ifc_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  return fault_guard([&]() -> RunResult {
    // Opening and scanning touch no Python object: the whole of it runs without the lock, the
    // scan of a large model in pieces on the worker pool when it has more than one thread.
    const ParallelFor parallel = pool_threads() > 1 ? ParallelFor(pool_for) : ParallelFor();
    SharedCells shared;
    auto r = release_gil([&] {
      auto index = index_ifc(path, {}, parallel);
      if (!index) return index;
      if (parallel) {
        // The model's bytes are unmapped beside the pairing of the text cells.
        pool_for(2, [&](std::size_t i) {
          if (i == 0) {
            shared = shared_cells(index->index, parallel);
          } else {
            index->source = SourceBytes();
          }
        });
      } else {
        index->source = SourceBytes();
      }
      return index;
    });
    if (!r) {
      if (r.error().kind == IndexIfcError::Kind::Open) {
        return RunResult::raise(file_error(r.error().message, path, r.error().os_code));
      }
      return RunResult::raise(PendingError::of(brenlow_error(), std::move(r.error().message)));
    }
    RunResult out = build_result(*r, shared);
    // The index is no longer needed: freed without the lock.
    release_gil([&] { release_index(std::move(r->index), parallel); });
    return out;
  });
}

}  // namespace brenlow::py
