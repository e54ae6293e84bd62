"""Awaitable objects, driven through the test hooks' Gate (a one-shot value that a test opens
from the event loop's thread or from another thread)."""

import asyncio
import gc
import sys
import textwrap
import threading
import warnings

import pytest

import _solvane_testhooks as hooks
import children
from brevanto_solvane import get_client
from model_session import inference_session  # noqa: F401
from reliability_support import child_env
from solvane_fake import Delay, Gate as ReplyGate, Hold

REUSE = "cannot reuse already awaited coroutine"


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u))
    return seen


async def test_finishing_at_first_step_returns_value_including_tuples():
    for value in [(), (1, 2), None, "x", [1]]:
        assert await hooks.ready(value) == value
    aw = hooks.ready(())
    with pytest.raises(StopIteration) as stop:
        aw.send(None)
    assert stop.value.value == ()


async def test_driven_by_a_task_directly():
    # A Task wrapping an awaitable drives it through its send slot, where a result is handed
    # over without StopIteration: the same results, errors and faults as through `await`.
    for value in [(), (1, 2), None, "x"]:
        assert await asyncio.ensure_future(hooks.ready(value)) == value
    with pytest.raises(ValueError, match="^boom$"):
        await asyncio.ensure_future(hooks.failing("boom"))
    with pytest.raises(BaseException) as info:
        await asyncio.ensure_future(hooks.faulting())
    assert type(info.value).__name__ == "InternalFault"
    gate = hooks.Gate()
    gate.open(5, delay=0.01)
    assert await asyncio.ensure_future(gate.wait()) == 5
    assert await asyncio.gather(hooks.ready(1), hooks.ready((2,))) == [1, (2,)]


async def test_names_of_awaitables():
    gate = hooks.Gate()
    aw = gate.wait()
    assert (aw.__name__, aw.__qualname__) == ("wait", "Gate.wait")
    f = hooks.ready(1)
    assert (f.__name__, f.__qualname__) == ("ready", "ready")
    aw.close()
    f.close()
    with pytest.raises(AttributeError):
        aw.__name__ = "other"


async def test_finished_awaitable_cannot_be_reused():
    aw = hooks.ready(1)
    assert await aw == 1
    for drive in (lambda: aw.send(None), lambda: next(aw), lambda: aw.throw(ValueError("dropped"))):
        with pytest.raises(RuntimeError, match=REUSE):
            drive()
    assert aw.close() is None
    assert aw.close() is None

    closed = hooks.Gate().wait()
    assert closed.close() is None
    with pytest.raises(RuntimeError, match=REUSE):
        closed.send(None)


async def test_wake_from_another_thread_completes_the_await():
    gate = hooks.Gate()
    gate.open(7, delay=0.02)
    assert await gate.wait() == 7
    # repeated wake-ups complete the future once
    gate2 = hooks.Gate(wakers=3)
    gate2.open(8, delay=0.02)
    assert await gate2.wait() == 8


async def test_value_available_before_waiting_finishes_without_yielding():
    gate = hooks.Gate()
    gate.open(3)
    aw = gate.wait()
    with pytest.raises(StopIteration) as stop:
        aw.send(None)
    assert stop.value.value == 3


async def test_wake_on_loop_thread_while_waiting():
    gate = hooks.Gate()
    loop = asyncio.get_running_loop()
    loop.call_later(0.01, gate.open, 4)
    assert await gate.wait() == 4
    assert gate.polls() == 2  # no spurious re-polls


class OpeningLoop(asyncio.SelectorEventLoop):
    """Opens a gate from inside create_future: a wake-up that lands while the awaitable is
    making the future it will yield, as when the interpreter lock passes to a waker's thread
    in the middle of that Python code."""

    gate = None

    def create_future(self):
        gate, self.gate = self.gate, None
        if gate is not None:
            gate.open(5)
        return super().create_future()


def test_wake_while_the_future_is_made_is_not_lost():
    async def main():
        gate = hooks.Gate()
        asyncio.get_running_loop().gate = gate
        async with asyncio.timeout(5):
            return await gate.wait(), gate.polls()

    with asyncio.Runner(loop_factory=OpeningLoop) as runner:
        assert runner.run(main()) == (5, 2)


async def test_yielded_future_belongs_to_running_loop():
    gate = hooks.Gate()
    aw = gate.wait()
    fut = aw.send(None)
    assert isinstance(fut, asyncio.Future)
    assert fut.get_loop() is asyncio.get_running_loop()
    assert fut._asyncio_future_blocking is True
    aw.close()


def test_step_outside_running_loop_raises_and_keeps_the_operation():
    gate = hooks.Gate()
    aw = gate.wait()
    with pytest.raises(RuntimeError, match="no running event loop"):
        aw.send(None)

    async def later():
        gate.open(9, delay=0.01)
        return await aw

    assert asyncio.run(later()) == 9


async def test_throw_releases_operation_and_raises_given_exception():
    gate = hooks.Gate()
    aw = gate.hold()
    with pytest.raises(ValueError, match="inside"):
        aw.throw(ValueError("inside"))
    with pytest.raises(KeyError):
        gate.hold().throw(KeyError)
    with pytest.raises(RuntimeError, match=REUSE):
        aw.send(None)
    gate.hold().close()  # the exclusive use ended with the throw


async def test_operation_errors_and_internal_faults():
    with pytest.raises(ValueError, match="^boom$"):
        await hooks.failing("boom")
    with pytest.raises(BaseException) as info:
        await hooks.faulting()
    fault = info.value
    assert not isinstance(fault, Exception)
    assert type(fault).__name__ == "InternalFault"
    assert type(fault).__module__ == "brevanto_solvane"
    assert str(fault) == "test fault"
    import brevanto_solvane

    assert not hasattr(brevanto_solvane, "InternalFault")


async def test_exclusive_use_for_the_life_of_the_awaitable():
    gate = hooks.Gate()
    held = gate.hold()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        gate.hold()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        gate.wait()
    with pytest.warns(RuntimeWarning, match="^awaitable 'Gate.hold' was never awaited$"):
        del held  # releasing the awaitable ends the use
    gate.open(1, delay=0.01)
    held = gate.hold()
    assert await held == 1
    # a finished awaitable still held blocks nothing
    gate.hold().close()
    shared = [gate.wait() for _ in range(3)]
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        gate.hold()
    with pytest.warns(RuntimeWarning, match="^awaitable 'Gate.wait' was never awaited$"):
        del shared
    gate.hold().close()


async def test_cancelled_task_then_wake_does_not_complete_cancelled_future(unraisable):
    gate = hooks.Gate()
    task = asyncio.ensure_future(gate.wait())
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    gate.open(1)
    await asyncio.sleep(0.01)
    assert unraisable == []
    gate.hold().close()  # the cancelled awaitable gave up its use


async def test_many_concurrent_waits_with_half_cancelled():
    gates = [hooks.Gate() for _ in range(1000)]
    tasks = [asyncio.ensure_future(g.wait()) for g in gates]
    await asyncio.sleep(0)
    for t in tasks[::2]:
        t.cancel()

    def opener():
        for i, g in enumerate(gates):
            g.open(i)

    threading.Thread(target=opener).start()
    results = await asyncio.gather(*tasks, return_exceptions=True)
    for i, r in enumerate(results):
        if i % 2 == 0:
            assert isinstance(r, asyncio.CancelledError)
        else:
            assert r == i


def test_wake_after_loop_closed_is_ignored(unraisable):
    gate = hooks.Gate()
    loop = asyncio.new_event_loop()
    task = loop.create_task(asyncio.wait_for(_await(gate.wait()), None))
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    gate.open(1)
    assert unraisable == []
    del task


async def _await(aw):
    return await aw


def test_abandoned_cycle_is_collected():
    gate = hooks.Gate()
    loop = asyncio.new_event_loop()
    loop.create_task(_await(gate.hold()))
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    del loop
    with pytest.raises(RuntimeError, match="Already borrowed"):
        gate.hold()
    gc.collect()
    gate.hold().close()


def test_waker_failure_on_open_loop_is_reported_not_raised(unraisable):
    class RefusingLoop(asyncio.SelectorEventLoop):
        def call_soon_threadsafe(self, callback, *args, **kwargs):
            if getattr(callback, "__name__", "") == "_complete_futures":
                raise RuntimeError("refused")
            return super().call_soon_threadsafe(callback, *args, **kwargs)

    gate = hooks.Gate()
    loop = RefusingLoop()
    try:
        task = loop.create_task(_await(gate.wait()))
        loop.run_until_complete(asyncio.sleep(0.01))
        opener = threading.Thread(target=gate.open, args=(1,))
        opener.start()
        opener.join()
        assert len(unraisable) == 1
        assert "refused" in str(unraisable[0].exc_value)
        assert not task.done()
        task.cancel()
        loop.run_until_complete(asyncio.gather(task, return_exceptions=True))
    finally:
        loop.close()


def busy(qualname):
    return f"^awaitable '{qualname}' is being awaited already$"


async def test_a_second_driver_is_refused_and_the_first_gets_its_result():
    gate = hooks.Gate()
    aw = gate.wait()
    first = asyncio.ensure_future(_await(aw))
    await asyncio.sleep(0.01)  # the first task waits on the future its step handed out
    second = asyncio.ensure_future(_await(aw))
    with pytest.raises(RuntimeError, match=busy("Gate.wait")):
        await asyncio.wait_for(second, 10)
    # Every kind of step, and a task wrapping the awaitable itself (through the send slot).
    for drive in (lambda: aw.send(None), lambda: next(aw)):
        with pytest.raises(RuntimeError, match=busy("Gate.wait")):
            drive()
    with pytest.raises(RuntimeError, match=busy("Gate.wait")):
        await asyncio.wait_for(asyncio.ensure_future(aw), 10)
    assert not first.done()
    gate.open(3, delay=0.01)
    assert await asyncio.wait_for(first, 10) == 3
    with pytest.raises(RuntimeError, match=REUSE):
        aw.send(None)


async def hand_driven(aw, wait_out, next_step):
    """Steps `aw` by hand in a task: one step, whose future goes to `wait_out`, then the step
    that `next_step` gives once it is set."""
    wait_out.set_result(aw.send(None))
    return (await next_step)(aw)


def last_step(aw):
    with pytest.raises(StopIteration) as stop:
        aw.send(None)
    return stop.value.value


class HandDriver:
    def __init__(self, aw):
        loop = asyncio.get_running_loop()
        self.wait_out, self.next_step = loop.create_future(), loop.create_future()
        self.task = asyncio.ensure_future(hand_driven(aw, self.wait_out, self.next_step))

    async def waiting(self, done):
        """The future of the driver's wait, once pending or once done."""
        future = await self.wait_out
        assert isinstance(future, asyncio.Future)
        if done:
            await asyncio.wait_for(asyncio.wait([future]), 10)
        assert future.done() == done
        return future

    async def step_again(self, step=last_step):
        self.next_step.set_result(step)
        return await asyncio.wait_for(self.task, 10)


async def in_a_task(step):
    return await asyncio.wait_for(asyncio.ensure_future(step), 10)


SECOND_DRIVERS = {
    "send": lambda aw: aw.send(None),
    "next": lambda aw: next(aw),
    "await in a task": lambda aw: in_a_task(_await(aw)),
    "a task over it": lambda aw: in_a_task(aw),
}


@pytest.mark.parametrize("done", [False, True], ids=["pending", "done"])
@pytest.mark.parametrize("second", list(SECOND_DRIVERS), ids=list(SECOND_DRIVERS))
async def test_a_second_driver_is_refused_until_the_first_steps_again(second, done):
    # Done or not, the first driver's wait is its own until it steps again: a second driver in
    # between would take its result, and the first would find the awaitable finished.
    gate = hooks.Gate()
    aw = gate.wait()
    first = HandDriver(aw)
    await first.waiting(done=False)
    if done:
        gate.open(3)
    await first.waiting(done)
    with pytest.raises(RuntimeError, match=busy("Gate.wait")):
        step = SECOND_DRIVERS[second](aw)
        if asyncio.iscoroutine(step):
            await step
    gate.open(3)
    await first.waiting(done=True)
    assert await first.step_again() == 3


def throw_in(aw):
    with pytest.raises(KeyError, match="thrown"):
        aw.throw(KeyError("thrown"))
    return "thrown"


@pytest.mark.parametrize("done", [False, True], ids=["pending", "done"])
@pytest.mark.parametrize("by", ["first driver", "another"])
async def test_throw_while_a_wait_is_out_ends_the_call(by, done):
    # A throw is never refused: the exception is raised, the operation released (its gate is
    # free again), and the wait's future completed, so that nobody waits on it forever.
    gate = hooks.Gate()
    aw = gate.wait()
    first = HandDriver(aw)
    future = await first.waiting(done=False)
    if done:
        gate.open(3)
    await first.waiting(done)
    if by == "first driver":
        assert await first.step_again(throw_in) == "thrown"
    else:
        throw_in(aw)
        with pytest.raises(RuntimeError, match=REUSE):
            await first.step_again()
    await asyncio.wait_for(asyncio.wait([future]), 10)
    assert future.result() is None
    gate.hold().close()
    with pytest.raises(RuntimeError, match=REUSE):
        aw.send(None)


def close_of(aw):
    assert aw.close() is None


def throw_no_exception(aw):
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
        aw.throw(42)


@pytest.mark.parametrize("end, ends", [(throw_in, True), (close_of, True), (throw_no_exception, False)],
                         ids=["throw", "close", "throw(42)"])
async def test_ending_a_call_while_a_task_waits_wakes_that_task(end, ends):
    # throw and close end the call and wake the task waiting on it, which steps again at once
    # and finds the awaitable finished; a throw of something that is no exception changes
    # nothing: the task waits on and gets the call's result.
    gate = hooks.Gate()
    aw = gate.wait()
    waiting = asyncio.ensure_future(_await(aw))
    await asyncio.sleep(0.01)
    end(aw)
    if ends:
        with pytest.raises(RuntimeError, match=REUSE):
            await asyncio.wait_for(waiting, 10)
    else:
        for _ in range(5):
            await asyncio.sleep(0)
        assert not waiting.done()
        gate.open(5)
        assert await asyncio.wait_for(waiting, 10) == 5
    gate.hold().close()


@pytest.fixture
def frequent_switches():
    """The interpreter lock passes between threads as often as it can: a step that runs while
    another thread is inside one of the awaitable's methods is then all but certain."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


async def held_session_call(make_fake_service, inference_session):
    """A tokenization whose reply the service holds, waited on by a task."""
    service, _, model = inference_session
    held = ReplyGate()
    service.on("Tokenize", Hold(held, {"IntArray": [1, 7]}))
    before = len(service.requests("Tokenize"))
    aw = model.tokenize("held")
    waiting = asyncio.ensure_future(_await(aw))
    await service.wait_until_async(lambda: len(service.requests("Tokenize")) > before)
    return aw, waiting


async def unanswered_get_client(make_fake_service, inference_session):
    """A get_client whose handshake the service never begins, waited on by a task."""
    service = make_fake_service(handshake=[Delay(60)])
    aw = get_client(service.address, 1)
    waiting = asyncio.ensure_future(_await(aw))
    await service.wait_until_async(lambda: service.connections)
    return aw, waiting


def ending_in_threads(aw, ends):
    """Threads that end `aw` all at once, each by one of `ends`; what each raised."""
    start = threading.Barrier(len(ends))
    raised = []

    def run(end):
        start.wait()
        try:
            end(aw)
        except BaseException as e:  # noqa: BLE001 - anything raised is the test's failure
            raised.append(e)

    threads = [threading.Thread(target=run, args=(end,)) for end in ends]
    for t in threads:
        t.start()
    return threads, raised


@pytest.mark.parametrize("ends", [[close_of], [throw_in], [close_of, close_of]],
                         ids=["close", "throw", "two closes at once"])
@pytest.mark.parametrize("call", [held_session_call, unanswered_get_client], ids=["session call", "get_client"])
async def test_ending_a_call_from_another_thread_wakes_the_task_waiting_on_it(make_fake_service, inference_session,
                                                                               frequent_switches, call, ends):
    # As from the loop's own thread: the task steps again and finds the call finished; every
    # close returns None. The loop goes on running while the other threads end the call, so
    # that the task's step can come while they are still inside.
    for _ in range(10):
        aw, waiting = await call(make_fake_service, inference_session)
        threads, raised = ending_in_threads(aw, ends)
        with pytest.raises(RuntimeError, match=f"^{REUSE}$"):
            await asyncio.wait_for(waiting, 10)
        for t in threads:
            await asyncio.to_thread(t.join, 10)
        assert raised == []
        with pytest.raises(RuntimeError, match=f"^{REUSE}$"):
            aw.send(None)


async def test_a_cancelled_first_driver_leaves_nothing_waiting():
    # The cancellation cancels the future first, so the task's own throw is no second driver.
    gate = hooks.Gate()
    aw = gate.hold()
    first = asyncio.ensure_future(aw)
    await asyncio.sleep(0.01)
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    with pytest.raises(RuntimeError, match=REUSE):
        aw.send(None)
    gate.hold().close()


def first_wait_completed(aw, first, loop):
    """The awaitable's first wait runs in `loop` and completes there."""

    async def one_wait():
        step = aw.send(None)
        assert isinstance(step, asyncio.Future)
        first.open(1, delay=0.01)
        await asyncio.wait([step])

    loop.run_until_complete(asyncio.wait_for(one_wait(), 10))
    loop.close()


def first_wait_abandoned(aw, first, loop):
    """A task of `loop` waits on the awaitable's first wait; the loop closes under it, and only
    then is the wait's value there."""
    task = loop.create_task(_await(aw))
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    first.open(1)
    return task


@pytest.mark.parametrize("first_loop", [first_wait_completed, first_wait_abandoned])
def test_resumed_in_another_loop_finishes_there(first_loop, unraisable):
    first, second = hooks.Gate(), hooks.Gate()
    aw = first.then(second)
    kept = first_loop(aw, first, asyncio.new_event_loop())

    async def rest():
        second.open(2, delay=0.01)
        return await asyncio.wait_for(_await(aw), 10)

    assert asyncio.run(rest()) == (1, 2)
    assert unraisable == []
    del kept


NEVER_AWAITED = "awaitable 'Gate.wait' was never awaited"


async def started(gate):
    aw = gate.wait()
    assert isinstance(aw.send(None), asyncio.Future)
    return aw


async def started_outside_a_loop(gate):
    aw = gate.wait()
    await asyncio.to_thread(lambda: pytest.raises(RuntimeError, aw.send, None))
    return aw


async def finished(gate):
    gate.open(1)
    aw = gate.wait()
    assert await aw == 1
    return aw


async def cancelled(gate):
    aw = gate.wait()
    task = asyncio.ensure_future(aw)
    await asyncio.sleep(0)
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)
    return aw


async def cancelled_before_its_first_step(gate):
    # A task over the awaitable itself throws the cancellation into it.
    aw = gate.wait()
    task = asyncio.ensure_future(aw)
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)
    return aw


async def closed(gate):
    aw = gate.wait()
    aw.close()
    return aw


async def thrown_into(gate):
    aw = gate.wait()
    with pytest.raises(KeyError):
        aw.throw(KeyError("x"))
    return aw


async def never_started(gate):
    return gate.wait()


@pytest.mark.parametrize(
    "make, warned",
    [(never_started, [NEVER_AWAITED])]
    + [(f, []) for f in (started, started_outside_a_loop, finished, cancelled, cancelled_before_its_first_step,
                         closed, thrown_into)],
)
async def test_only_an_awaitable_never_started_warns_when_freed(make, warned):
    aw = await make(hooks.Gate())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del aw
        gc.collect()
    assert [str(w.message) for w in caught if w.category is RuntimeWarning] == warned


def test_never_awaited_in_a_cycle_warns_once():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gate = hooks.Gate()
        holder = [gate.wait()]
        holder.append(holder)
        del holder
        gc.collect()
    assert [str(w.message) for w in caught if w.category is RuntimeWarning] == [NEVER_AWAITED]


NEVER_AWAITED_CHILD = """
    import sys
    import brevanto_solvane
    sys.unraisablehook = lambda u: print("unraisable:", type(u.exc_value).__name__, u.exc_value, flush=True)
    aw = brevanto_solvane.get_client("ws://127.0.0.1:9", 1)
    del aw
    print("after", flush=True)
"""


WARNED = "RuntimeWarning: awaitable 'get_client' was never awaited"


@pytest.mark.parametrize(
    "options, stdout, in_stderr",
    [
        # As for a coroutine: where the awaitable was made (the child's fifth line), or how to
        # see that.
        (["-W", "always", "-X", "tracemalloc=5"], "after\n",
         [WARNED, "Object allocated at (most recent call last):", 'File "<string>", lineno 5']),
        (["-W", "always"], "after\n", [WARNED, "RuntimeWarning: Enable tracemalloc to get the object allocation traceback"]),
        (["-W", "error"], "unraisable: RuntimeWarning awaitable 'get_client' was never awaited\nafter\n", []),
        (["-W", "ignore"], "after\n", []),
    ],
    ids=["tracemalloc", "always", "error", "ignore"],
)
def test_never_awaited_goes_through_the_warnings_machinery(options, stdout, in_stderr):
    done = children.run([sys.executable, *options, "-c", textwrap.dedent(NEVER_AWAITED_CHILD)],
                        text=True, timeout=60, env=child_env())
    assert done.returncode == 0, done.stderr
    assert done.stdout == stdout
    for text in in_stderr:
        assert text in done.stderr
    if not in_stderr:
        assert done.stderr == ""
