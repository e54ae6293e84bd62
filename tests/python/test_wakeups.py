"""Replies wake their awaitables in batches per event loop: a burst of replies is completed
by one call on the loop's thread. Every awaitable must still get its own reply, a cancelled
one none, and loops that come and go (or run at once in several threads) must each get
theirs."""

import asyncio
import contextlib
import functools
import os
import sys
import threading
import time

import pytest
import uvloop

import _solvane_testhooks as hooks
from solvane_fake import Delay, Gate as ReplyGate, Hold
from model_session import inference_session, open_session, spawn_inference  # noqa: F401
from reliability_support import printed, run_child


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u))
    return seen


def tokens_of(req):
    return {"IntArray": [len(req.payload["data"]), 7]}


async def test_burst_of_replies_each_reaches_its_own_call(inference_session, unraisable):
    service, _, model = inference_session
    service.on("Tokenize", tokens_of)
    texts = ["x" * (i % 97) for i in range(3000)]
    tasks = [asyncio.ensure_future(model.tokenize(t)) for t in texts]
    await asyncio.sleep(0)
    for t in tasks[::4]:
        t.cancel()
    results = await asyncio.gather(*tasks, return_exceptions=True)
    for i, (text, r) in enumerate(zip(texts, results)):
        if i % 4 == 0:
            assert isinstance(r, asyncio.CancelledError)
        else:
            assert r == [len(text), 7]
    assert unraisable == []


def test_loops_one_after_another_and_side_by_side(fake_service):
    fake_service.on("Tokenize", tokens_of)

    async def session(n):
        client = await open_session(fake_service)
        model = await spawn_inference(client, name=f"m{n}")
        got = await asyncio.gather(*(model.tokenize("y" * k) for k in range(50)))
        gate = hooks.Gate()
        gate.open(n, delay=0.01)
        woken = await gate.wait()
        await model.dealloc()
        client.close()
        return got, woken

    expected = [[k, 7] for k in range(50)]
    for n in range(3):  # a new loop each time, the previous one closed
        assert asyncio.run(session(n)) == (expected, n)

    results = {}
    threads = [threading.Thread(target=lambda n=n: results.__setitem__(n, asyncio.run(session(n)))) for n in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == {n: (expected, n) for n in range(3)}


async def test_a_burst_takes_few_thread_safe_calls_and_the_loop_then_rests(inference_session, monkeypatch):
    # While replies keep coming, the loop looks for more at its next turns instead of being
    # called from another thread for each; once they stop, it stops looking.
    service, _, model = inference_session
    service.on("Tokenize", tokens_of)
    loop = asyncio.get_running_loop()
    calls = {"call_soon_threadsafe": 0, "call_soon": 0}

    def counting(name):
        original = getattr(loop, name)

        def call(callback, *args, **kwargs):
            if getattr(callback, "__name__", "") == "_complete_futures":
                calls[name] += 1
            return original(callback, *args, **kwargs)

        return call

    for name in calls:
        monkeypatch.setattr(loop, name, counting(name))
    texts = ["z" * (i % 31) for i in range(2000)]
    assert await asyncio.gather(*(model.tokenize(t) for t in texts)) == [[len(t), 7] for t in texts]
    assert calls["call_soon_threadsafe"] < len(texts) // 2
    await asyncio.sleep(0.05)  # the last few quiet looks
    settled = dict(calls)
    await asyncio.sleep(0.2)
    assert calls == settled


async def test_a_throw_into_a_call_waiting_for_its_reply_ends_it(inference_session, unraisable):
    # The thrown exception is raised, the task waiting on the call is woken and finds it
    # finished, the reply that comes afterwards goes to nobody, and the session goes on.
    service, _, model = inference_session
    held = ReplyGate()
    service.on("Tokenize", Hold(held, {"IntArray": [1, 7]}))
    call = model.tokenize("held")
    waiting = asyncio.ensure_future(call)
    await service.wait_until_async(lambda: service.requests("Tokenize"))
    with pytest.raises(KeyError, match="thrown"):
        call.throw(KeyError("thrown"))
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        await asyncio.wait_for(waiting, 10)
    service.on("Tokenize", tokens_of)
    held.open()
    assert await asyncio.wait_for(model.tokenize("abc"), 10) == [3, 7]
    assert unraisable == []


class Interrupting:
    """A loop that raises KeyboardInterrupt where a Ctrl-C's signal handler can make it come
    out: in place of the module's completion, once the loop has taken it from its queue (the
    next ones asked for from another thread, or at the next turn); inside the thread-safe call
    that asks for it, before anything is queued; or inside the call_soon of a task's wake-up
    that completing a future makes, once that wake-up is queued. A lost call's handle holds
    the module's completion until the loop lets go of it, as the handle a real interrupt takes
    does. Each count says how many times in a row, from the next one on; `made` counts the
    interrupts raised so far."""

    def __init__(self):
        super().__init__()
        self.lose_asked = 0      # asks through call_soon_threadsafe
        self.lose_next_turn = 0  # asks through call_soon
        self.in_ask = 0
        self.in_wakeup = 0
        self.made = 0

    def interrupt(self, *args):
        self.made += 1
        raise KeyboardInterrupt

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        if getattr(callback, "__name__", "") == "_complete_futures":
            if self.in_ask:
                self.in_ask -= 1
                self.interrupt()
            if self.lose_asked:
                self.lose_asked -= 1
                callback = functools.partial(self.interrupt, callback)
        return super().call_soon_threadsafe(callback, *args, **kwargs)

    def call_soon(self, callback, *args, **kwargs):
        name = getattr(callback, "__name__", "")
        if self.lose_next_turn and name == "_complete_futures":
            self.lose_next_turn -= 1
            callback = functools.partial(self.interrupt, callback)
        handle = super().call_soon(callback, *args, **kwargs)
        if self.in_wakeup and "wakeup" in name:
            self.in_wakeup -= 1
            self.interrupt()
        return handle


class InterruptingLoop(Interrupting, asyncio.SelectorEventLoop):
    def settle(self):
        """Runs the loop until no completion of the module's waits in its queue."""
        while any(getattr(h._callback, "__name__", "") == "_complete_futures" for h in self._ready):
            self.run_until_complete(asyncio.sleep(0))


class InterruptingUvloop(Interrupting, uvloop.Loop):
    """The same on a loop whose ready queue nobody outside can see."""


async def value_of(awaitable):
    return await awaitable


def waiting_on(loop, gate, count):
    """`count` tasks of `loop`, each waiting on `gate`."""
    tasks = [loop.create_task(value_of(gate.wait())) for _ in range(count)]
    while gate.waiters() < count:
        loop.run_until_complete(asyncio.sleep(0))
    return tasks


def run_until_interrupted(loop):
    """Runs `loop` until an interrupt comes out of it (for 30 seconds at most). Not through
    run_until_complete: uvloop runs one more turn after a callback has raised, and a future
    completed in that turn would leave run_until_complete's stop queued, to end the loop's next
    run before that run's future is done."""
    timer = loop.call_later(30, loop.stop)
    try:
        loop.run_forever()
    finally:
        timer.cancel()


# Where the loop interrupts the completion of one batch (counts as in Interrupting). An ask
# queues its completion twice, so an interrupt that takes one of the queued calls leaves the
# other. Interrupts that take both, or come out of every try of the ask's own call (nothing is
# queued then), or out of all tries but one and then take the one queued call, leave nothing of
# that ask to run: the loop must still get its later completions.
INTERRUPTIONS = {
    "lose_asked": {"lose_asked": 1},
    "lose_next_turn": {"lose_next_turn": 1},
    "in_ask": {"in_ask": 1},
    "in_wakeup": {"in_wakeup": 1},
    "lose_both_asked": {"lose_asked": 2},
    "lose_both_next_turn": {"lose_next_turn": 2},
    "in_every_try_of_ask": {"in_ask": 4},
    "in_ask_then_lose_what_it_queued": {"in_ask": 3, "lose_asked": 1},
}


@pytest.mark.parametrize("loop_class", [InterruptingLoop, InterruptingUvloop], ids=["asyncio", "uvloop"])
@pytest.mark.parametrize("where", INTERRUPTIONS)
def test_an_interrupt_in_the_completion_path_stops_no_later_call(where, loop_class, unraisable, capfd):
    # An interrupt reaches this thread (out of the loop's run, as from asyncio's own callbacks;
    # from the ask made by open() as soon as that returns), and the loop runs until it has made
    # every interrupt of the row (asyncio's loop lets one out of each run, uvloop the last one
    # of a run); the calls woken in that batch and every later call on the loop still
    # complete. With lose_next_turn, the batch runs and the look at the next turn is lost.
    interrupts = INTERRUPTIONS[where]
    loop = loop_class()
    try:
        first = hooks.Gate()
        tasks = waiting_on(loop, first, 3)
        for kind, count in interrupts.items():
            setattr(loop, kind, count)
        with pytest.raises(KeyboardInterrupt):
            first.open(7)  # one batch of three, asked for from this thread
            run_until_interrupted(loop)
        for _ in range(sum(interrupts.values()) - loop.made):  # each run takes one lost call at least
            with contextlib.suppress(KeyboardInterrupt):
                run_until_interrupted(loop)
        assert loop.made == sum(interrupts.values())
        for value in (8, 9):  # two more calls, woken from another thread
            later = hooks.Gate()
            [task] = waiting_on(loop, later, 1)
            later.open(value, delay=0.01)
            assert loop.run_until_complete(asyncio.wait_for(task, 10)) == value
        assert loop.run_until_complete(asyncio.wait_for(asyncio.gather(*tasks), 10)) == [7, 7, 7]
    finally:
        loop.close()
    assert unraisable == []
    assert "ERROR" not in capfd.readouterr().err


@contextlib.contextmanager
def session_on(loop, service):
    """A tokenizing model on `loop`'s own session, let go at the end with the loop closed."""
    service.on("Tokenize", tokens_of)
    try:
        client = loop.run_until_complete(open_session(service))
        model = loop.run_until_complete(spawn_inference(client))
        loop.settle()
        yield model
        loop.run_until_complete(model.dealloc())
        client.close()
    finally:
        loop.close()


def test_session_calls_go_on_after_an_interrupt_lost_their_completion(fake_service, unraisable, capfd):
    loop = InterruptingLoop()
    with session_on(loop, fake_service) as model:
        loop.lose_asked = 1
        first = loop.create_task(model.tokenize("abc"))
        with pytest.raises(KeyboardInterrupt):
            loop.run_until_complete(first)
        for text in ("de", "f"):
            assert loop.run_until_complete(asyncio.wait_for(model.tokenize(text), 10)) == [len(text), 7]
        assert loop.run_until_complete(asyncio.wait_for(first, 10)) == [3, 7]
    assert unraisable == []
    assert "ERROR" not in capfd.readouterr().err


@pytest.mark.parametrize("pause", [0.5, 2.0])
@pytest.mark.parametrize("loop_class", [InterruptingLoop, InterruptingUvloop], ids=["asyncio", "uvloop"])
def test_a_completion_lost_after_its_loop_stood_stopped_comes_once_the_loop_runs_again(loop_class, pause, unraisable,
                                                                                        capfd):
    # The replies come while the loop stands stopped; when it runs again, long after, an
    # interrupt takes the completion asked for meanwhile. Nothing else happens on that loop,
    # and the calls still complete as soon as it runs once more.
    loop = loop_class()
    try:
        gate = hooks.Gate()
        tasks = waiting_on(loop, gate, 3)
        loop.lose_asked = 1
        gate.open(7, delay=0.01)  # from another thread
        time.sleep(pause)
        assert loop.lose_asked == 0  # asked for while the loop stood stopped
        with pytest.raises(KeyboardInterrupt):
            loop.run_until_complete(asyncio.gather(*tasks))
        started = time.monotonic()
        assert loop.run_until_complete(asyncio.wait_for(asyncio.gather(*tasks), 10)) == [7, 7, 7]
        assert time.monotonic() - started < 1.0
    finally:
        loop.close()
    assert unraisable == []
    assert "ERROR" not in capfd.readouterr().err


class ThreadCensus:
    """The threads of this process, each with its name, noted every millisecond by a thread of
    its own (counted among those present from the start)."""

    def __init__(self):
        self.seen = set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @staticmethod
    def now():
        threads = set()
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as f:
                    threads.add((int(tid), f.read().strip()))
            except OSError:  # it left meanwhile
                pass
        return threads

    def _run(self):
        while not self._stop.wait(0.001):
            self.seen |= self.now()

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        return self.seen


def test_lost_completions_are_recovered_by_no_thread_of_the_modules_own(fake_service, unraisable, capfd):
    # Bursts of calls whose completion an interrupt takes, asked for from another thread or at
    # the loop's next turn: every call completes, and no thread comes beyond those the process
    # had right after get_client (the interpreter's and the session runtime's).
    loop = InterruptingLoop()
    census = ThreadCensus()
    before = ThreadCensus.now()
    with session_on(loop, fake_service) as model:
        present = ThreadCensus.now()
        census.seen.clear()
        try:
            for burst in range(20):
                # The last burst's looks at the next turns are over: this burst's first reply
                # asks from another thread, and its first completion looks again, so that the
                # call lost to the interrupt is one of this burst's. Which run of the loop it
                # comes out of depends on the timing (the calls may all be completed by then):
                # the loop runs until both have happened.
                loop.settle()
                setattr(loop, ("lose_asked", "lose_next_turn")[burst % 2], 1)
                texts = ["w" * ((burst + k) % 13) for k in range(50)]
                tasks = [loop.create_task(value_of(model.tokenize(t))) for t in texts]
                gathered = asyncio.gather(*tasks)
                deadline = time.monotonic() + 10
                while not gathered.done() or loop.made < burst + 1:
                    assert time.monotonic() < deadline, (gathered, loop.made)
                    with contextlib.suppress(KeyboardInterrupt):
                        loop.run_until_complete(asyncio.sleep(0.001) if gathered.done() else gathered)
                assert gathered.result() == [[len(t), 7] for t in texts]
                assert loop.made == burst + 1
            loop.settle()  # the last looks at the next turns
        finally:
            seen = census.stop()
        assert seen <= present, seen - present
        # What get_client started is the session runtime's, and no thread of the module's is
        # anything else.
        runtime = {"solvane-io", "solvane-block"}
        assert {name for _, name in present - before} <= runtime, present - before
        assert {name for _, name in seen if name.startswith("solvane")} <= runtime, seen
    assert unraisable == []
    assert "ERROR" not in capfd.readouterr().err


CONFIG = {"GraderConfigResponse": {
    "grader_id": "g", "key": "k", "name": "n", "solvane_url": "u", "grader_config_json": "{}"}}

# An interrupt out of the thread-safe call that a runtime thread makes to deliver a reply (a
# loop's call_soon_threadsafe raising KeyboardInterrupt there, in one try or in every try of the
# ask) stays on that thread: it is dropped there and the completion asked for again, so the call
# completes and the main thread gets nothing, whether it runs the loop or waits for the thread
# that does. That thread then forks a multiprocessing child, which must find nothing of the
# interrupt waiting to be raised.
INTERRUPT_ON_A_RUNTIME_THREAD = """
import asyncio, multiprocessing, sys, threading, time
from brevanto_solvane import get_client

ADDRESS, WHERE, TRIES = sys.argv[1], sys.argv[2], int(sys.argv[3])


class Loop(asyncio.SelectorEventLoop):
    interrupts = made = 0
    own_thread = None

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        if (self.interrupts and getattr(callback, "__name__", "") == "_complete_futures"
                and threading.get_ident() != self.own_thread):
            self.interrupts -= 1
            self.made += 1
            raise KeyboardInterrupt
        return super().call_soon_threadsafe(callback, *args, **kwargs)


def nothing():
    pass


def run():
    loop = Loop()
    loop.own_thread = threading.get_ident()
    try:
        client = loop.run_until_complete(get_client(ADDRESS, 1))
        for _ in range(8):  # the loop's looks at its next turns end: the reply is asked for from afar
            loop.run_until_complete(asyncio.sleep(0))
        loop.interrupts = TRIES
        loop.run_until_complete(asyncio.wait_for(client.get_grader_config("k"), 20))
        client.close()
        sys.stdout.write(f"completed after {loop.made}\\n")
        sys.stdout.flush()
        if WHERE == "another thread, forking":
            child = multiprocessing.get_context("fork").Process(target=nothing)
            child.start()
            child.join(20)
            sys.stdout.write(f"child {child.exitcode}\\n")
            sys.stdout.flush()
    finally:
        loop.close()


if WHERE == "main thread":
    run()
else:
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
time.sleep(0.2)  # an interrupt handed to the main thread would have come out by now
print("main thread done")
"""


@pytest.mark.parametrize("tries", [1, 4], ids=["one_try", "every_try"])
@pytest.mark.parametrize("where", ["main thread", "another thread, forking"])
def test_an_interrupt_out_of_an_ask_on_a_runtime_thread_stays_there(fake_service, where, tries):
    fake_service.on("GetGraderConfig", Delay(0.05, CONFIG))  # the call waits on its future by then
    done = run_child(INTERRUPT_ON_A_RUNTIME_THREAD, timeout=60, args=(fake_service.address, where, str(tries)),
                     BREVANTO_LOGGING_LEVEL="warn")
    assert done.returncode == 0 and done.stderr == "", done.stderr
    forked = ["child 0"] if "forking" in where else []
    assert printed(done.stdout) == [f"completed after {tries}", *forked, "main thread done"], done.stdout


# How a loop treats the completion that another thread asks of it, for calls waiting on one gate,
# which another thread opens. A loop whose call_soon_threadsafe takes the
# module's completion and keeps nothing of it (as if it had been queued) refuses the ask: it is
# asked once more, the refusal is then reported, and the calls waiting on that loop end at their
# timeout (one call here, so one report: each wake-up after a refusal asks anew). A loop that keeps the
# completion but lets its own thread drop it unrun while the asking thread is still inside the ask
# (here as the ask's second call returns) has lost one ask: the ask is made once more, and every
# one of 500 calls at once completes.
LOOPS_GIVEN_A_COMPLETION = """
import asyncio, sys, threading
import _solvane_testhooks as hooks

KIND, CALLS = sys.argv[1], int(sys.argv[2])
reported = []
sys.unraisablehook = lambda u: reported.append(u)


def is_completion(callback):
    return getattr(callback, "__name__", "") == "_complete_futures"


class ForgetfulLoop(asyncio.SelectorEventLoop):
    def call_soon_threadsafe(self, callback, *args, **kwargs):
        if is_completion(callback):
            return None
        return super().call_soon_threadsafe(callback, *args, **kwargs)


class LosingLoop(asyncio.SelectorEventLoop):
    lose, kept = 1, []

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        if not (self.lose and is_completion(callback)):
            return super().call_soon_threadsafe(callback, *args, **kwargs)
        self.kept.append(callback)
        if len(self.kept) == 2:
            self.lose = 0
            dropped = threading.Event()
            super().call_soon_threadsafe(self.drop, dropped)
            assert dropped.wait(10)
        return None

    def drop(self, dropped):
        assert threading.current_thread() is threading.main_thread()
        self.kept.clear()
        dropped.set()


async def main():
    gate = hooks.Gate()
    waiting = [asyncio.ensure_future(gate.wait()) for _ in range(CALLS)]
    await asyncio.sleep(0)
    gate.open(1, delay=0.01)  # from another thread
    try:
        return sum(await asyncio.wait_for(asyncio.gather(*waiting), 2))
    except TimeoutError:
        return "timed out"


with asyncio.Runner(loop_factory={"forgetful": ForgetfulLoop, "losing": LosingLoop}[KIND]) as runner:
    print(runner.run(main()))
print("reported", len(reported), *{str(u.exc_value) for u in reported})
"""

LOOPS_GIVEN_A_COMPLETION_ROWS = {
    "keeps nothing": ("forgetful", 1, ["timed out", "reported 1 the event loop kept nothing of the call it was asked "
                                                 "to make"]),
    "loses one ask on its own thread": ("losing", 500, ["500", "reported 0"]),
}


@pytest.mark.parametrize("kind, calls, expected", LOOPS_GIVEN_A_COMPLETION_ROWS.values(),
                         ids=list(LOOPS_GIVEN_A_COMPLETION_ROWS))
def test_a_loop_that_keeps_nothing_of_the_completion_it_was_given(kind, calls, expected):
    done = run_child(LOOPS_GIVEN_A_COMPLETION, timeout=60, args=(kind, str(calls)))
    assert done.returncode == 0, done.stderr[-4000:]
    assert printed(done.stdout) == expected, done.stdout


# Code that clears gc.callbacks takes out the module's collection listener, here inside a
# collection, whose end the listener then misses. The next call that waits on a loop puts it back
# and closes that collection, so a reply whose future a collection finalised long ago (brought
# back to life by a finaliser) is not held back for good.
LISTENER_TAKEN_OUT = """
import asyncio, gc
import _solvane_testhooks as hooks

brought_back = []


class BringsBack:
    def __init__(self, future):
        self.future, self.me = future, self

    def __del__(self):
        brought_back.append(self.future)


class Loop(asyncio.SelectorEventLoop):
    def create_future(self):
        return brought_back.pop() if brought_back else super().create_future()


def take_callbacks_out(phase, info):
    if phase == "start":
        gc.callbacks.clear()


async def call():
    gate = hooks.Gate()
    gate.open(1, delay=0.01)
    async with asyncio.timeout(5):  # wait_for would take the brought-back future for its own waiter
        return await gate.wait()


def listening():
    return "_collection_phase" in [getattr(f, "__name__", "") for f in gc.callbacks]


with asyncio.Runner(loop_factory=Loop) as runner:
    runner.run(call())
    BringsBack(runner.get_loop().create_future())
    gc.collect()
    assert len(brought_back) == 1 and listening()
    gc.callbacks.append(take_callbacks_out)
    gc.collect()
    assert not listening()
    print(runner.run(call()), listening())
"""


def test_the_collection_listener_taken_out_of_gc_callbacks_is_put_back():
    done = run_child(LISTENER_TAKEN_OUT, timeout=60)
    assert done.returncode == 0, done.stderr[-4000:]
    assert printed(done.stdout) == ["1 True"], done.stdout
