// Python exceptions as C++ values, and the internal-fault channel.
//
// Inside the glue an error on its way to the interpreter is a PyErr: either an exception
// already raised by the interpreter and taken out of it, or one described by a class and a
// message and built only when it is raised. Functions return PyResult<T>; the trampolines at
// the boundary (trampoline.hpp) raise the error. Internal faults are C++ exceptions of type
// InternalFault and become the Python exception brevanto_solvane.InternalFault there.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include "codec/result.hpp"
#include "python/ref.hpp"

namespace solvane::py {

// A fault of the system itself, never of the caller's input. Thrown, caught by every entry
// from the interpreter, and raised there as brevanto_solvane.InternalFault.
class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns a new reference to an exception class, or null with a Python error set.
using ExceptionClassFn = PyRef (*)();

class PyErr {
 public:
  // Takes the exception currently raised in the interpreter. When none is raised (an API
  // broke its contract) this is an internal fault.
  static PyErr fetch();
  // An exception of `cls` with `message` as its single argument, built when raised.
  static PyErr lazy(ExceptionClassFn cls, std::string message);
  // An exception instance to raise as it is.
  static PyErr from_instance(PyRef exc);
  // Shorthands for the standard classes.
  static PyErr type_error(std::string message);
  static PyErr value_error(std::string message);
  static PyErr runtime_error(std::string message);
  static PyErr attribute_error(std::string message);
  static PyErr import_error(std::string message);

  // Makes this the interpreter's current exception.
  void restore() &&;
  // The exception object (building it if needed). Clears any error it meets on the way into
  // the returned object instead, so it never fails.
  PyRef value();
  // "<qualified class name>: <str(exc)>", with "<exception str() failed>" for a failing str().
  std::string display();
  // The message text when this is a lazy error (for tests and error composition).
  const std::string* lazy_message() const;

 private:
  struct Fetched {
    PyRef exc;
  };
  struct Lazy {
    ExceptionClassFn cls;
    std::string message;
  };
  // Out of line, so that a PyErr (and every result that may hold one, in every pending
  // operation's frame) stays two words.
  using LazyBox = std::unique_ptr<Lazy>;
  explicit PyErr(std::variant<Fetched, LazyBox> v) : v_(std::move(v)) {}
  std::variant<Fetched, LazyBox> v_;
};

template <class T>
using PyResult = Result<T, PyErr>;
using PyUnit = Result<void, PyErr>;

// Raises brevanto_solvane.InternalFault with `message` as the current Python exception. When
// even that fails, the process aborts: a second fault while reporting one is not survivable.
void raise_internal_fault(const char* message) noexcept;

namespace detail {
// Raises the C++ exception being handled as the matching Python exception (in a catch block).
void raise_current_cpp_exception() noexcept;
}  // namespace detail

// The qualified name of an object's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* obj);
// str(obj) as UTF-8, or nothing when that raises (the error is cleared).
bool str_of(PyObject* obj, std::string& out);

// The standard classes as ExceptionClassFn.
template <PyObject** Cls>
PyRef std_exception_class() {
  return PyRef::borrow(*Cls);
}

// The result of a Python API call returning a new reference: the reference, or the raised
// exception when it returned null.
PyResult<PyRef> new_ref(PyObject* result);
// The same for calls returning -1 on failure.
PyUnit status(int result);
// The truth of `obj.<method>()` (an interned name), or what that call or the truth test raised.
PyResult<bool> call_predicate(PyObject* obj, PyObject* method);
// A Ctrl-C's KeyboardInterrupt or a SystemExit: what asyncio lets out of a loop's callbacks,
// and what no failure of ours may swallow.
bool is_interrupt(PyErr& error);

}  // namespace solvane::py

// Propagates the error of a PyUnit (SOLV_TRY for results without a value).
#define SOLV_PY_CHECK(expr)                                             \
  do {                                                                  \
    auto solv_check_result_ = (expr);                                   \
    if (!solv_check_result_.ok()) return ::solvane::Err{std::move(solv_check_result_).error()}; \
  } while (0)

// Propagates the error of a PyResult in a coroutine operation (SOLV_TRY for plain functions).
#define SOLV_CO_TRY(expr)                                                          \
  ({                                                                               \
    auto solv_co_try_result_ = (expr);                                             \
    if (!solv_co_try_result_.ok()) co_return ::solvane::Err{std::move(solv_co_try_result_).error()}; \
    std::move(solv_co_try_result_).value();                                        \
  })
