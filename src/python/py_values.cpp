/*
 * Builds new Python objects from plain C++ values, each result a PyResult that carries the raised
 * exception when the interpreter cannot make the object.
 */
#include "python/py_values.hpp"

namespace solvane::py {

PyResult<PyRef> to_py(std::uint64_t value) { return new_ref(PyLong_FromUnsignedLongLong(value)); }

PyResult<PyRef> to_py(double value) { return new_ref(PyFloat_FromDouble(value)); }

PyResult<PyRef> to_py_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyRef none() { return PyRef::borrow(Py_None); }

PyResult<PyRef> to_py(const std::vector<std::string>& texts) {
  PyRef list = SOLV_TRY(new_ref(PyList_New(static_cast<Py_ssize_t>(texts.size()))));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyRef item = SOLV_TRY(to_py(texts[i]));
    // PyList_SET_ITEM takes over the item's reference; on an early return the half-filled list is
    // released with its empty slots.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyUnit dict_set(PyObject* dict, const char* key, PyResult<PyRef> value) {
  if (!value.ok()) return Err{std::move(value).error()};
  return status(PyDict_SetItemString(dict, key, value.value().get()));
}

}  // namespace solvane::py
