// Getters and setters of the plain attributes of the job classes. Reading takes the object for
// shared use and hands out a new Python value; assigning converts first (a TypeError names the
// attribute), then takes the object for exclusive use and replaces the field in place.
#pragma once

#include <optional>
#include <string>

#include "python/args.hpp"
#include "python/class_support.hpp"
#include "python/py_values.hpp"

namespace solvane::job {

template <class T>
py::PyResult<T> convert_as(PyObject* obj) {
  return py::FromPy<T>::convert(obj);
}

template <class C, class T, auto Convert, auto Field, const char* Name>
py::PyUnit set_field(PyObject* self, PyObject* value) {
  py::PyResult<T> converted = Convert(value);
  if (!converted.ok()) return Err{py::argument_error(Name, std::move(converted).error())};
  auto me = SOLV_TRY(py::PyClass<C>::borrow_mut(self));
  me.value().*Field = std::move(converted).value();
  return {};
}

template <class C, auto Field, const char* Name>
py::PyUnit set_text(PyObject* self, PyObject* value) {
  return set_field<C, std::string, convert_as<std::string>, Field, Name>(self, value);
}

template <class C, auto Field, const char* Name>
py::PyUnit set_optional_text(PyObject* self, PyObject* value) {
  return set_field<C, std::optional<std::string>, convert_as<std::optional<std::string>>, Field, Name>(self, value);
}

template <class C, auto Field>
py::PyResult<py::PyRef> get_text(PyObject* self) {
  auto me = SOLV_TRY(py::PyClass<C>::borrow(self));
  return py::py_str(me.value().*Field);
}

template <class C, auto Field>
py::PyResult<py::PyRef> get_optional_text(PyObject* self) {
  auto me = SOLV_TRY(py::PyClass<C>::borrow(self));
  return py::py_optional_str(me.value().*Field);
}

}  // namespace solvane::job
