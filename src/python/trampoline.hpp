// The entries through which the interpreter calls into the glue, one per calling convention.
// Each runs a C++ function returning a PyResult and turns its outcome into the interpreter's
// convention: a new reference or null with the exception set. No C++ exception unwinds into
// C: an internal fault (or any other) becomes brevanto_solvane.InternalFault, memory
// exhaustion becomes MemoryError.
//
// One unwind must pass through: the end of a thread. During the interpreter's exit, a Python
// thread that takes the interpreter lock back (inside any Python call made from here, which
// may give it up for a moment) is ended by the interpreter with pthread_exit, which unwinds
// the thread's stack without the lock. Catching it for good is undefined, and running anything
// that touches Python then crashes; so the entries are not noexcept (a noexcept frame would
// abort the process) and every catch lets it through (see ending_thread in op.hpp).
#pragma once

#include <exception>
#include <new>
#include <type_traits>

#include "python/args.hpp"
#include "python/op.hpp"
#include "python/py_err.hpp"

namespace solvane::py {

// Runs `fn` (returning PyResult<PyRef>) and hands the result to the interpreter.
template <class Fn>
PyObject* guard_object(Fn&& fn) {
  try {
    PyResult<PyRef> result = fn();
    if (result.ok()) return std::move(result).value().release();
    std::move(result).error().restore();
  } catch (...) {
    if (ending_thread()) throw;
    detail::raise_current_cpp_exception();
  }
  return nullptr;
}

// Runs `fn` (returning PyUnit) for the conventions that report failure as -1.
template <class Fn>
int guard_status(Fn&& fn) {
  try {
    PyUnit result = fn();
    if (result.ok()) return 0;
    std::move(result).error().restore();
  } catch (...) {
    if (ending_thread()) throw;
    detail::raise_current_cpp_exception();
  }
  return -1;
}

// Runs `fn` where no error can be returned (object release): a failure is reported through
// the interpreter's unraisable-exception hook and the process goes on.
template <class Fn>
void guard_unraisable(PyObject* context, Fn&& fn) {
  try {
    fn();
    return;
  } catch (...) {
    if (ending_thread()) throw;
    detail::raise_current_cpp_exception();
  }
  PyErr_WriteUnraisable(context);
}

// --- calling conventions; F is the C++ function behind the entry ---------------------------

// METH_NOARGS: PyResult<PyRef> F(PyObject* self)
template <auto F>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guard_object([&] { return F(self); });
}

// METH_O: PyResult<PyRef> F(PyObject* self, PyObject* arg)
template <auto F>
PyObject* onearg_entry(PyObject* self, PyObject* arg) {
  return guard_object([&] { return F(self, arg); });
}

// METH_FASTCALL | METH_KEYWORDS: PyResult<PyRef> F(PyObject* self, const FastArgs& args)
template <auto F>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_object([&] { return F(self, FastArgs{args, nargs, kwnames}); });
}

// METH_VARARGS | METH_KEYWORDS: PyResult<PyRef> F(PyObject* self, PyObject* args, PyObject* kwargs)
template <auto F>
PyObject* varargs_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_object([&] { return F(self, args, kwargs); });
}

// tp_new: PyResult<PyRef> F(PyTypeObject* cls, PyObject* args, PyObject* kwargs)
template <auto F>
PyObject* new_entry(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return guard_object([&] { return F(cls, args, kwargs); });
}

// tp_repr, tp_iternext, getters: PyResult<PyRef> F(PyObject* self)
template <auto F>
PyObject* unary_entry(PyObject* self) {
  return guard_object([&] { return F(self); });
}
template <auto F>
PyObject* getter_entry(PyObject* self, void*) {
  return guard_object([&] { return F(self); });
}

// Setters: PyUnit F(PyObject* self, PyObject* value); deletion is refused here once for all.
template <auto F>
int setter_entry(PyObject* self, PyObject* value, void*) {
  return guard_status([&]() -> PyUnit {
    if (value == nullptr) return Err{PyErr::attribute_error("can't delete attribute")};
    return F(self, value);
  });
}

// --- method-table entries ---------------------------------------------------------------

template <class Fn>
PyCFunction as_cfunction(Fn fn) {
  // The interpreter calls through PyCFunction and dispatches on the flags.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

template <auto F>
PyMethodDef noargs_method(const char* name, const char* doc, int extra_flags = 0) {
  return {name, as_cfunction(noargs_entry<F>), METH_NOARGS | extra_flags, doc};
}
template <auto F>
PyMethodDef onearg_method(const char* name, const char* doc, int extra_flags = 0) {
  return {name, as_cfunction(onearg_entry<F>), METH_O | extra_flags, doc};
}
template <auto F>
PyMethodDef fastcall_method(const char* name, const char* doc, int extra_flags = 0) {
  return {name, as_cfunction(fastcall_entry<F>), METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}
template <auto F>
PyMethodDef varargs_method(const char* name, const char* doc, int extra_flags = 0) {
  return {name, as_cfunction(varargs_entry<F>), METH_VARARGS | METH_KEYWORDS | extra_flags, doc};
}

// The method-table entry of the declared method D (see python/callable_decl.hpp), run by F.
// The calling convention follows from F's parameters and must fit the declaration: a method
// without parameters takes none at all (the interpreter refuses any argument), a METH_O
// entry has exactly one; the others bind their arguments with signature<D>().
template <const auto& D, auto F>
PyMethodDef method_def() {
  static_assert(D.kind != CallableKind::Constructor && D.kind != CallableKind::Function,
                "constructors and module functions have no method-table entry");
  constexpr int kKindFlags = D.kind == CallableKind::StaticMethod  ? METH_STATIC
                             : D.kind == CallableKind::ClassMethod ? METH_CLASS
                                                                   : 0;
  constexpr bool kTakesNothing = D.params.size() == 0 && D.var_keywords == nullptr;
  using Fn = decltype(F);
  if constexpr (std::is_invocable_v<Fn, PyObject*, const FastArgs&>) {
    static_assert(!kTakesNothing, "a method declared without parameters must take no arguments");
    return fastcall_method<F>(D.name, text_signature<D>(), kKindFlags);
  } else if constexpr (std::is_invocable_v<Fn, PyObject*, PyObject*, PyObject*>) {
    static_assert(!kTakesNothing, "a method declared without parameters must take no arguments");
    return varargs_method<F>(D.name, text_signature<D>(), kKindFlags);
  } else if constexpr (std::is_invocable_v<Fn, PyObject*, PyObject*>) {
    static_assert(D.params.size() == 1 && D.var_keywords == nullptr, "a one-argument entry needs one parameter");
    return onearg_method<F>(D.name, text_signature<D>(), kKindFlags);
  } else {
    static_assert(std::is_invocable_v<Fn, PyObject*>, "not a calling convention of a method");
    static_assert(kTakesNothing, "an entry without arguments cannot take the declared parameters");
    return noargs_method<F>(D.name, text_signature<D>(), kKindFlags);
  }
}

// The module function D, run by F with the fast calling convention.
template <const auto& D, auto F>
PyMethodDef function_def() {
  static_assert(D.kind == CallableKind::Function, "not a module function");
  return fastcall_method<F>(D.name, text_signature<D>());
}

inline constexpr PyMethodDef kMethodsEnd = {nullptr, nullptr, 0, nullptr};

}  // namespace solvane::py
