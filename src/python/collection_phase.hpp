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
// type has a finaliser (asyncio's futures and tasks do, and so do the module's awaitables), and
// stays so for good.
//
// The collector says when it starts and stops through the list of callbacks it made at start-up,
// which the gc module shows as gc.callbacks, and where one function of ours (`_collection_phase`)
// listens. That attribute may name another list by now (code that "restores" it by assigning a
// copy): the collector still calls its own, which is where the function goes. Code that clears
// that list takes it out: it is put back at the next follow_collections, and a collection whose
// end it missed is closed then (see there). Finding that list runs Python code, so it is done
// when the module is imported, where the stack is shallow, and again at each wait for as long as
// it fails (a deep stack's RecursionError, a passing MemoryError). Following is given up only
// where a look-up answers that there is no such list: a RuntimeWarning then says, once, that a
// reply arriving while a collection frees its task may crash the process.
#pragma once

#include <functional>

#include "python/py_err.hpp"

namespace solvane::py {

// Looks for the collector's own list, unless a look-up has answered already (interpreter lock
// held). A look-up that fails is left for the next try; only an interrupt is raised.
PyUnit find_collectors_list();

// Makes sure the collector tells us when it starts and stops (interpreter lock held): our
// function is added to the collector's own list at the first call, and again whenever a later
// call finds it gone. Cheap when it is there. A collection that started while it was there and
// whose stop it missed is taken as over once none is under way (a young collection is asked for,
// which does nothing while one is): what waited for its end runs then.
PyUnit follow_collections();

// `obj` may be garbage that the collection under way has not cleared yet: it has been
// finalised, and a collection is under way (interpreter lock held). Such an object may also
// have been finalised long before and live on, brought back by a finaliser: the caller then
// leaves it until the collection is over, not for good.
bool held_by_collection(PyObject* obj);

// Runs `then` once the collection under way is over, with the interpreter lock held, where
// nothing can be raised (interpreter lock held). Without a collection under way, runs it now.
void after_collection(std::function<void()> then);

}  // namespace solvane::py
