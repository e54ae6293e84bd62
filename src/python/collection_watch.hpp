// Whether the interpreter's cycle collector is at work, for code that reaches Python objects by
// a way the collector cannot see.
//
// A collection first finds its garbage, then runs the finalisers of all of it, then clears it
// object by object. Finalisers and clears may give the interpreter lock up (a finaliser that
// logs, a session whose release waits for its threads, an mmap that unmaps), and other threads
// then run. A thread that reaches an object of that garbage by a way the collector did not see
// (a reply's wake-up reaching the future its awaitable showed as its own) must leave it alone
// until the collection is over: touching it could make the collector's own objects reachable
// again after it has decided to clear them. Such an object is marked finalised by then, if its
// type has a finaliser (asyncio's futures and tasks do), and stays so for good.
#pragma once

#include <functional>

#include "python/py_err.hpp"

namespace solvane::py {

// Starts watching collections (interpreter lock held): one callback in gc.callbacks, added
// once per process. Later calls do nothing.
PyUnit watch_collections();

// `obj` may be garbage that the collection under way has not cleared yet: it has been
// finalised, and a collection is under way (interpreter lock held). Such an object may also
// have been finalised long before and live on, brought back by a finaliser: the caller then
// leaves it until the collection is over, not for good.
bool held_by_collection(PyObject* obj);

// Runs `then` once the collection under way is over, with the interpreter lock held, where
// nothing can be raised (interpreter lock held). Without a collection under way, runs it now.
void after_collection(std::function<void()> then);

}  // namespace solvane::py
