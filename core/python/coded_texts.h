#pragma once
// Text columns handed to Python as lists: the columns are dictionary-coded first, with the lock
// released and side by side on the worker pool, so that with the lock held only one str is made
// per distinct text and every cell is a new reference to its str.
#include <Python.h>

#include <cstddef>
#include <functional>

#include "extractors/text_codes.h"

namespace brenlow::py {

// The list of a coded text column: each distinct text made into a str once, each cell a new
// reference to its text's str, None for an absent cell. Lock held.
PyObject* coded_list(const TextCodes& c);

// Runs jobs 0 .. n-1 on the worker pool, the calling thread taking part; isolated, so the
// calling thread only ever runs bodies of this loop while it waits.
void pool_for(std::size_t n, const std::function<void(std::size_t)>& body);

}  // namespace brenlow::py
