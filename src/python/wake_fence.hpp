// Threads that the interpreter does not run (the session runtimes') take the interpreter lock
// to deliver wake-ups, and Python threads give it up while they wait for such threads (the
// join of a session's runtime, a one-time initialisation). Once the interpreter has begun to
// finalise, a thread that takes the lock, or takes it back, is ended on the spot by the
// interpreter, which unwinds it from under the destructor or callback it was in: the process
// aborts. So the interpreter's exit first closes this fence: it waits for the threads inside to
// finish, the lock given up for them meanwhile, and turns every later one away.
//
// The fence closes only when the interpreter is really about to finalise: after every exit
// function has run, those registered before the module's import included (they may still await
// the module's calls). The exit function registered at import is the hook: its argument is
// released by the atexit machinery once the last exit function has returned, just before
// finalisation begins (CPython 3.11 to 3.13 let go of their callbacks at that point). A process
// that never finalises (a child forked on a thread other than the main one) closes it when its
// last Python thread ends instead (see last_thread.hpp).
#pragma once

#include "python/py_err.hpp"
#include "python/ref.hpp"

namespace solvane::py {

// The interpreter is initialised and has not begun to finalise. Safe without the interpreter
// lock: it reads the runtime's own state.
bool interpreter_running();

// Arms the fence for the interpreter's exit; once per process, later calls do nothing.
// Interpreter lock held.
PyUnit install_wake_fence();

// Closes the fence for good and stops every session runtime, as the interpreter's exit does:
// for a process that ends without one, when its last Python thread ends (see last_thread.hpp).
// Interpreter lock held, by a thread that is not inside the fence: it is given up while the
// threads inside leave.
void close_wake_fence();

// One admission through the fence: while the pass is held the thread is inside, and the
// interpreter's exit waits for it, so it may take the interpreter lock (or take it back). A
// pass taken after the fence has closed, or while the interpreter is not running (not yet
// initialised, or finalising), admits nothing.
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

// Runs `work` with the interpreter lock given up, on a thread that holds it, and takes the lock
// back afterwards; the exit waits meanwhile, so taking it back cannot end the thread. Once the
// interpreter is on its way out, runs nothing and returns false: the caller must then do
// without waiting (a thread that waited with the lock held could deadlock).
template <class Work>
bool run_without_gil(Work&& work) {
  WakePass pass;
  if (!pass) return false;
  GilRelease no_gil;
  work();
  return true;
}

}  // namespace solvane::py
