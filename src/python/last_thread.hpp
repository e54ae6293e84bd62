// The end of a process that runs no interpreter exit. A child forked on a thread other than the
// main one (see runtime::ends_with_its_threads) has that thread as its only Python thread, and
// when it returns nothing finalises the interpreter: the process ends when its last thread
// ends, and the session runtimes' threads would keep it running for ever. There the end of the
// last Python thread does what the interpreter's exit does elsewhere: it closes the wake fence
// and stops every runtime (see wake_fence.hpp), before the process's exit handlers run.
//
// Each Python thread of such a process carries a watch in its thread-state dictionary, which
// the interpreter clears as the thread ends, with the interpreter lock held, before it lets the
// thread go. The watch that goes then looks at the threads still listed: when another one
// remains, it makes sure that each of them carries a watch too; when none does, the thread is
// the last, and the runtimes stop. A thread started later is listed at once, by its starter, and
// the first watched thread to end after that watches it in turn: whichever thread ends last
// carries a watch.
//
// Listed threads that do not count: the runtimes' own, which hold thread states to deliver
// wake-ups and would otherwise never let the count reach zero; they end with the runtimes.
#pragma once

#include "python/py_err.hpp"

namespace solvane::py {

// Tells the runtime that this process ends with its threads when it was forked on another
// thread than the main one before the module's library loaded, a fork that the runtime's own
// handlers missed. `threading` saw it, if loaded then (it always is when a thread it started
// forks): in the child it takes the forking thread's record for the main thread's, and that
// record is no _MainThread, unlike the record of a thread that returns into main(). A thread
// that `threading` knew nothing of (started with _thread, and never asked for its record) goes
// unseen. Called at the module's import, lock held.
PyUnit note_a_fork_before_the_import();

// In a process that ends with its threads, makes sure that every Python thread carries a watch;
// elsewhere does nothing. Called before a session's runtime starts, interpreter lock held.
PyUnit watch_for_the_last_thread();

}  // namespace solvane::py
