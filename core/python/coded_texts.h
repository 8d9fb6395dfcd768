#pragma once
// Text columns handed to Python as lists: the columns are dictionary-coded first, with the lock
// released and side by side on the worker pool, so that with the lock held only one str is made
// per distinct text and every cell is a new reference to its str.
#include <Python.h>

#include "extractors/text_codes.h"
#include "util/pool.h"  // pool_for, the worker pool's parallel loop used beside the coded columns

namespace brenlow::py {

// The list of a coded text column: each distinct text made into a str once, each cell a new
// reference to its text's str, None for an absent cell. Lock held.
PyObject* coded_list(const TextCodes& c);

}  // namespace brenlow::py
