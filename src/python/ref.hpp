// RAII over CPython references and the interpreter lock. Every strong reference the glue
// holds lives in a PyRef, so no early return or C++ exception can leak one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace solvane::py {

// The calling thread's attached interpreter thread state, or null when it has none (it does
// not hold the interpreter lock).
inline PyThreadState* current_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

// True when the calling thread has its interpreter thread state attached, that is, holds the
// interpreter lock. A Python thread that the interpreter ends on its way out (it tried to take
// the lock back once finalisation had begun) unwinds without one: the destructors that run
// during that unwind must leave Python objects alone.
inline bool holds_interpreter() { return current_thread_state() != nullptr; }

// Lets go of one strong reference. Without the interpreter lock (a thread being ended by the
// interpreter's exit) the reference is left as it is: touching the count then would race with
// the finalising thread, and the process is ending anyway.
inline void drop_ref(PyObject* o) {
  if (o != nullptr && holds_interpreter()) Py_DECREF(o);
}

// One strong reference (or none). Releasing requires the interpreter lock, as does every
// operation on the object it refers to (see drop_ref for a release without it).
class PyRef {
 public:
  PyRef() = default;
  // Takes over a reference the caller owns (the result of a "new reference" API).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }

  PyRef(const PyRef& other) : obj_(other.obj_) { Py_XINCREF(obj_); }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~PyRef() { drop_ref(obj_); }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller (for returning to the interpreter).
  [[nodiscard]] PyObject* release() { return std::exchange(obj_, nullptr); }
  void reset() { PyRef().swap(*this); }
  void swap(PyRef& other) noexcept { std::swap(obj_, other.obj_); }
  // Shows the reference to the cycle collector.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(obj_);
    return 0;
  }

 private:
  explicit PyRef(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Holds the interpreter lock for a scope, from any thread (the calling thread may or may not
// hold it already).
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// Gives the interpreter lock up for a scope, so that blocking work (joining threads, waiting
// for another thread's initialisation) cannot deadlock with a thread that needs the lock.
// Does nothing when the calling thread does not hold the lock.
class GilRelease {
 public:
  GilRelease() : save_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
  ~GilRelease() {
    if (save_ != nullptr) PyEval_RestoreThread(save_);
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* save_;
};

}  // namespace solvane::py
