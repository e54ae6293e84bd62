/*
 * Converts Python list arguments into thread inputs. convert_text_pairs walks a sequence into
 * (role, content) string pairs. convert_raw_turns walks (role, parts) tuples and turns each part
 * into a str-to-str dict. The first item that fails stops the walk, its error is returned through
 * SOLV_TRY, and whatever was collected so far is dropped.
 */
#include "threads/thread_args_py.hpp"

#include <map>
#include <string>

namespace solvane::threads {
namespace {

using py::PyRef;
using py::PyResult;

// Only the shape is checked here; required keys such as "type", "url" and "text" are checked
// later, by ThreadFromFragments::advance.
PyResult<ContentPartDict> convert_content_part(PyObject* obj) {
  return py::FromPy<std::map<std::string, std::string>>::convert(obj);
}

}  // namespace

PyResult<std::vector<TextPair>> convert_text_pairs(PyObject* obj) {
  std::vector<TextPair> pairs;
  SOLV_PY_CHECK(py::for_each_sequence_item(obj, [&](PyObject* item) -> py::PyUnit {
    auto [role, content] = SOLV_TRY(py::text_pair(item));
    pairs.emplace_back(std::move(role), std::move(content));
    return {};
  }));
  return pairs;
}

PyResult<std::vector<RawTurn>> convert_raw_turns(PyObject* obj) {
  std::vector<RawTurn> turns;
  SOLV_PY_CHECK(py::for_each_sequence_item(obj, [&](PyObject* item) -> py::PyUnit {
    auto [role, parts] = SOLV_TRY(py::tuple_pair(item));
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
