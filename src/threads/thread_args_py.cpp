#include "threads/thread_args_py.hpp"

#include <map>
#include <string>

namespace solvane::threads {
namespace {

using py::PyErr;
using py::PyRef;
using py::PyResult;

// The two items of a 2-tuple.
PyResult<std::pair<PyRef, PyRef>> tuple_pair(PyObject* obj) {
  if (!PyTuple_Check(obj)) return Err{PyErr::type_error(py::conversion_message(obj, "tuple"))};
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  if (n != 2) {
    return Err{PyErr::type_error("expected tuple of length 2, but got tuple of length " + std::to_string(n))};
  }
  return std::pair{PyRef::borrow(PyTuple_GET_ITEM(obj, 0)), PyRef::borrow(PyTuple_GET_ITEM(obj, 1))};
}

PyResult<ContentPartDict> convert_content_part(PyObject* obj) {
  return py::FromPy<std::map<std::string, std::string>>::convert(obj);
}

}  // namespace

PyResult<std::vector<TextPair>> convert_text_pairs(PyObject* obj) {
  std::vector<TextPair> pairs;
  SOLV_PY_CHECK(py::for_each_sequence_item(obj, [&](PyObject* item) -> py::PyUnit {
    auto [role, content] = SOLV_TRY(tuple_pair(item));
    std::string r = SOLV_TRY(py::FromPy<std::string>::convert(role.get()));
    std::string c = SOLV_TRY(py::FromPy<std::string>::convert(content.get()));
    pairs.emplace_back(std::move(r), std::move(c));
    return {};
  }));
  return pairs;
}

PyResult<std::vector<RawTurn>> convert_raw_turns(PyObject* obj) {
  std::vector<RawTurn> turns;
  SOLV_PY_CHECK(py::for_each_sequence_item(obj, [&](PyObject* item) -> py::PyUnit {
    auto [role, parts] = SOLV_TRY(tuple_pair(item));
    RawTurn turn{SOLV_TRY(py::FromPy<std::string>::convert(role.get())), {}};
    SOLV_PY_CHECK(py::for_each_sequence_item(parts.get(), [&](PyObject* part) -> py::PyUnit {
      turn.parts.push_back(SOLV_TRY(convert_content_part(part)));
      return {};
    }));
    turns.push_back(std::move(turn));
    return {};
  }));
  return turns;
}

}  // namespace solvane::threads
