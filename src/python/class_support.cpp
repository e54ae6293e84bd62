/*
 * Builds a class's heap type object from its ClassSpec through PyType_FromSpec, and makes the
 * errors PyClass reports when that fails or a class check fails. A creation failure comes back as
 * a PyResult error; type_init_error wraps it in a RuntimeError naming the class, with the original
 * failure as its cause. type_creation_fault reports that error as unraisable, then throws
 * InternalFault.
 */
#include "python/class_support.hpp"

namespace solvane::py::detail {

PyResult<PyTypeObject*> create_type(const char* name, const ClassSpec& spec, PyTypeObject* base,
                                    Py_ssize_t basicsize, bool gc, destructor dealloc, traverseproc traverse,
                                    inquiry clear) {
  // The classes declare no module of their own, so their __module__ is "builtins".
  const std::string full_name = std::string("builtins.") + name;
  std::vector<PyType_Slot> slots;
  // An empty doc adds no tp_doc slot, so a class with no constructor gets no docstring.
  if (spec.doc != nullptr && spec.doc[0] != '\0') slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (base != nullptr) slots.push_back({Py_tp_base, base});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (spec.constructor != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
  if (spec.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (spec.methods != nullptr) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset != nullptr) slots.push_back({Py_tp_getset, spec.getset});
  if (gc) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(clear)});
  }
  for (const PyType_Slot& s : spec.extra_slots) slots.push_back(s);
  // PyType_FromSpec reads slots up to this zero entry, so the extra slots must all come before it.
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (spec.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  // Without a Py_tp_new slot, calling the class from Python raises TypeError instead of making an
  // object.
  if (spec.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (gc) flags |= Py_TPFLAGS_HAVE_GC;

  // An itemsize of 0 makes every object of the class a fixed size, basicsize bytes.
  PyType_Spec type_spec{full_name.c_str(), static_cast<int>(basicsize), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) return Err{PyErr::fetch()};
  return reinterpret_cast<PyTypeObject*>(type);
}

PyErr type_init_error(const char* name, PyErr cause) {
  PyErr err = PyErr::runtime_error(std::string("An error occurred while initializing class ") + name);
  PyRef exc = err.value();
  PyRef cause_exc = cause.value();
  // PyException_SetCause takes over the cause's reference, so it is released from the PyRef; with
  // either object absent, the error has no cause.
  if (exc && cause_exc) PyException_SetCause(exc.get(), cause_exc.release());
  return err;
}

void type_creation_fault(const char* name, PyErr cause) {
  PyErr err = type_init_error(name, std::move(cause));
  std::move(err).restore();
  // Prints the restored error and clears it, so none is left pending when the C++ exception
  // unwinds.
  PyErr_WriteUnraisable(nullptr);
  throw InternalFault(std::string("failed to create type object for `") + name + "`");
}

PyErr class_check_error(PyObject* obj, const char* class_name) {
  return PyErr::type_error(conversion_message(obj, class_name));
}

}  // namespace solvane::py::detail
