#include "coded_texts.h"

#include <string_view>
#include <vector>

#include "frame.h"

namespace brenlow::py {

PyObject* coded_list(const TextCodes& c) {
  std::vector<Ref> strs;
  strs.reserve(c.texts.size());
  for (const std::string_view t : c.texts) strs.emplace_back(new_str(t));
  Ref list(checked(PyList_New(static_cast<Py_ssize_t>(c.codes.size()))));
  for (std::size_t i = 0; i < c.codes.size(); ++i) {
    const std::uint32_t code = c.codes[i];
    PyObject* o = code == TextCodes::kAbsent ? Py_None : strs[code].get();
    Py_INCREF(o);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list.release();
}

}  // namespace brenlow::py
