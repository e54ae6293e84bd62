"""Long runs that would show leaks: many calls through one session keep the process's memory and
its live Python objects flat, and many sessions opened and closed leave no thread or socket
behind. The fake service runs in a process of its own, so only the client's resources count."""

import asyncio
import gc
import os
import re
import sys

import pytest

import _solvane_testhooks as hooks
from brevanto_solvane import StringThread, get_client
from reliability_support import printed, run_child, service_process
from solvane_fake import RESULT_OK, Delay, Stream

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
# Under AddressSanitizer the run looks for memory errors, not growth, and every call costs
# several times as much: a fifth of the calls keeps it within the suite's time limits.
CALLS = 20_000 if UNDER_ASAN else 100_000
WARM_UP = CALLS // 10
BATCH = 100  # calls in flight at once
SESSIONS = 200

SCRIPT = """
service.on("Spawn", Stream([RESULT_OK]))
service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": False}})
service.on("DeallocModel", RESULT_OK)
service.on("ChatRequest", {"CreateResponse": {"completion": "fine", "finish_reason": "stop"}})
service.on("Tokenize", {"IntArray": [1, 2, 3]})
service.on("SerializeStringThread", {"SerializedThread": {
    "tokens": [4, 5, 6], "weights": [0.0, 1.0, 1.0], "patch_indices": [], "patches": []}})
service.on("TrainRequest", RESULT_OK)
service.on("GetGraderConfig", {"GraderConfigResponse": {
    "grader_id": "g", "key": "k", "name": "n", "solvane_url": "u", "grader_config_json": "{}"}})
"""


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def live_objects() -> int:
    gc.collect()
    return len(gc.get_objects())


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


def sockets() -> int:
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:  # closed since the listing
            pass
    return count


async def test_many_calls_keep_memory_and_objects_flat():
    with service_process(SCRIPT) as service:
        client = await get_client(service.address, 1)
        model = await (await client.model("acme/m").spawn_train_with_progress("m", 8)).get()
        thread = StringThread([("user", "q"), ("assistant", "a")])
        kinds = (lambda: model.generate(thread), lambda: model.tokenize("some text"),
                 lambda: model.train_language_modelling(thread))

        async def run(calls):
            for start in range(0, calls, BATCH):
                results = await asyncio.gather(*(kinds[i % 3]() for i in range(BATCH)))
                assert results[1] == [1, 2, 3]

        await run(WARM_UP)
        memory, objects, blocks = resident_bytes(), live_objects(), sys.getallocatedblocks()
        await run(CALLS - WARM_UP)
        grown = (resident_bytes() - memory, live_objects() - objects, sys.getallocatedblocks() - blocks)
        print(f"after {CALLS - WARM_UP} calls past warm-up: resident memory {grown[0] / 2**20:+.2f} MiB, "
              f"live objects {grown[1]:+d}, allocated blocks {grown[2]:+d}")
        await model.dealloc()
        client.close()
    # Flat: what a leak of even a few bytes per call would exceed. Under AddressSanitizer freed
    # memory waits in quarantine, so resident memory grows regardless and is not judged there.
    if not UNDER_ASAN:
        assert grown[0] < 4 * 2**20
    assert grown[1] < 100
    assert grown[2] < 1000


async def use_and_close(service, how):
    if how == "with":
        with await get_client(service.address, 1) as client:
            assert await client.get_grader_config("k")
        return
    client = await get_client(service.address, 1)
    assert await client.get_grader_config("k")
    if how == "close":
        client.close()
    # "drop": the last reference goes without a close


@pytest.mark.parametrize("how", ["close", "with", "drop"])
async def test_sessions_opened_and_closed_leave_no_threads_or_sockets(how):
    with service_process(SCRIPT) as service:
        await use_and_close(service, how)  # the process-wide set-up of the first session
        before = threads(), sockets()
        for _ in range(SESSIONS):
            await use_and_close(service, how)
        after = threads(), sockets()
    print(f"{SESSIONS} sessions ({how}): threads {before[0]} -> {after[0]}, sockets {before[1]} -> {after[1]}")
    assert after == before


def awaitables_alive(kind) -> int:
    return sum(type(o) is kind for o in gc.get_objects())


async def wait_for_threads(count: int, within: float = 5.0) -> int:
    """The thread count once it is back to `count`, or whatever it is after `within` seconds
    (a session's runtime may stop its threads in the background)."""
    deadline = asyncio.get_running_loop().time() + within
    while threads() != count and asyncio.get_running_loop().time() < deadline:
        await asyncio.sleep(0.01)
    return threads()


# A call that is never awaited, its thread's metadata holding the call itself: the cycle
# (call -> thread copy -> metadata -> call) keeps the model, its session, the session's
# threads and its socket alive until the collector breaks it.
async def test_a_cycle_through_a_pending_call_is_collected_with_its_session(fake_service):
    fake_service.on("Spawn", Stream([RESULT_OK]))
    fake_service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": False}})
    fake_service.on("DeallocModel", RESULT_OK)
    gc.collect()
    before = threads()

    async def make_cycle():
        client = await get_client(fake_service.address, 1)
        model = await (await client.model("acme/m").spawn_inference_with_progress("cyc")).get()
        metadata = {}
        call = model.generate(StringThread.with_metadata([("user", "q")], metadata))
        metadata["call"] = call
        return type(call)

    kind = await make_cycle()
    assert awaitables_alive(kind) == 1
    with pytest.warns(RuntimeWarning, match="^awaitable 'InferenceModel.generate' was never awaited$") as warned:
        gc.collect()
    # The recorded warning holds the awaitable, its source (as a coroutine's does), until let go.
    assert [type(w.source) for w in warned if w.category is RuntimeWarning] == [kind]
    del warned
    gc.collect()
    assert awaitables_alive(kind) == 0
    await fake_service.wait_until_async(lambda: fake_service.requests("DeallocModel"))
    assert await wait_for_threads(before) == before


# Loops dropped without close() while the completion of a call of theirs waits in their queue
# (the reply came while the loop stood stopped), each with a session of its own that only the
# loop's garbage still holds. Nothing of the module may keep such a loop alive: a collection
# frees the loops, their calls and sessions, and with them every descriptor and thread.
# COLLECTING is a loop whose call_soon_threadsafe is Python code, as in a loop written in
# Python, a subclass or asyncio's debug mode, and which collects there, on the session's thread
# that asks it for a completion: the garbage of the loops dropped before it is freed on that
# thread, sessions included, while their threads may be waiting for the interpreter lock that
# the collecting thread holds. Nothing may wait there for them.
DROPPED_LOOPS = """
import asyncio, gc, os, sys, threading, time, warnings, weakref
from brevanto_solvane import get_client

warnings.simplefilter("ignore", ResourceWarning)  # the loops are dropped unclosed on purpose
ADDRESS, KIND = sys.argv[1], sys.argv[2]


class CollectingLoop(asyncio.SelectorEventLoop):
    def call_soon_threadsafe(self, callback, *args, **kwargs):
        if threading.current_thread() is not threading.main_thread():
            gc.collect()
        return super().call_soon_threadsafe(callback, *args, **kwargs)


make_loop = CollectingLoop if KIND == "collecting" else asyncio.new_event_loop
if KIND == "collecting":
    gc.set_threshold(50, 2, 2)


def state():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


async def config(client):
    return await client.get_grader_config("k")


async def opened():
    client = await get_client(ADDRESS, 1)
    await config(client)
    return client


def completion_queued(loop):
    return any(getattr(h._callback, "__name__", "") == "_complete_futures" for h in loop._ready)


def answered(task):
    waiting_on = task._fut_waiter
    return task.done() or waiting_on is None or waiting_on.done()


def dropped_loop():
    loop = make_loop()
    client = loop.run_until_complete(opened())
    while True:
        loop.run_until_complete(asyncio.sleep(0.05))  # the loop's looks for more replies are over
        task = loop.create_task(config(client))
        loop.run_until_complete(asyncio.sleep(0))  # the call's request goes out
        # The reply comes while the loop stands stopped (the service waits a little), unless a
        # slow turn of the loop saw it come: then once more.
        deadline = time.monotonic() + 10
        while not completion_queued(loop) and not answered(task):
            assert time.monotonic() < deadline, "no completion queued"
            time.sleep(0.001)
        if not answered(task):
            return weakref.ref(loop), weakref.ref(task)


first = make_loop()  # the process-wide set-up of the first session
with first.run_until_complete(opened()):
    pass
first.close()
del first
gc.collect()
before = state()
dropped = [dropped_loop() for _ in range(20)]
gc.collect()
deadline = time.monotonic() + 10
while (any(ref() is not None for pair in dropped for ref in pair) or state() != before) and time.monotonic() < deadline:
    time.sleep(0.01)
    gc.collect()
alive = sum(ref() is not None for pair in dropped for ref in pair)
print(f"alive {alive}, descriptors and threads {before} -> {state()}")
"""


@pytest.mark.parametrize("kind", ["asyncio", "collecting"])
def test_loops_dropped_unclosed_with_completions_queued_are_freed(fake_service, kind):
    fake_service.on("GetGraderConfig", Delay(0.05, {"GraderConfigResponse": {
        "grader_id": "g", "key": "k", "name": "n", "solvane_url": "u", "grader_config_json": "{}"}}))
    done = run_child(DROPPED_LOOPS, timeout=90, args=(fake_service.address, kind))
    assert done.returncode == 0, done.stderr
    [line] = printed(done.stdout)
    counts = line.split(", descriptors and threads ")
    assert counts[0] == "alive 0" and counts[1].split(" -> ")[0] == counts[1].split(" -> ")[1], line


# Loops closed, or dropped unclosed, while the completion of a call of theirs waits in their
# queue (its reply came while the loop stood stopped): that completion never runs, and what was
# posted for it must not keep the loop's wake-ups (their posted records, the weak reference to
# the loop, the object each ask queued) alive once the loop has gone. A gate of the test hooks, opened
# from another thread, is such a call without a session. After many such loops, the objects the
# collector tracks and the process's descriptors are where they were.
LOOPS_LEFT = 400
LEFT_LOOPS = """
import asyncio, gc, os, sys, time, warnings
import _solvane_testhooks as hooks

warnings.simplefilter("ignore", ResourceWarning)  # the loops are dropped unclosed on purpose
KIND, LOOPS = sys.argv[1], int(sys.argv[2])


async def value_of(awaitable):
    return await awaitable


def completion_queued(loop):
    return any(getattr(h._callback, "__name__", "") == "_complete_futures" for h in loop._ready)


# A call on a loop of its own, answered from another thread: its completion left in the
# loop's queue, the loop then closed or dropped unclosed; or completed, the loop then closed.
def call_on_a_new_loop(kind):
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # a left call's task is let go pending
    gate = hooks.Gate()
    task = loop.create_task(value_of(gate.wait()))
    while gate.waiters() < 1:
        loop.run_until_complete(asyncio.sleep(0))
    gate.open(1, delay=0.001)
    if kind == "completed":
        assert loop.run_until_complete(asyncio.wait_for(task, 10)) == 1
        loop.close()
        return
    deadline = time.monotonic() + 10
    while not completion_queued(loop):
        assert time.monotonic() < deadline, "no completion queued"
        time.sleep(0.001)
    if kind == "closed":
        loop.close()


def state():
    # The loops dropped meanwhile are freed by the collection; the call on a new loop that
    # follows lets the wake-ups of every loop gone by then be forgotten, however long the
    # collector took to find them.
    gc.collect()
    call_on_a_new_loop("completed")
    gc.collect()
    return len(gc.get_objects()), len(os.listdir("/proc/self/fd"))


for _ in range(3):  # what the first loops set up for the whole process
    call_on_a_new_loop(KIND)
before = state()
for _ in range(LOOPS):
    call_on_a_new_loop(KIND)
after = state()
print(f"objects {before[0]} -> {after[0]}, descriptors {before[1]} -> {after[1]}")
"""


@pytest.mark.parametrize("kind", ["closed", "dropped"], ids=["closed", "dropped_unclosed"])
def test_loops_left_with_a_completion_queued_leave_no_wake_ups_behind(kind):
    done = run_child(LEFT_LOOPS, timeout=90, args=(kind, str(LOOPS_LEFT)))
    assert done.returncode == 0, done.stderr
    [line] = printed(done.stdout)
    objects_before, objects_after, descriptors_before, descriptors_after = map(int, re.findall(r"\d+", line))
    # Flat: a few objects more or less, where anything left per loop would be hundreds.
    assert objects_after - objects_before < 100, line
    assert descriptors_after - descriptors_before <= 2, line


class LoopWithoutWeakReferences:
    """An event loop whose type takes no weak reference: a real loop inside, to which it hands
    everything on."""

    __slots__ = ("inner",)

    def __init__(self):
        self.inner = asyncio.new_event_loop()

    def __getattr__(self, name):
        return getattr(self.inner, name)


def call_on(loop, awaitable):
    """The value of `awaitable`, each step of it taken with `loop` as the running loop, the
    real loop inside run until the future the step gives is done."""
    while True:
        asyncio.events._set_running_loop(loop)
        try:
            future = awaitable.send(None)
        except StopIteration as e:
            return e.value
        finally:
            asyncio.events._set_running_loop(None)
        if future is not None:
            loop.inner.run_until_complete(future)


def test_closed_loops_of_a_type_without_weak_references_are_let_go():
    # Such a loop can only be held by the module while it knows it; each makes one call, rests a
    # few turns (its looks at the next turns end), is closed and dropped.
    for _ in range(100):
        loop = LoopWithoutWeakReferences()
        gate = hooks.Gate()
        gate.open(1, delay=0.001)
        assert call_on(loop, gate.wait()) == 1
        for _ in range(8):
            loop.inner.run_until_complete(asyncio.sleep(0))
        loop.close()
        del loop
    gc.collect()
    kept = sum(isinstance(o, LoopWithoutWeakReferences) for o in gc.get_objects())
    assert kept <= 2
