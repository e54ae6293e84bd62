// Conversions of the thread classes' list arguments: (role, content) pairs and turns of
// content parts. A str is never read as a sequence of items, and a pair must be a tuple.
#pragma once

#include <vector>

#include "python/args.hpp"
#include "threads/thread_from_fragments.hpp"
#include "threads/thread_values.hpp"

namespace solvane::threads {

// A sequence (not a str) of 2-tuples of str.
py::PyResult<std::vector<TextPair>> convert_text_pairs(PyObject* obj);
// A sequence (not a str) of 2-tuples (role str, sequence of dicts of str to str).
py::PyResult<std::vector<RawTurn>> convert_raw_turns(PyObject* obj);

}  // namespace solvane::threads
