// The editing functions: subset_ifc, hotswap_ifc and mutate_ifc. Each converts and checks its
// arguments with the interpreter lock held, opens the model, runs the edit with the lock
// released, and then builds the result dict and writes the output file, which it publishes last.
// Nothing is written unless the whole edit succeeded.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bodies.h"
#include "convert.h"
#include "doc/editable_doc.h"
#include "doc/emit.h"
#include "doc/hotswap.h"
#include "doc/mutate.h"
#include "doc/subset.h"

namespace brenlow::py {

namespace {

PendingError value_error(std::string msg) { return PendingError::of(PyExc_ValueError, std::move(msg)); }

// Serves both the write in finish and the publish step that runs after it. A compression failure
// passes 0 as the error number, since no system call refused anything; a failed write passes on
// the system's own number.
PendingError output_error(const std::string& out_path, const doc::OutputError& e) {
  if (e.kind == doc::OutputError::Kind::Compress) {
    return file_error(fmt::format("compress {}: {}", out_path, e.detail), out_path, 0);
  }
  return file_error(fmt::format("write {}: {}", out_path, e.detail), out_path, e.os_code);
}

// Adds (key, unsigned value) pairs in order.
PyResult<void> set_counters(PyObject* dict,
                            std::initializer_list<std::pair<const char*, std::uint64_t>> items) {
  // Stops at the first insertion that fails and hands its error back, leaving the dict partly
  // filled. finish looks at that result before it writes anything.
  for (const auto& [k, v] : items) {
    auto r = dict_set(dict, k, new_uint(v));
    if (!r) return r;
  }
  return {};
}

// A model whose DATA section a reader would refuse is refused before any edit, with the reader's
// text: an edit would carry what no reader reads (the records after a stray byte, in the text of
// the record before it), or be cut short with the model.
std::optional<RunResult> refuse_unreadable_data(const std::string& path, const doc::EditableDoc& d) {
  // A filled result means the caller must return it at once; an empty one means the edit may go
  // on.
  if (d.data_problem) return RunResult::msg(refusing_ifc_message(path, *d.data_problem));
  return std::nullopt;
}

// Completes the result dict of counters `r` and returns it. With an out_path, the output is
// written under its temporary name (with the interpreter lock released), "path" is added, and
// the output is published last; without one, "bytes" is added, the bytes object made at its
// final size and filled with the lock released.
RunResult finish(Ref dict, PyResult<void> r, const std::optional<std::string>& out_path, const doc::Output& output,
                 std::uint64_t size) {
  // Stays empty in the "bytes" case and when an earlier step failed, so the test near the end uses
  // it to tell whether there is anything to publish.
  std::optional<platform::AtomicFile> file;
  // Both branches need `r` to be good: if a counter could not be added, neither output form is
  // made and the error is raised below.
  if (r && !out_path) {
    // Py_ssize_t is signed, so where it has 64 bits a size of 2^63 would turn negative in the cast
    // below. It is stopped here instead.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
      throw InternalFault{"output too large for a bytes object"};
    }
    // With a null source, Python allocates the object but leaves its contents uninitialised, so it
    // must be filled before it goes into the dict. No other code holds a reference yet, which is
    // why its buffer may be written with the lock released. `size` has to match what write_into
    // produces, as the buffer has no room for more.
    Ref bytes(checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))));
    char* buf = PyBytes_AsString(bytes.get());
    if (!buf) return RunResult::raise(PendingError::fetch());
    release_gil([&] { output.write_into(buf); });
    // release() gives up this Ref's hold, so dict_set receives a new reference just as it does
    // from new_uint.
    r = dict_set(dict.get(), "bytes", bytes.release());
  } else if (r) {
    auto written = release_gil([&] { return doc::write_edited_output(*out_path, output); });
    if (!written) return RunResult::raise(output_error(*out_path, written.error()));
    file.emplace(std::move(*written));
    // If this insertion fails, the return below comes before then_publish, so the written output
    // is never published under its final name.
    r = dict_set(dict.get(), "path", new_str(*out_path));
  }
  if (!r) return RunResult::raise(std::move(r.error()));
  if (!file) return RunResult::ok(std::move(dict));
  // The step runs after finish has returned, so it owns a copy of the path and the moved file and
  // refers to nothing local. It is mutable because publishing needs non-const access to the file.
  return RunResult::ok(std::move(dict)).then_publish(
      [out_path = *out_path, file = std::move(*file)]() mutable -> std::optional<PendingError> {
        if (auto p = doc::publish_edited_output(file); !p) return output_error(out_path, p.error());
        return std::nullopt;
      });
}

// ---- operation dicts of mutate_ifc ----------------------------------------------------------

// A malformed operation: a message for "mutate: op {}: {}", or an exception from the
// interpreter itself.
using OpFailure = std::variant<std::string, PendingError>;
template <class T>
using OpResult = std::expected<T, OpFailure>;

// Has three outcomes: an error, a null pointer when the key is absent, and the value itself.
// Callers rely on this to tell an absent key from one set to None. The pointer is borrowed, so it
// is good only while the dict still holds the value.
OpResult<PyObject*> lookup(PyObject* dict, const char* key) {
  Ref k(PyUnicode_FromString(key));
  if (!k) return std::unexpected(PendingError::fetch());
  PyObject* v = PyDict_GetItemWithError(dict, k.get());  // borrowed
  // A null return alone is ambiguous: it means an absent key, or a hash or comparison that raised.
  // Only the error indicator separates the two.
  if (!v && PyErr_Occurred()) return std::unexpected(PendingError::fetch());
  return v;
}

// Expects a str. The length is carried along so that text with an embedded NUL is not cut short,
// and the bytes are copied because the buffer belongs to the Python object. A str with a lone
// surrogate has no UTF-8 form and fails here with Python's own exception.
OpResult<std::string> utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) return std::unexpected(PendingError::fetch());
  return std::string(p, static_cast<std::size_t>(n));
}

// A text key: missing and None are the same; anything but a str is refused.
OpResult<std::optional<std::string>> text_key(PyObject* dict, const char* key) {
  auto v = lookup(dict, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v || *v == Py_None) return std::optional<std::string>();
  if (!PyUnicode_Check(*v)) return std::unexpected(OpFailure(fmt::format("'{}' must be a string", key)));
  auto s = utf8(*v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

// Because text_key treats None as absent, a required key set to None is reported as missing. An
// empty string counts as present and passes.
OpResult<std::string> required_text(PyObject* dict, const char* key) {
  auto v = text_key(dict, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::unexpected(OpFailure(fmt::format("missing required key '{}'", key)));
  return std::move(**v);
}

// Takes whatever Python can turn into a double, ints and bools included, and lets nan and
// infinities through. The Python exception is dropped on failure, so each caller supplies its own
// message.
std::optional<double> as_float(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  // -1.0 is both a legitimate value and the failure marker, so the error indicator has to be
  // consulted as well.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// Three numbers from a sequence that is not a str; the messages name the key.
OpResult<std::array<double, 3>> vector3(PyObject* obj, const char* key, bool show_length) {
  const std::string shape = fmt::format("'{}' must be [x, y, z]", key);
  // A str is itself a sequence, so it is refused by name. Otherwise "12" would be reported as
  // having the wrong number of components, not the wrong shape.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return std::unexpected(OpFailure(shape));
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    // The length call may have raised. The exception must be cleared, because the caller reports a
    // text message in its place.
    PyErr_Clear();
    return std::unexpected(OpFailure(shape));
  }
  if (n != 3) {
    // Set for 'delta' and not for 'axis': a delta of [1, 2] gives "'delta' must have 3 components,
    // got 2", while the same axis gives the message without the count.
    if (show_length) return std::unexpected(OpFailure(fmt::format("'{}' must have 3 components, got {}", key, n)));
    return std::unexpected(OpFailure(fmt::format("'{}' must have 3 components", key)));
  }
  std::array<double, 3> out{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    Ref item(PySequence_GetItem(obj, i));
    if (!item) {
      PyErr_Clear();
      return std::unexpected(OpFailure(shape));
    }
    auto x = as_float(item.get());
    if (!x) return std::unexpected(OpFailure(shape));
    out[static_cast<std::size_t>(i)] = *x;
  }
  return out;
}

// The order of the tests decides the type stored. bool comes before the integer test, because True
// is also an int and would become 1; integers come before floats, so that 5 stays an integer and
// does not become 5.0.
OpResult<doc::MutateValue> mutate_value(PyObject* v) {
  if (v == Py_None) return doc::MutateValue::null();
  if (Py_IS_TYPE(v, &PyBool_Type)) return doc::MutateValue::of_bool(v == Py_True);
  if (PyIndex_Check(v)) {
    Ref idx(PyNumber_Index(v));
    if (idx) {
      int overflow = 0;
      long long i = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
      // -1 is a valid integer, an error marker and also the result on overflow, so all three
      // signals are checked. An integer that does not fit falls through to the float test: 2^63 is
      // stored as 9223372036854775808.0.
      if (!(i == -1 && PyErr_Occurred()) && overflow == 0) return doc::MutateValue::of_int(i);
    }
    // Removes whatever a failed __index__ left behind, so that the float test below starts with no
    // exception pending and judges only its own conversion.
    PyErr_Clear();
  }
  // PyFloat_AsDouble does not parse text, so the str "3.5" fails here and is kept as a string by
  // the next test.
  if (auto x = as_float(v)) return doc::MutateValue::of_float(*x);
  if (PyUnicode_Check(v)) {
    auto s = utf8(v);
    if (!s) return std::unexpected(std::move(s.error()));
    return doc::MutateValue::of_str(std::move(*s));
  }
  return std::unexpected(OpFailure(std::string("'value' must be str, int, float, bool or None")));
}

// Turns one dict into a typed operation without touching the model. 'op' and 'guid' are demanded
// before the kind is examined, so an unknown operation with no guid is reported for the missing
// guid. Keys that the chosen kind does not use are ignored.
OpResult<doc::MutateOp> parse_op(PyObject* dict) {
  auto kind = required_text(dict, "op");
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto guid = required_text(dict, "guid");
  if (!guid) return std::unexpected(std::move(guid.error()));

  if (*kind == "set_property") {
    doc::SetPropertyOp op;
    op.guid = std::move(*guid);
    auto pset = required_text(dict, "pset");
    if (!pset) return std::unexpected(std::move(pset.error()));
    auto name = required_text(dict, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto ifc_type = text_key(dict, "ifc_type");
    if (!ifc_type) return std::unexpected(std::move(ifc_type.error()));
    // Read with lookup and not text_key, because here None has a meaning of its own: it becomes a
    // null value, while an absent key is an error.
    auto value = lookup(dict, "value");
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(OpFailure(std::string("missing required key 'value'")));
    auto mv = mutate_value(*value);
    if (!mv) return std::unexpected(std::move(mv.error()));
    op.pset = std::move(*pset);
    op.name = std::move(*name);
    op.ifc_type = std::move(*ifc_type);
    op.value = std::move(*mv);
    return op;
  }
  if (*kind == "translate") {
    auto delta = lookup(dict, "delta");
    if (!delta) return std::unexpected(std::move(delta.error()));
    // Catches only an absent key. A delta of None gets past this and is refused by vector3 as not
    // being [x, y, z].
    if (!*delta) return std::unexpected(OpFailure(std::string("missing required key 'delta'")));
    auto d = vector3(*delta, "delta", true);
    if (!d) return std::unexpected(std::move(d.error()));
    return doc::TranslateOp{std::move(*guid), *d};
  }
  if (*kind == "rotate") {
    auto degrees = lookup(dict, "degrees");
    if (!degrees) return std::unexpected(std::move(degrees.error()));
    if (!*degrees) return std::unexpected(OpFailure(std::string("missing required key 'degrees'")));
    auto deg = as_float(*degrees);
    if (!deg) return std::unexpected(OpFailure(std::string("'degrees' must be a number")));
    doc::RotateOp op;
    op.guid = std::move(*guid);
    op.degrees = *deg;
    auto axis = lookup(dict, "axis");
    if (!axis) return std::unexpected(std::move(axis.error()));
    // With no axis, or None, op.axis keeps the default that RotateOp gives it.
    if (*axis && *axis != Py_None) {
      auto a = vector3(*axis, "axis", false);
      if (!a) return std::unexpected(std::move(a.error()));
      op.axis = *a;
    }
    return op;
  }
  if (*kind == "rename") {
    auto name = text_key(dict, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto description = text_key(dict, "description");
    if (!description) return std::unexpected(std::move(description.error()));
    // Tests presence, not content: an empty string counts as given, so a rename to "" passes,
    // while None for both keys is refused.
    if (!*name && !*description) {
      return std::unexpected(OpFailure(std::string("rename needs 'name' and/or 'description'")));
    }
    return doc::RenameOp{std::move(*guid), std::move(*name), std::move(*description)};
  }
  return std::unexpected(OpFailure(fmt::format(
      "unknown op '{}' (expected rename / set_property / translate / rotate)", *kind)));
}

// The dicts of `ops` in sequence order (TypeError for anything else), not yet parsed.
PyResult<std::vector<Ref>> op_dicts(PyObject* ops) {
  // Each entry owns a reference, so the dicts stay alive until parse_op has read them, even if the
  // iterator made them on the fly.
  std::vector<Ref> out;
  if (PyUnicode_Check(ops) || !PySequence_Check(ops)) {
    auto e = to_text_list(ops, "ops");  // the sequence conversion's own refusal
    if (!e) return std::unexpected(std::move(e.error()));
    return out;
  }
  Ref it(PyObject_GetIter(ops));
  if (!it) return std::unexpected(argument_error("ops"));
  while (true) {
    Ref x(PyIter_Next(it.get()));
    // PyIter_Next returns null both at the end and on failure, so a raised exception has to be
    // told apart from a normal finish.
    if (!x) {
      if (PyErr_Occurred()) return std::unexpected(argument_error("ops"));
      break;
    }
    if (!PyDict_Check(x.get())) {
      // Makes the type error the interpreter's current exception first, the same state in which
      // argument_error is called after a failed iteration above.
      not_instance_error(x.get(), "dict").restore();
      return std::unexpected(argument_error("ops"));
    }
    out.push_back(std::move(x));
  }
  return out;
}

// ---- mesh rows of hotswap_ifc ---------------------------------------------------------------

struct RowFailure {
  std::size_t row = 0;
  std::size_t length = 0;
  bool range = false;     // an index outside 0..2^32-1
  long long value = 0;    // that index
};

// Iterates a sequence of rows (neither being a str); `item(row, position, obj)` converts one
// value and returns false to refuse it. Returns false when anything does not convert.
template <class Item>
bool for_each_row(PyObject* rows, Item&& item, std::vector<std::size_t>& lengths) {
  // Each failure in this function clears the Python exception and returns false, so the caller can
  // raise one message of its own for the whole argument.
  if (PyUnicode_Check(rows) || !PySequence_Check(rows)) return false;
  Ref it(PyObject_GetIter(rows));
  if (!it) {
    PyErr_Clear();
    return false;
  }
  std::size_t r = 0;
  while (true) {
    Ref row(PyIter_Next(it.get()));
    if (!row) {
      if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      return true;
    }
    if (PyUnicode_Check(row.get()) || !PySequence_Check(row.get())) return false;
    Ref cells(PyObject_GetIter(row.get()));
    if (!cells) {
      PyErr_Clear();
      return false;
    }
    std::size_t k = 0;
    while (true) {
      Ref cell(PyIter_Next(cells.get()));
      if (!cell) {
        if (PyErr_Occurred()) {
          PyErr_Clear();
          return false;
        }
        break;
      }
      // A refusal leaves before this row's length is recorded, so `lengths` and whatever `item`
      // collected are usable only when the function returns true.
      if (!item(r, k, cell.get())) return false;
      ++k;
    }
    // One entry is added per row, whatever its length and even if it is empty, so lengths[r]
    // belongs to row r. This lets the caller name the offending row later.
    lengths.push_back(k);
    ++r;
  }
}

}  // namespace

// ---- subset_ifc ------------------------------------------------------------------------------

RunResult subset_ifc_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  BRENLOW_TRY_ARG(seeds, to_text_list(c.slot(1), "seed_guids"));
  BRENLOW_TRY_ARG(out_path, to_opt_path(c.slot(2), "out_path"));
  return fault_guard([&]() -> RunResult {
    // The lambda works on converted C++ values and no Python object, which is what permits
    // releasing the lock around it.
    auto opened = release_gil([&] { return doc::open_editable(path, seeds); });
    if (!opened) return RunResult::raise(open_editable_error(path, opened.error()));
    const doc::EditableDoc& d = *opened;
    if (auto refused = refuse_unreadable_data(path, d)) return std::move(*refused);
    // The three kinds of bad seed are tested in a fixed order: unreadable, missing, then shared.
    // Missing guids are all passed to the message, while only the first of the other two kinds is
    // reported. build_subset runs only once all three lists are empty.
    doc::GuidLookup lookup = doc::guid_map(d, seeds);
    if (!lookup.unreadable.empty()) return RunResult::raise(value_error("subset: " + lookup.unreadable[0]));
    if (!lookup.missing.empty()) {
      return RunResult::raise(value_error(doc::unknown_guids_message(lookup.missing)));
    }
    if (!lookup.shared.empty()) {
      const doc::GuidLookup::Shared& s = lookup.shared[0];
      return RunResult::raise(
          value_error("subset: " + doc::shared_guid_message(d, s.guid, s.first, s.second, doc::RepeatedUse::Copy)));
    }
    doc::SubsetOutput out = release_gil([&] { return doc::build_subset(d, lookup.found); });
    // This is known only from the result of build_subset, so it is tested after the build but
    // still before finish writes anything.
    if (out.repeated) return RunResult::raise(value_error("subset: " + doc::repeated_id_message(d, *out.repeated, doc::RepeatedUse::Copy)));
    Ref dict(checked(PyDict_New()));
    const doc::SubsetStats& s = out.stats;
    auto r = set_counters(dict.get(), {{"seeds_present", s.seeds_present},
                                       {"records_out", s.records_out},
                                       {"rels_kept", s.rels_kept},
                                       {"rels_pruned", s.rels_pruned},
                                       {"bytes_out", s.bytes_out}});
    // bytes_out is both a reported counter and the size of the buffer that write_into fills, so it
    // must be the exact length of the output.
    return finish(std::move(dict), std::move(r), out_path, out, s.bytes_out);
  });
}

// ---- hotswap_ifc -----------------------------------------------------------------------------

RunResult hotswap_ifc_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  BRENLOW_TRY_ARG(guid, to_text(c.slot(1), "guid"));
  // Converted ahead of the mesh rows, so a bad out_path is reported before a bad vertex or
  // triangle.
  BRENLOW_TRY_ARG(out_path, to_opt_path(c.slot(4), "out_path"));
  return fault_guard([&]() -> RunResult {
    // Vertices: every row converted first; lengths are checked afterwards.
    std::vector<doc::Vertex> vertices;
    std::vector<std::size_t> vertex_lengths;
    // One scratch row, reused for each vertex and pushed at its third value. A row of two pushes
    // nothing and a row of four pushes its first three, so `vertices` lines up with the input rows
    // only once the length check below has passed.
    doc::Vertex pending{};
    bool ok = for_each_row(
        c.slot(2),
        [&](std::size_t, std::size_t k, PyObject* cell) {
          auto x = as_float(cell);
          if (!x) return false;
          if (k < 3) pending[k] = *x;
          if (k == 2) vertices.push_back(pending);
          return true;
        },
        vertex_lengths);
    if (!ok) return RunResult::raise(value_error("hotswap: vertices must be a sequence of [x, y, z] rows"));

    std::vector<doc::Triangle> triangles;
    std::vector<std::size_t> triangle_lengths;
    std::optional<RowFailure> bad_index;
    std::array<long long, 3> tri{};
    ok = for_each_row(
        c.slot(3),
        [&](std::size_t r, std::size_t k, PyObject* cell) {
          // PyNumber_Index refuses floats, so an index of 1.0 is an error and is not quietly
          // truncated.
          Ref idx(PyNumber_Index(cell));
          if (!idx) {
            PyErr_Clear();
            return false;
          }
          int overflow = 0;
          long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
          // An index beyond 64 bits fails the conversion of the whole argument. 2^32 does convert,
          // and is reported further down as out of range with its row.
          if ((v == -1 && PyErr_Occurred()) || overflow != 0) {
            PyErr_Clear();
            return false;
          }
          if (k < 3) tri[k] = v;
          // Remembers the first index out of range and keeps reading. Rows arrive in rising order,
          // so later ones never replace it: in a first row of [-1, 5, 4294967296] the value kept
          // is -1.
          if (k < 3 && (v < 0 || v > 0xFFFFFFFFll) && (!bad_index || bad_index->row > r)) {
            bad_index = RowFailure{r, 0, true, v};
          }
          if (k == 2) {
            doc::Triangle t{};
            // The mask only makes the narrowing well defined. An index of -1 becomes 4294967295
            // here, but its row is refused below before the triangles are used.
            for (int i = 0; i < 3; ++i) t[i] = static_cast<std::uint32_t>(tri[i] & 0xFFFFFFFFll);
            triangles.push_back(t);
          }
          return true;
        },
        triangle_lengths);
    if (!ok) return RunResult::raise(value_error("hotswap: triangles must be a sequence of [i, j, k] index rows"));

    for (std::size_t r = 0; r < vertex_lengths.size(); ++r) {
      if (vertex_lengths[r] != 3) {
        return RunResult::raise(value_error(
            fmt::format("hotswap: vertex {} has {} coords, expected 3", r, vertex_lengths[r])));
      }
    }
    // Both tests share one loop so that the lowest faulty row is reported: a bad index in row 1
    // comes before a wrong length in row 2. Within a row the length is tested first. The upper
    // limit in the range message is exclusive.
    for (std::size_t r = 0; r < triangle_lengths.size(); ++r) {
      if (triangle_lengths[r] != 3) {
        return RunResult::raise(value_error(
            fmt::format("hotswap: triangle {} has {} indices, expected 3", r, triangle_lengths[r])));
      }
      if (bad_index && bad_index->row == r) {
        return RunResult::raise(value_error(fmt::format(
            "hotswap: triangle {} index {} out of range (0..2^32)", r, bad_index->value)));
      }
    }

    auto opened = release_gil([&] { return doc::open_editable(path, {guid}); });
    if (!opened) return RunResult::raise(open_editable_error(path, opened.error()));
    const doc::EditableDoc& d = *opened;
    if (auto refused = refuse_unreadable_data(path, d)) return std::move(*refused);
    // The mesh vectors are captured by reference and hold plain C++ values, so the edit can read
    // them with the lock released.
    auto result = release_gil([&] { return doc::run_hotswap(d, guid, vertices, triangles); });
    if (!result) return RunResult::raise(hotswap_error(result.error().display()));
    const doc::HotswapStats& s = result->stats;
    Ref dict(checked(PyDict_New()));
    auto r = set_counters(dict.get(), {{"product", s.product},
                                       {"shape_rep", s.shape_rep},
                                       {"new_geometry", s.new_geometry},
                                       {"new_records", s.new_records},
                                       {"old_items", s.old_items},
                                       {"records_gc", s.records_gc},
                                       {"records_out", s.records_out},
                                       {"pds_shared_with", s.pds_shared_with},
                                       {"body_reps", s.body_reps},
                                       {"bytes_out", s.bytes_out}});
    return finish(std::move(dict), std::move(r), out_path, *result, s.bytes_out);
  });
}

// ---- mutate_ifc ------------------------------------------------------------------------------

RunResult mutate_ifc_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  // Only checks that the argument is a sequence of dicts. Their contents are parsed further down,
  // after out_path and seed have been converted, so errors in those come first.
  BRENLOW_TRY_ARG(dicts, op_dicts(c.slot(1)));
  BRENLOW_TRY_ARG(out_path, to_opt_path(c.slot(2), "out_path"));
  // Stays empty when the seed is omitted or None, so doc::mutate can tell that from a seed of 0.
  std::optional<std::uint64_t> seed;
  if (c.given_not_none(3)) {
    BRENLOW_TRY_ARG(s, to_count(c.slot(3), "seed"));
    seed = s;
  }
  return fault_guard([&]() -> RunResult {
    std::vector<doc::MutateOp> ops;
    ops.reserve(dicts.size());
    // Every operation is parsed before the model is opened, so a malformed one costs no file
    // reading.
    for (std::size_t i = 0; i < dicts.size(); ++i) {
      auto op = parse_op(dicts[i].get());
      if (!op) {
        // An exception raised by the interpreter goes out unchanged. A text failure gets the
        // zero-based position: a second dict without a guid gives "mutate: op 1: missing required
        // key 'guid'".
        if (auto* py = std::get_if<PendingError>(&op.error())) return RunResult::raise(std::move(*py));
        return RunResult::raise(
            value_error(fmt::format("mutate: op {}: {}", i, std::get<std::string>(op.error()))));
      }
      ops.push_back(std::move(*op));
    }
    auto opened = release_gil([&] { return doc::open_editable(path); });
    if (!opened) return RunResult::raise(open_editable_error(path, opened.error()));
    const doc::EditableDoc& d = *opened;
    if (auto refused = refuse_unreadable_data(path, d)) return std::move(*refused);
    auto result = release_gil([&] { return doc::mutate(d, ops, seed); });
    if (!result) return RunResult::raise(value_error(fmt::format("mutate: {}", result.error().display())));
    const doc::MutateStats& s = result->stats;
    // The size is asked of the result itself and used twice, as the reported counter and as the
    // length of the bytes object that finish allocates.
    const std::uint64_t bytes_out = release_gil([&] { return result->size(); });
    Ref dict(checked(PyDict_New()));
    auto r = set_counters(dict.get(), {{"ops_applied", s.ops_applied},
                                       {"renamed", s.renamed},
                                       {"props_set", s.props_set},
                                       {"props_added", s.props_added},
                                       {"props_retyped", s.props_retyped},
                                       {"psets_cloned", s.psets_cloned},
                                       {"rels_cloned", s.rels_cloned},
                                       {"placements_cloned", s.placements_cloned},
                                       {"translated", s.translated},
                                       {"rotated", s.rotated},
                                       {"records_minted", s.records_minted},
                                       {"records_gc", s.records_gc},
                                       {"records_out", s.records_out},
                                       {"bytes_out", bytes_out}});
    return finish(std::move(dict), std::move(r), out_path, *result, bytes_out);
  });
}

}  // namespace brenlow::py
