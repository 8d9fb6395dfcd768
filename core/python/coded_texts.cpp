#include "coded_texts.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "frame.h"

namespace brenlow::py {

PyObject* coded_list(const TextCodes& c) {
  const std::vector<std::uint32_t>& codes = c.codes;
  if (!codes.empty() && std::all_of(codes.begin() + 1, codes.end(), [&](std::uint32_t k) { return k == codes[0]; })) {
    return repeated_list(codes[0] == TextCodes::kAbsent ? Ref::borrow(Py_None) : Ref(new_str(c.texts[codes[0]])),
                        codes.size());
  }
  // Each text's str is made at its first cell, which takes the new reference, and is borrowed
  // from the list for the later cells: a column of many texts touches each str once, as it is
  // made, not again to hold it and to let it go once the list is made.
  std::vector<PyObject*> strs(c.texts.size(), nullptr);
  ListFill list(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::uint32_t code = codes[i];
    PyObject* o;
    if (code == TextCodes::kAbsent) {
      o = Py_None;
      Py_INCREF(o);
    } else if (!strs[code]) {
      o = strs[code] = new_str(c.texts[code]);
    } else {
      o = strs[code];
      Py_INCREF(o);
    }
    list.set(i, o);
  }
  return list.release();
}

PyObject* repeated_list(Ref item, std::size_t n) {
  Ref one(checked(PyList_New(1)));
  PyList_SetItem(one.get(), 0, item.release());
  return checked(PySequence_Repeat(one.get(), static_cast<Py_ssize_t>(n)));
}

}  // namespace brenlow::py
