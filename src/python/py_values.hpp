// Plain values handed to Python: texts and optional texts as new str objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace solvane::py
