"""Threads of event loops racing the module's own bookkeeping: a collection that gives the
interpreter lock up part-way while replies keep coming, and loops that many threads bring to
the module at once. Each case runs in a fresh interpreter, since what goes wrong there ends the
process; a hang fails it at the child's timeout."""

import itertools
import os
import re

import pytest

from reliability_support import log_levels, printed, run_child
from solvane_fake import Delay

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

CONFIG = {"GraderConfigResponse": {
    "grader_id": "g", "key": "k", "name": "n", "solvane_url": "u", "grader_config_json": "{}"}}

# What asyncio says of a task that a collection frees while it waits: the tasks dropped in a
# cycle wait until their replies come, and a collection before then may free them (a reply that
# comes while the collector runs finalisers may have finished one by the time it is described).
PENDING_TASK_FREED = re.compile(r"^Task was destroyed but it is pending!\ntask: <Task .*>\n", re.M)


# For child scripts: awaits action() as deep in an await chain as the recursion limit lets it
# run, each level too deep for it leaving it to the one above.
AT_THE_BOTTOM = """
async def at_the_bottom(action):
    try:
        return await at_the_bottom(action)
    except RecursionError:
        return await action()
"""


# Six threads, each with an asyncio loop of its own, drop in every round one reference cycle
# holding four tasks that wait on calls of a session kept open, and then wait for one more call
# of that session, which must complete. The service answers the dropped calls a little later,
# so that the replies come while collections run: every millisecond in a thread of their own,
# or automatically, at nearly every allocation. A thread that allocates steadily, as the rest of
# a program would, then sets most automatic collections off, so that they seldom run on the
# thread of the loop whose reply comes meanwhile (which could not run its loop while collecting).
#
# The cycle also holds what gives the interpreter lock up when it is freed: a session of its
# own (its release waits for its threads) or eight anonymous maps (munmap). Made before the
# tasks, it is freed first, while the tasks and their futures are found garbage but not yet
# cleared. A reply that reaches its loop meanwhile must not complete such a future, nor have
# its task stepped once the collection has cleared it.
COLLECTOR_RACE = """
import asyncio, faulthandler, gc, json, mmap, sys, threading, time
from brevanto_solvane import get_client

faulthandler.enable()
ADDRESS, FREED, COLLECTION, ROUNDS, FUTURES = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
THREADS = 6
if sys.argv[6] == "rebound":
    # What GC-monitoring code does to "restore" the callbacks: the attribute then names a copy,
    # which the collector never calls.
    gc.callbacks = list(gc.callbacks)


""" + AT_THE_BOTTOM + """

if sys.argv[6] == "deep":
    # The process's first wait, made where little of the stack is left.
    asyncio.run(at_the_bottom(lambda: get_client(ADDRESS, 1))).close()


# What a task needs of the future it waits on, as a loop's create_future may return it: no
# finaliser, so a collection never marks it finalised.
class BareFuture:
    _asyncio_future_blocking = False

    def __init__(self, loop):
        self._loop, self._callbacks, self._state, self._value = loop, [], "PENDING", None

    def get_loop(self):
        return self._loop

    def done(self):
        return self._state != "PENDING"

    def cancelled(self):
        return self._state == "CANCELLED"

    def _end(self, state, value):
        if self.done():
            raise asyncio.InvalidStateError(self._state)
        self._state, self._value = state, value
        callbacks, self._callbacks = self._callbacks, []
        for fn, context in callbacks:
            self._loop.call_soon(fn, self, context=context)

    def set_result(self, value):
        self._end("FINISHED", value)

    def set_exception(self, exc):
        self._end("EXCEPTION", exc)

    def cancel(self, msg=None):
        if self.done():
            return False
        self._end("CANCELLED", msg)
        return True

    def result(self):
        if self._state == "CANCELLED":
            raise asyncio.CancelledError(self._value)
        if self._state == "EXCEPTION":
            raise self._value
        if self._state == "PENDING":
            raise asyncio.InvalidStateError("not done")
        return self._value

    def exception(self):
        return self._value if self._state == "EXCEPTION" else None

    def add_done_callback(self, fn, *, context=None):
        if self.done():
            self._loop.call_soon(fn, self, context=context)
        else:
            self._callbacks.append((fn, context))

    def remove_done_callback(self, fn):
        kept = [(f, c) for f, c in self._callbacks if f != fn]
        removed, self._callbacks = len(self._callbacks) - len(kept), kept
        return removed


class SubclassFuture(asyncio.Future):
    pass


FUTURE_TYPES = {"asyncio": None, "subclass": SubclassFuture, "pure-Python": asyncio.futures._PyFuture,
                "no finaliser": BareFuture}


class Loop(asyncio.SelectorEventLoop):
    def create_future(self):
        return FUTURE_TYPES[FUTURES](loop=self)


make_loop = asyncio.SelectorEventLoop if FUTURE_TYPES[FUTURES] is None else Loop


async def rounds():
    kept = await get_client(ADDRESS, 1)
    for _ in range(ROUNDS):
        if FREED == "session":
            cycle = [await get_client(ADDRESS, 1)]
        else:
            cycle = [mmap.mmap(-1, 65536) for _ in range(8)]
        cycle += [asyncio.ensure_future(kept.get_grader_config("late")) for _ in range(4)]
        cycle.append(cycle)
        answered = asyncio.ensure_future(kept.get_grader_config("now"))
        await asyncio.sleep(0)  # the requests go out
        del cycle
        assert json.loads(await asyncio.wait_for(answered, 60))["key"] == "k"
    return kept


failures = []


def run():
    try:
        # Closed once asyncio.run has cancelled the tasks of the cycles not collected yet:
        # closed under them, their calls would fail with nobody to see it.
        with asyncio.Runner(loop_factory=make_loop) as runner:
            kept = runner.run(rounds())
        kept.close()
    except BaseException as e:
        failures.append(repr(e))


stop = threading.Event()


def collect():
    while not stop.is_set():
        gc.collect()
        time.sleep(0.001)


def allocate():
    while not stop.is_set():
        made = [[] for _ in range(50)]
        time.sleep(0)


if COLLECTION == "automatic":
    gc.set_threshold(1)
other = threading.Thread(target=collect if COLLECTION == "thread" else allocate)
other.start()
loops = [threading.Thread(target=run) for _ in range(THREADS)]
for t in loops:
    t.start()
for t in loops:
    t.join()
stop.set()
other.join()
gc.set_threshold(700)
assert not failures, failures
print(f"{THREADS * ROUNDS} rounds")
"""

# Rounds of each thread, by what the cycle frees: a round that opens a session costs several
# times one that maps memory. A fifth under AddressSanitizer, where every call costs more.
COLLECTOR_ROUNDS = {"session": 200, "mmap": 400}
if UNDER_ASAN:
    COLLECTOR_ROUNDS = {freed: rounds // 5 for freed, rounds in COLLECTOR_ROUNDS.items()}
# How long the service waits before it answers each dropped call, taken in turn: short waits
# for the collector thread, which frees a cycle within a millisecond or two of its drop; longer
# ones for automatic collection, which frees most cycles in full collections, a few times a
# second, each taking tens of milliseconds.
LATE_MS = [0, 1, 2, 3, 4, 5, 6, 7, 10, 15, 20, 30, 45, 60, 90, 120]


# (freed, collection, futures, callbacks): every way of freeing and collecting with asyncio's
# futures; then the futures a loop's create_future may make instead (the task's wake-up of each is
# reached by another way), with the collector thread. A future-like object without a finaliser is
# never marked finalised by a collection, only its awaitable is. Last, gc.callbacks rebound to a
# copy before the first call: the collector still calls the list it made at start-up; and the
# process's first wait made at the bottom of an await chain as deep as the recursion limit allows:
# collections are followed all the same.
FUTURE_KINDS = ["subclass", "pure-Python", "no finaliser"]
COLLECTOR_RACE_ROWS = ([(freed, collection, "asyncio", "kept") for freed in ("session", "mmap")
                        for collection in ("thread", "automatic")] +
                       [(freed, "thread", kind, "kept") for kind in FUTURE_KINDS for freed in ("session", "mmap")] +
                       [("mmap", "thread", "asyncio", "rebound"), ("mmap", "thread", "asyncio", "deep")])
RACE_ID_ENDS = {"kept": "", "rebound": "-callbacks-rebound", "deep": "-after-a-deep-first-wait"}


def race_id(row):
    return "-".join(row[:3]) + RACE_ID_ENDS[row[3]]


@pytest.mark.parametrize("freed, collection, futures, callbacks", COLLECTOR_RACE_ROWS,
                         ids=[race_id(row) for row in COLLECTOR_RACE_ROWS])
def test_replies_during_a_collection_that_gives_the_lock_up(make_fake_service, freed, collection, futures,
                                                            callbacks):
    service = make_fake_service(record=False)
    late = itertools.cycle(LATE_MS)
    service.on("GetGraderConfig", lambda req: Delay(next(late) / 1000, CONFIG)
               if req.payload["grader_key"] == "late" else CONFIG)
    rounds = COLLECTOR_ROUNDS[freed]
    done = run_child(COLLECTOR_RACE, timeout=180, args=(service.address, freed, collection, str(rounds), futures,
                                                           callbacks))
    assert done.returncode == 0, done.stderr[-6000:]
    assert printed(done.stdout) == [f"{6 * rounds} rounds"], done.stdout
    assert "ERROR" not in log_levels(done.stdout), done.stdout[-6000:]
    # Nothing else on stderr: no fault of a coroutine waker, no task that failed.
    assert PENDING_TASK_FREED.sub("", done.stderr) == "", done.stderr[-6000:]


# A future that a collection finalised long ago (brought back to life by a finaliser) stays
# marked finalised: a reply for it that lands while another thread's collection is under way is
# held back until that collection is over, in case the collection is the one freeing it. Here
# gc.callbacks names a copy by then, rebound before the module's first wait; the collector calls
# its own list, where the module listens. The other thread's collection is kept under way 0.6 s
# by a finaliser that sleeps, and the reply lands 0.2 s into it.
HELD_BACK_WITH_CALLBACKS_REBOUND = """
import asyncio, gc, threading, time
import _solvane_testhooks as hooks

gc.callbacks = list(gc.callbacks)
brought_back, marks = [], {}


class BringsBack:
    def __init__(self, future):
        self.future, self.me = future, self

    def __del__(self):
        brought_back.append(self.future)


class Slow:
    def __init__(self):
        self.me = self

    def __del__(self):
        marks["collecting"] = time.monotonic()
        time.sleep(0.6)
        marks["collected"] = time.monotonic()


class Loop(asyncio.SelectorEventLoop):
    def create_future(self):
        return brought_back.pop() if brought_back else super().create_future()


def collect_slowly():
    Slow()
    gc.collect()


async def call(delay):
    gate = hooks.Gate()
    gate.open(1, delay=delay)
    async with asyncio.timeout(10):  # wait_for would take the brought-back future for its own waiter
        return await gate.wait()


with asyncio.Runner(loop_factory=Loop) as runner:
    runner.run(call(0.01))
    BringsBack(runner.get_loop().create_future())
    gc.collect()
    assert len(brought_back) == 1
    collector = threading.Thread(target=collect_slowly)
    collector.start()
    while "collecting" not in marks:
        time.sleep(0.001)
    runner.run(call(0.2))
    completed = time.monotonic()
    collector.join()
print("completed", "after" if completed > marks["collected"] else "inside", "the collection")
"""


def test_a_reply_held_back_for_a_collection_with_gc_callbacks_rebound():
    done = run_child(HELD_BACK_WITH_CALLBACKS_REBOUND, timeout=60)
    assert done.returncode == 0, done.stderr[-4000:]
    assert printed(done.stdout) == ["completed after the collection"], done.stdout


# Where no fresh gc module can be made (here find_spec finds none), the collector's own list
# cannot be found: one RuntimeWarning says what is at stake, laid at the caller's code rather than
# in asyncio's wait_for, and calls go on as before.
NO_COLLECTOR_LIST = """
import asyncio, importlib.util, warnings
import _solvane_testhooks as hooks

find_spec = importlib.util.find_spec
importlib.util.find_spec = lambda name, *rest: None if name == "gc" else find_spec(name, *rest)


async def call(value):
    gate = hooks.Gate()
    gate.open(value, delay=0.01)
    return await asyncio.wait_for(gate.wait(), 10)


with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    print(asyncio.run(call(1)), asyncio.run(call(2)))
for w in caught:
    print(w.category.__name__, w.filename, w.message)
"""


def test_a_collector_list_not_found_is_said_once():
    done = run_child(NO_COLLECTOR_LIST, timeout=60)
    assert done.returncode == 0, done.stderr[-4000:]
    assert printed(done.stdout) == [
        "1 2",
        "RuntimeWarning <string> brevanto_solvane cannot find the cycle collector's own callback list, so it "
        "cannot tell when a collection is under way: a reply that arrives while a collection is freeing the "
        "task waiting for it may crash the process (the import system finds no spec for gc)",
    ], done.stdout


# The process's first wait made at the bottom of an await chain as deep as the recursion limit
# allows, where looking for the collector's list raises RecursionError; then a call at the top.
# Collections are followed all the same (the listener is in the list the collector calls), and
# nothing says they are not. Also where the look-up made at the module's import met a passing
# failure: the waits look again until one answers.
DEEP_FIRST_WAIT = """
import asyncio, gc, importlib.util, json, sys, warnings

ADDRESS, IMPORT = sys.argv[1], sys.argv[2]
find_spec = importlib.util.find_spec


def fails_once(name, *rest):
    if name != "gc":
        return find_spec(name, *rest)
    importlib.util.find_spec = find_spec
    raise MemoryError


if IMPORT == "fails once":
    importlib.util.find_spec = fails_once
from brevanto_solvane import get_client

assert importlib.util.find_spec is find_spec, "the import did not look for the collector's list"

""" + AT_THE_BOTTOM + """

async def main():
    with await at_the_bottom(lambda: get_client(ADDRESS, 1)) as client:
        print(json.loads(await client.get_grader_config("g"))["key"])


with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    asyncio.run(main())
listening = any(getattr(f, "__name__", None) == "_collection_phase" for f in gc.callbacks)
print("collections followed" if listening else "collections not followed")
for w in caught:
    if "collector" in str(w.message):
        print(w.category.__name__, w.message)
"""


@pytest.mark.parametrize("on_import", ["answers", "fails once"])
def test_a_first_wait_at_the_bottom_of_a_deep_await_chain_follows_collections(make_fake_service, on_import):
    service = make_fake_service(record=False)
    # Late enough that the call at the top waits on its loop: a reply that came while the call's
    # own step still ran would need no wait, nor anything followed.
    service.on("GetGraderConfig", lambda req: Delay(0.5, CONFIG))
    done = run_child(DEEP_FIRST_WAIT, timeout=60, args=(service.address, on_import))
    assert done.returncode == 0, done.stderr[-4000:]
    assert printed(done.stdout) == ["k", "collections followed"], done.stdout


# Eight threads bring a new event loop each to the module at once (each awaits a gate of the
# test hooks on a loop never seen before), round after round, the loops of every round kept open
# beside those made earlier. While the module takes in one thread's new loop, the interpreter
# lock may pass to another of the threads (at any Python code run on the way, a loop's own
# methods included), which then brings its loop too: nothing the module keeps of the loops it
# knows may be held across that. 255 are known at first, so that what holds them has to grow
# while the first round's threads add theirs (and again later, as it grows). "switch" hands the
# lock over every microsecond; "yielding" is a loop class whose is_closed gives the lock up itself
# (only on the threads of the rounds: the known loops are made without that cost). Every wait
# must complete.
NEW_LOOPS = """
import asyncio, faulthandler, resource, sys, threading, time
import _solvane_testhooks as hooks

faulthandler.enable()
KIND, KNOWN, ROUNDS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
AT_ONCE = 8

# Every loop stays open, with three descriptors (its selector and the two ends of its wake-up
# pipe): more than the usual soft limit of 1024 allows.
needed = 3 * (KNOWN + AT_ONCE * ROUNDS) + 100
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft != resource.RLIM_INFINITY and soft < needed:
    raised = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (raised, hard))


class YieldingLoop(asyncio.SelectorEventLoop):
    def is_closed(self):
        if threading.current_thread() is not threading.main_thread():
            time.sleep(0)
        return super().is_closed()


make_loop = YieldingLoop if KIND == "yielding" else asyncio.SelectorEventLoop


async def wait_once():
    gate = hooks.Gate()
    waiting = asyncio.ensure_future(gate.wait())
    await asyncio.sleep(0)  # it waits, so the module learns of this loop
    gate.open(1)
    return await waiting


known = []
for _ in range(KNOWN):
    loop = make_loop()
    assert loop.run_until_complete(wait_once()) == 1
    known.append(loop)

if KIND == "switch":
    sys.setswitchinterval(1e-6)
for _ in range(ROUNDS):
    gate = hooks.Gate()
    ready = threading.Barrier(AT_ONCE)
    got, failures = [], []

    def bring():
        try:
            loop = make_loop()
            known.append(loop)
            ready.wait(60)
            got.append(loop.run_until_complete(asyncio.wait_for(gate.wait(), 60)))
        except BaseException as e:
            failures.append(repr(e))
            ready.abort()

    threads = [threading.Thread(target=bring) for _ in range(AT_ONCE)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 60
    while gate.waiters() + len(failures) < AT_ONCE and time.monotonic() < deadline:
        time.sleep(0.001)
    gate.open(7)
    for t in threads:
        t.join()
    assert not failures and got == [7] * AT_ONCE, (failures, got)
sys.setswitchinterval(0.005)
for loop in known:
    loop.close()
print(f"{len(known)} loops")
"""

# (kind, rounds). A yielding is_closed costs a system call per known loop and thread, and gives
# the lock up in the middle of every look: a few rounds do. Handing the lock over every
# microsecond costs little but lands there less surely: more rounds, so that the list has to
# grow during a round more than once.
NEW_LOOP_ROWS = [("switch", 110), ("yielding", 6)]


@pytest.mark.parametrize("kind, rounds", NEW_LOOP_ROWS, ids=[kind for kind, _ in NEW_LOOP_ROWS])
def test_new_loops_on_many_threads_at_once(kind, rounds):
    done = run_child(NEW_LOOPS, timeout=180, args=(kind, "255", str(rounds)))
    assert done.returncode == 0, done.stderr[-6000:]
    assert printed(done.stdout) == [f"{255 + 8 * rounds} loops"], done.stdout
    assert "ERROR" not in log_levels(done.stdout), done.stdout[-6000:]
