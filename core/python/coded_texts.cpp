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

PyObject* repeated_list(Ref item, std::size_t n) {
  Ref one(checked(PyList_New(1)));
  PyList_SetItem(one.get(), 0, item.release());
  return checked(PySequence_Repeat(one.get(), static_cast<Py_ssize_t>(n)));
}

}  // namespace brenlow::py
