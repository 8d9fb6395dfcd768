// File errors as Python sees them. A failed operation on a named file is raised as the OSError
// subclass that its error number calls for, so `except FileNotFoundError` and `e.errno` work as
// for the interpreter's own file errors, with `filename` naming the file.
//
// The interpreter's OSError shows an instance with a filename as "[Errno 2] <strerror>:
// '<filename>'", which would replace our message texts. So the class raised is a subclass of the
// built-in one, made once per process on first use, that shows its message as it is
// (BaseException's __str__) and pickles through the module's _rebuild_error, so that it comes
// back whole from another process.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frame.h"

namespace brenlow::py {
namespace {

// The system's description of an error number, alone.
std::string os_description(int code) {
  char buf[256];
  // GNU strerror_r returns the text (possibly a static string, not buf).
  return strerror_r(code, buf, sizeof buf);
}

// The built-in class that OSError picks for an error number (borrowed): asked of the
// interpreter itself, so the choice is always its own. OSError itself for no number.
PyObject* builtin_class_for(int os_code) {
  if (os_code <= 0) return PyExc_OSError;
  Ref probe(PyObject_CallFunction(PyExc_OSError, "is", os_code, ""));
  if (!probe) {
    PyErr_Clear();
    return PyExc_OSError;
  }
  // Built-in exception classes live as long as the interpreter.
  return reinterpret_cast<PyObject*>(Py_TYPE(probe.get()));
}

PyObject* file_error_reduce(PyObject* self, PyObject*);
PyMethodDef kFileErrorReduceDef = {"__reduce__", file_error_reduce, METH_NOARGS, nullptr};

// Our subclass of a built-in OSError class (borrowed), made on first use and kept for the life
// of the process. Made with the interpreter lock held, which is never released meanwhile, so
// the lock makes it once-only. Null with the exception set when it cannot be made.
PyObject* subclass_for(PyObject* base) {
  static std::vector<std::pair<PyObject*, PyObject*>> made;  // built-in class, our subclass
  for (const auto& [b, cls] : made) {
    if (b == base) return cls;
  }
  Ref base_name(PyType_GetName(reinterpret_cast<PyTypeObject*>(base)));
  if (!base_name) return nullptr;
  const char* short_name = PyUnicode_AsUTF8AndSize(base_name.get(), nullptr);
  if (!short_name) return nullptr;
  Ref dict(PyDict_New());
  Ref plain_str(PyObject_GetAttrString(PyExc_BaseException, "__str__"));
  if (!dict || !plain_str || PyDict_SetItemString(dict.get(), "__str__", plain_str.get()) < 0) return nullptr;
  const std::string dotted = fmt::format("_core.{}", short_name);
  PyObject* cls = PyErr_NewExceptionWithDoc(dotted.c_str(), nullptr, base, dict.get());
  if (!cls) return nullptr;
  Ref reduce(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls), &kFileErrorReduceDef));
  if (!reduce || PyObject_SetAttrString(cls, "__reduce__", reduce.get()) < 0) {
    Py_DECREF(cls);
    return nullptr;
  }
  made.emplace_back(base, cls);
  return cls;
}

// Pickles as _rebuild_error("_file_error", (errno, message, filename)), plus the instance's
// attribute dict (its notes, ...).
PyObject* file_error_reduce(PyObject* self, PyObject*) {
  Ref args(PyObject_GetAttrString(self, "args"));
  if (!args) return nullptr;
  Ref message;
  if (PyTuple_Check(args.get()) && PyTuple_Size(args.get()) >= 1) {
    message = Ref::borrow(PyTuple_GetItem(args.get(), 0));
  } else {
    message = Ref(PyUnicode_FromString(""));
  }
  Ref err(PyObject_GetAttrString(self, "errno"));
  Ref filename(PyObject_GetAttrString(self, "filename"));
  Ref state(PyObject_GetAttrString(self, "__dict__"));
  if (!message || !err || !filename || !state) return nullptr;
  PyObject* fn = rebuild_error_function();
  if (!fn) {
    PyErr_SetString(PyExc_TypeError, "brenlow file errors pickle only once the module is imported");
    return nullptr;
  }
  Ref fn_args(Py_BuildValue("(s(OOO))", "_file_error", err.get(), message.get(), filename.get()));
  if (!fn_args) return nullptr;
  const bool has_state = PyDict_Check(state.get()) && PyDict_Size(state.get()) > 0;
  return has_state ? PyTuple_Pack(3, fn, fn_args.get(), state.get()) : PyTuple_Pack(2, fn, fn_args.get());
}

int set_attr(PyObject* obj, const char* name, PyObject* value /* new reference */) {
  Ref v(value);
  if (!v) return -1;
  return PyObject_SetAttrString(obj, name, v.get());
}

}  // namespace

PyObject* new_file_error(int os_code, PyObject* message, PyObject* filename) {
  PyObject* cls = subclass_for(builtin_class_for(os_code));
  if (!cls) return nullptr;
  Ref inst(PyObject_CallFunctionObjArgs(cls, message, nullptr));
  if (!inst) return nullptr;
  if (os_code > 0) {
    const std::string desc = os_description(os_code);
    if (set_attr(inst.get(), "errno", PyLong_FromLong(os_code)) < 0 ||
        set_attr(inst.get(), "strerror",
                 PyUnicode_DecodeUTF8(desc.data(), static_cast<Py_ssize_t>(desc.size()), "replace")) < 0) {
      return nullptr;
    }
  }
  if (filename && filename != Py_None && PyObject_SetAttrString(inst.get(), "filename", filename) < 0) {
    return nullptr;
  }
  return inst.release();
}

PendingError file_error(std::string_view message, std::string_view path, int os_code) {
  if (os_code == ENOMEM) return out_of_memory_error();
  Ref msg(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!msg) return PendingError::fetch();
  // The name as the caller gave it: paths reach us as the file system's bytes for their text.
  Ref name(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!name) return PendingError::fetch();
  Ref inst(new_file_error(os_code, msg.get(), name.get()));
  if (!inst) return PendingError::fetch();
  PendingError e;
  e.type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(inst.get())));
  e.instance = std::move(inst);
  return e;
}

PendingError file_error(const FileError& e) { return file_error(e.message, e.path, e.os_code); }

}  // namespace brenlow::py
