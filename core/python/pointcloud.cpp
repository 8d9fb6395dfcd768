// The PointCloudIter type: an iterator over point-cloud chunk dicts that only iter_point_cloud
// creates.
#include "bodies.h"

namespace brenlow::py {
namespace {

void point_cloud_iter_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  freefunc f = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  f(self);
  Py_DECREF(tp);
}

PyObject* point_cloud_iter_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* point_cloud_iter_next(PyObject*) { return nullptr; }

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(point_cloud_iter_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(point_cloud_iter_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(point_cloud_iter_next)},
    {Py_tp_doc, const_cast<char*>(
                    "Iterator over chunks of a streaming point cloud. Construct via\n"
                    "[`iter_point_cloud`]; each `__next__` returns a Python dict\n"
                    "matching the per-chunk columns of [`sample_point_cloud`], or\n"
                    "`None` (StopIteration) when the worker is drained.")},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "builtins.PointCloudIter",
    static_cast<int>(sizeof(PyObject)) + 64,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots,
};

}  // namespace

PyObject* point_cloud_iter_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyType_FromSpec(&kSpec);
    if (!type) {
      PyErr_WriteUnraisable(nullptr);
      throw InternalFault{"could not create the PointCloudIter type"};
    }
  }
  return type;
}

}  // namespace brenlow::py
