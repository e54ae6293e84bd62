// What an event loop is asked to call to complete the futures of a loop's posted wake-ups: a
// small object made for each ask (see loop_wakeups.hpp). Calling it completes the batch, and
// its going with its calls unrun tells the wake-ups that the ask was lost. It holds its wake-ups,
// a C++ object, and through them what they hold: the loops and futures of the records posted or
// held back there, and a loop without weak references. The collector sees none of that, so those
// stay alive while the loop's queue holds the object, until its calls have run or the loop lets go
// of them. Its __name__ and __qualname__ are "_complete_futures", which is what the loop's handles
// show of it.
#pragma once

#include <cstdint>
#include <memory>

#include "python/py_err.hpp"
#include "python/ref.hpp"

namespace solvane::py {

class LoopWakeups;

struct CompletionCall {
  PyObject_HEAD
  std::shared_ptr<LoopWakeups> wakeups;  // null once the object is going
  std::uint64_t number;  // which ask of `wakeups` it is
  bool queued;  // the loop's queue took one of its calls and kept it
  bool ran;     // the loop has called it

  // A new object for an ask of `wakeups` (interpreter lock held), numbered later.
  static PyResult<PyRef> make(std::shared_ptr<LoopWakeups> wakeups);
  static CompletionCall& of(PyObject* call) { return *reinterpret_cast<CompletionCall*>(call); }

 private:
  static PyResult<PyTypeObject*> type();
  static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs);
  static void dealloc(PyObject* self);
  static PyObject* name(PyObject* self, void* closure);
};

}  // namespace solvane::py
