// Thread arguments of the model methods: a copy of the thread's value taken at the call
// (turns copied, the metadata object shared), so later changes to the Python object never
// reach an operation in flight.
#pragma once

#include "model/model_frame_py.hpp"
#include "threads/thread_objects_py.hpp"

namespace solvane::model {

template <>
struct MethodArg<threads::StringThreadWithMetadata> {
  static py::PyResult<threads::StringThreadWithMetadata> convert(PyObject* obj, const char* name) {
    return threads::extract_string_thread(obj, name);
  }
};

template <>
struct MethodArg<threads::TokenizedThreadWithMetadata> {
  static py::PyResult<threads::TokenizedThreadWithMetadata> convert(PyObject* obj, const char* name) {
    return threads::extract_tokenized_thread(obj, name);
  }
};

}  // namespace solvane::model
