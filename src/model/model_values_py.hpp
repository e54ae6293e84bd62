// What the model operations hand back to scripts, as new Python objects.
#pragma once

#include <cstdint>
#include <vector>

#include "model/thread_tokens.hpp"
#include "python/py_err.hpp"

namespace solvane::model {

// A list of int.
py::PyResult<py::PyRef> int_list(const std::vector<std::uint32_t>& values);
// A list of float, each value widened from single precision.
py::PyResult<py::PyRef> float_list(const std::vector<float>& values);
// A float widened from single precision.
py::PyResult<py::PyRef> py_float(float value);
// (tokens, [(patch index, patch), ...], weights).
py::PyResult<py::PyRef> thread_tokens_tuple(const ThreadTokens& tokens);
// What an operation with nothing to return finishes with.
py::PyResult<py::PyRef> empty_tuple();

}  // namespace solvane::model
