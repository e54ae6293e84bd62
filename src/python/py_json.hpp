// Python values as JSON values, for the places where script data travels as JSON (builder
// extra parameters, evaluation-sample metadata). Lenient: every object yields a value (its
// str() text when nothing better fits), except non-finite floats, which JSON cannot hold.
#pragma once

#include "codec/json_value.hpp"
#include "python/py_err.hpp"

namespace solvane::py {

// Nesting deeper than this (a container that holds itself reaches it too) fails with
// ValueError instead of recursing on: the conversion runs on the caller's C stack.
inline constexpr int kMaxJsonNesting = 128;

// Converts `obj` (borrowed; interpreter lock held). May run the Python hooks of the objects it
// meets (index, float, str conversions). The first failure anywhere fails the whole value:
// ValueError "NaN/Inf not valid in JSON" for a non-finite float, RuntimeError for a dict that
// changes while it is walked, or the error a hook raised.
PyResult<codec::JsonValue> py_to_json_value(PyObject* obj);

}  // namespace solvane::py
