// Wake-ups arrive on threads that the interpreter does not run: the session runtime's. Once the
// interpreter has begun to finalise, such a thread that takes the interpreter lock, or takes it
// back inside a Python call (every call may give it up for a moment), is ended on the spot by
// the interpreter, which unwinds it from under the waker: a crash. So the interpreter's exit
// first closes this fence: it lets the wake-ups already inside finish, the lock given up for
// them meanwhile, and turns every later one away.
#pragma once

#include "python/py_err.hpp"

namespace solvane::py {

// Makes closing the fence one of the interpreter's exit functions; once per process, later
// calls do nothing. Interpreter lock held.
PyUnit install_wake_fence();

// One wake-up's admission: while the pass is held the wake-up is inside, and the interpreter's
// exit waits for it. A pass taken after the fence has closed, or while the interpreter is not
// running (not yet initialised, or finalising), admits nothing.
class WakePass {
 public:
  WakePass();
  ~WakePass();
  WakePass(const WakePass&) = delete;
  WakePass& operator=(const WakePass&) = delete;

  explicit operator bool() const { return admitted_; }

 private:
  bool admitted_;
};

}  // namespace solvane::py
