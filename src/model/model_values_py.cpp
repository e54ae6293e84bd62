/*
 * Builds the new Python objects the model operations hand back: ints and floats from reply values,
 * lists of them, and the (tokens, image patches, weights) tuple of a serialized thread. Each
 * builder returns the failure as soon as any one object cannot be made, through SOLV_TRY, so no
 * partly built result is handed back.
 */
#include "model/model_values_py.hpp"

#include <tuple>

namespace solvane::model {
namespace {

using py::PyRef;
using py::PyResult;

// A new list of `n` items, item i made by `make(i)`.
template <class Make>
PyResult<PyRef> build_list(std::size_t n, Make&& make) {
  PyRef list = SOLV_TRY(py::new_ref(PyList_New(static_cast<Py_ssize_t>(n))));
  for (std::size_t i = 0; i < n; ++i) {
    PyRef item = SOLV_TRY(make(i));
    // PyList_SET_ITEM takes over the item's reference without touching the slot's previous
    // content, so release() hands ownership to the list; slots are filled in order from 0 to n-1.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// An image token becomes a 2-tuple of its patch index and its patch as a float list; PyTuple_Pack
// adds its own references, so index and patch keep theirs.
PyResult<PyRef> image_token_tuple(const protocol::ImageToken& token) {
  PyRef index = SOLV_TRY(py::new_ref(PyLong_FromUnsignedLong(std::get<0>(token))));
  PyRef patch = SOLV_TRY(float_list(std::get<1>(token)));
  return py::new_ref(PyTuple_Pack(2, index.get(), patch.get()));
}

}  // namespace

PyResult<PyRef> int_list(const std::vector<std::uint32_t>& values) {
  return build_list(values.size(), [&](std::size_t i) { return py::new_ref(PyLong_FromUnsignedLong(values[i])); });
}

PyResult<PyRef> float_list(const std::vector<float>& values) {
  return build_list(values.size(), [&](std::size_t i) { return py_float(values[i]); });
}

PyResult<PyRef> py_float(float value) { return py::new_ref(PyFloat_FromDouble(static_cast<double>(value))); }

PyResult<PyRef> thread_tokens_tuple(const ThreadTokens& tokens) {
  PyRef ids = SOLV_TRY(int_list(tokens.tokens));
  PyRef images = SOLV_TRY(
      build_list(tokens.image_tokens.size(), [&](std::size_t i) { return image_token_tuple(tokens.image_tokens[i]); }));
  PyRef weights = SOLV_TRY(float_list(tokens.weights));
  return py::new_ref(PyTuple_Pack(3, ids.get(), images.get(), weights.get()));
}

PyResult<PyRef> empty_tuple() { return py::new_ref(PyTuple_New(0)); }

}  // namespace solvane::model
