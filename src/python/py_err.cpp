#include "python/py_err.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace solvane::py {
namespace {

// Takes the raised exception out of the interpreter as one normalised object.
PyRef take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(value);
#endif
}

void set_raised(PyRef exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  PyObject* type = PyObject_Type(value);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// Builds the instance of a lazily described exception: the class called with the message.
PyRef build_lazy(ExceptionClassFn cls_fn, const std::string& message) {
  PyRef cls = cls_fn();
  if (!cls) return take_raised();
  // Display texts are valid UTF-8 by construction; should outside bytes slip into one all
  // the same, they become U+FFFD here rather than a UnicodeDecodeError in the error's place.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return take_raised();
  PyRef exc = PyRef::steal(PyObject_CallOneArg(cls.get(), text.get()));
  if (!exc) return take_raised();
  return exc;
}

std::atomic<PyObject*> g_internal_fault_class{nullptr};

// The class is made once and kept for the life of the process; a racing creator's class is
// dropped in favour of the first one stored.
PyObject* internal_fault_class() {
  if (PyObject* cls = g_internal_fault_class.load(std::memory_order_acquire)) return cls;
  PyObject* made = PyErr_NewException("brevanto_solvane.InternalFault", PyExc_BaseException, nullptr);
  if (made == nullptr) return nullptr;
  PyObject* expected = nullptr;
  if (!g_internal_fault_class.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return expected;
  }
  return made;
}

}  // namespace

PyErr PyErr::fetch() {
  PyRef exc = take_raised();
  if (!exc) throw InternalFault("a Python API call failed without raising an exception");
  return PyErr(Fetched{std::move(exc)});
}

PyErr PyErr::lazy(ExceptionClassFn cls, std::string message) {
  return PyErr(std::make_unique<Lazy>(Lazy{cls, std::move(message)}));
}
PyErr PyErr::from_instance(PyRef exc) { return PyErr(Fetched{std::move(exc)}); }
PyErr PyErr::type_error(std::string m) { return lazy(std_exception_class<&PyExc_TypeError>, std::move(m)); }
PyErr PyErr::value_error(std::string m) { return lazy(std_exception_class<&PyExc_ValueError>, std::move(m)); }
PyErr PyErr::runtime_error(std::string m) { return lazy(std_exception_class<&PyExc_RuntimeError>, std::move(m)); }
PyErr PyErr::attribute_error(std::string m) { return lazy(std_exception_class<&PyExc_AttributeError>, std::move(m)); }
PyErr PyErr::import_error(std::string m) { return lazy(std_exception_class<&PyExc_ImportError>, std::move(m)); }

PyRef PyErr::value() {
  if (auto* lazy = std::get_if<LazyBox>(&v_)) {
    v_ = Fetched{build_lazy((*lazy)->cls, (*lazy)->message)};
  }
  return std::get<Fetched>(v_).exc;
}

void PyErr::restore() && {
  PyRef exc = value();
  if (!exc) {
    raise_internal_fault("an exception could not be built");
    return;
  }
  set_raised(std::move(exc));
}

std::string PyErr::display() {
  PyRef exc = value();
  std::string text = type_qualname(exc.get());
  text += ": ";
  std::string message;
  text += str_of(exc.get(), message) ? message : std::string("<exception str() failed>");
  return text;
}

const std::string* PyErr::lazy_message() const {
  const auto* lazy = std::get_if<LazyBox>(&v_);
  return lazy != nullptr ? &(*lazy)->message : nullptr;
}

namespace detail {
void raise_current_cpp_exception() noexcept {
  try {
    throw;
  } catch (const InternalFault& f) {
    raise_internal_fault(f.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown internal fault");
  }
}
}  // namespace detail

void raise_internal_fault(const char* message) noexcept {
  PyObject* cls = internal_fault_class();
  if (cls == nullptr) {
    std::fprintf(stderr, "brevanto_solvane: fatal: cannot report internal fault: %s\n", message);
    std::abort();
  }
  // Decoded with replacement: a text that is not UTF-8 must not turn the fault into an
  // ordinary UnicodeDecodeError.
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace");
  if (text == nullptr) return;  // out of memory: that error stands in the fault's place
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
}

std::string type_qualname(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return utf8;
}

bool str_of(PyObject* obj, std::string& out) {
  PyRef text = PyRef::steal(PyObject_Str(obj));
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

PyResult<PyRef> new_ref(PyObject* result) {
  if (result == nullptr) return Err{PyErr::fetch()};
  return PyRef::steal(result);
}

PyUnit status(int result) {
  if (result < 0) return Err{PyErr::fetch()};
  return {};
}

PyResult<bool> call_predicate(PyObject* obj, PyObject* method) {
  PyRef answer = SOLV_TRY(new_ref(PyObject_CallMethodNoArgs(obj, method)));
  const int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return Err{PyErr::fetch()};
  return truth == 1;
}

bool is_interrupt(PyErr& error) {
  PyRef exc = error.value();
  return PyErr_GivenExceptionMatches(exc.get(), PyExc_KeyboardInterrupt) ||
         PyErr_GivenExceptionMatches(exc.get(), PyExc_SystemExit);
}

}  // namespace solvane::py
