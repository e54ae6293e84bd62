// Plain C++ values as new Python objects: what operations hand back to scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/py_err.hpp"

namespace solvane::py {

inline PyResult<PyRef> py_str(std::string_view text) {
  return new_ref(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// None for an absent text.
inline PyResult<PyRef> py_optional_str(const std::optional<std::string>& text) {
  if (!text) return PyRef::borrow(Py_None);
  return py_str(*text);
}

inline PyResult<PyRef> to_py(std::string_view text) { return py_str(text); }
PyResult<PyRef> to_py(std::uint64_t value);                    // int
PyResult<PyRef> to_py(double value);                           // float
PyResult<PyRef> to_py_bool(bool value);                        // True or False
PyRef none();                                                  // a new reference to None
PyResult<PyRef> to_py(const std::vector<std::string>& texts);  // list of str

inline PyResult<PyRef> to_py(std::uint32_t value) { return to_py(static_cast<std::uint64_t>(value)); }
inline PyResult<PyRef> to_py(const std::string& text) { return py_str(text); }
// A single-precision value widened to double.
inline PyResult<PyRef> to_py(float value) { return to_py(static_cast<double>(value)); }

// The value, or None when absent.
template <class T>
PyResult<PyRef> to_py(const std::optional<T>& value) {
  if (!value) return none();
  return to_py(*value);
}

// Sets dict[key] = value, taking over `value`.
PyUnit dict_set(PyObject* dict, const char* key, PyResult<PyRef> value);

}  // namespace solvane::py
