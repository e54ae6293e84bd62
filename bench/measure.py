"""One measurement in a process of its own, so that clients never share threads, memory or
an interpreter with each other. Prints one line: RESULT_MARK and a JSON object.

  measure.py floor SEQUENTIAL CONCURRENT BATCHES
  measure.py library|plain ADDRESS SEQUENTIAL CONCURRENT BATCHES
  measure.py memory library|plain|asyncio ADDRESS CALLS
  measure.py train library|plain ADDRESS TOKENS REPETITIONS list|array|numpy
  measure.py train-side-by-side ADDRESS TOKENS ROUNDS KIND,KIND,...
  measure.py import
"""

from __future__ import annotations

import asyncio
import json
import queue
import statistics
import sys
import threading
import time

import stats

RESULT_MARK = "bench-result "
MODEL = "m"
TEXT = "Hello, world! This is a test"


def report(value: dict) -> None:
    print(RESULT_MARK + json.dumps(value), flush=True)


# --- the floor ---------------------------------------------------------------------------


class Completer:
    """A thread that completes the futures handed to it through the loop's thread-safe call:
    the one wake-up every awaitable of this design pays on top of the network. Futures that
    are waiting together are completed by one such call, as the library's replies are."""

    def __init__(self, loop: asyncio.AbstractEventLoop):
        self.loop = loop
        self.futures: queue.SimpleQueue = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while True:
            batch = [self.futures.get()]
            while not self.futures.empty():
                batch.append(self.futures.get())
            self.loop.call_soon_threadsafe(_complete, [f for f in batch if f is not None])
            if None in batch:
                return

    async def call(self) -> None:
        future = self.loop.create_future()
        self.futures.put(future)
        await future

    def stop(self) -> None:
        self.futures.put(None)
        self.thread.join()


def _complete(futures: list) -> None:
    for f in futures:
        f.set_result(None)


async def floor(calls: int, concurrent: int, batches: int) -> dict:
    completer = Completer(asyncio.get_running_loop())
    await stats.sequential(completer.call, min(calls, 1000))  # warm-up
    result = {
        "sequential": await stats.sequential(completer.call, calls),
        "concurrent": await stats.concurrent(completer.call, concurrent, batches),
    }
    completer.stop()
    return result


# --- the two clients ---------------------------------------------------------------------


async def library_session(address: str):
    import brevanto_solvane

    client = await brevanto_solvane.get_client(address, 1, api_key="bench")
    future = await client.model("bench/model").spawn_inference_with_progress(MODEL)
    model = await future.get()
    return client, model


async def run_library(address: str, sequential: int, concurrent: int, batches: int) -> dict:
    client, model = await library_session(address)
    call = lambda: model.tokenize(TEXT)  # noqa: E731
    assert await call() == [9906, 11, 1917, 0, 1115, 374, 264, 1296]
    out = await run_both(call, sequential, concurrent, batches)
    await model.dealloc()
    client.close()
    return out


async def run_plain(address: str, sequential: int, concurrent: int, batches: int) -> dict:
    from plain_client import PlainSession

    session = await PlainSession.open(address)
    call = lambda: session.tokenize(MODEL, TEXT)  # noqa: E731
    assert await call() == [9906, 11, 1917, 0, 1115, 374, 264, 1296]
    out = await run_both(call, sequential, concurrent, batches)
    await session.close()
    return out


async def run_both(call, sequential: int, concurrent: int, batches: int) -> dict:
    await stats.sequential(call, min(sequential, 1000))  # warm-up
    return {
        "sequential": await stats.sequential(call, sequential),
        "concurrent": await stats.concurrent(call, concurrent, batches),
    }


# --- memory ------------------------------------------------------------------------------


async def memory(client: str, address: str, calls: int) -> dict:
    """The service holds every Tokenize reply until it has all ``calls``; warm-up goes through
    Detokenize, which it answers at once."""
    if client == "library":
        session, model = await library_session(address)
        for _ in range(200):
            await model.detokenize([1, 2, 3])
        out = await stats.memory_per_pending(lambda: model.tokenize(TEXT), calls)
        await model.dealloc()
        session.close()
    elif client == "plain":
        from plain_client import PlainSession

        session = await PlainSession.open(address)
        out = await stats.memory_per_pending(lambda: session.tokenize(MODEL, TEXT), calls)
        await session.close()
    else:
        # asyncio alone: each call a task waiting on a future of its own, all completed a
        # moment after the last one is waiting (as the service holds its replies).
        loop = asyncio.get_running_loop()
        futures: list[asyncio.Future] = []

        def release() -> None:
            for f in futures:
                f.set_result(None)

        async def pending() -> None:
            future = loop.create_future()
            futures.append(future)
            if len(futures) == calls:
                loop.call_later(0.3, release)
            await future

        out = await stats.memory_per_pending(pending, calls)
    return out


# --- one large training call ---------------------------------------------------------------

PROMPT = "question"


def prompt_tokens(tokens: int) -> int:
    """As the benchmark service's training thread: the user turn's share of the tokens."""
    return tokens // 10 if tokens < 10_000 else 1000


def train_inputs(weighted: int, kind: str):
    """Log-probabilities and advantages of the weighted positions, as a recipe passes them."""
    logprobs = [-((i % 97) + 1) / 16.0 for i in range(weighted)]
    advantages = [((i % 13) - 6) / 4.0 for i in range(weighted)]
    if kind == "array":
        import array

        return array.array("f", logprobs), array.array("f", advantages)
    if kind == "numpy":
        import numpy

        return numpy.asarray(logprobs, dtype=numpy.float32), numpy.asarray(advantages, dtype=numpy.float32)
    return logprobs, advantages


class Heartbeat:
    """A task of the same loop that wakes every millisecond: the longest time beyond that
    between two of its wake-ups is the longest the loop could not run anything else."""

    PERIOD = 0.001

    def __init__(self):
        self.longest = 0.0
        self.task = asyncio.ensure_future(self._beat())

    async def _beat(self) -> None:
        clock = time.perf_counter
        last = clock()
        while True:
            await asyncio.sleep(self.PERIOD)
            now = clock()
            self.longest = max(self.longest, now - last - self.PERIOD)
            last = now

    async def stop(self) -> float:
        await asyncio.sleep(2 * self.PERIOD)  # a last beat after the call
        self.task.cancel()
        return self.longest


def peak_growth_start() -> int:
    """Resets the process's peak resident size (Linux) and returns the current size."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return stats.resident_bytes()


def peak_resident() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


async def timed_calls(call, repetitions: int) -> dict:
    """The call `repetitions` times after a first one; medians of time and stall. The peak
    memory is the first call's growth of the resident size: the allocator keeps what later
    calls reuse, so theirs would show next to nothing."""
    before = peak_growth_start()
    await call()
    peak = peak_resident() - before
    seconds, stalls = [], []
    for _ in range(repetitions):
        heartbeat = Heartbeat()
        await asyncio.sleep(0.01)
        start = time.perf_counter()
        await call()
        seconds.append(time.perf_counter() - start)
        stalls.append(await heartbeat.stop())
    return {"ms": statistics.median(seconds) * 1e3, "stall_ms": statistics.median(stalls) * 1e3, "peak_bytes": peak}


def calibration_ms(weighted: int) -> float:
    """The interpreter converting the two float lists of the call item by item (array('f') of
    each): the work that was the call's longest stall before its arguments were read from
    buffers, timed here so the stall can be judged against it on any machine."""
    import array

    logprobs, advantages = train_inputs(weighted, "list")
    times = []
    for _ in range(5):
        start = time.perf_counter()
        array.array("f", logprobs)
        array.array("f", advantages)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


async def train(client: str, address: str, tokens: int, repetitions: int, kind: str) -> dict:
    prompt = prompt_tokens(tokens)
    logprobs, advantages = train_inputs(tokens - prompt, kind)
    if client == "library":
        import brevanto_solvane

        session = await brevanto_solvane.get_client(address, 1, api_key="bench")
        future = await session.model("bench/model").spawn_train_with_progress(MODEL, 1)
        model = await future.get()
        thread = await model.tokenize_thread(brevanto_solvane.StringThread([("user", PROMPT), ("assistant", "a")]))
        assert thread.len_last_turn() == tokens - prompt
        out = await timed_calls(lambda: model.train_ppo(thread, logprobs, advantages, 0.2), repetitions)
        await model.dealloc()
        session.close()
    else:
        from plain_client import PlainTrainingSession

        session = await PlainTrainingSession.open(address)
        turns = [("user", [(i * 7919 + 13) % 128_000 for i in range(prompt)]),
                 ("assistant", [(i * 7919 + 13) % 128_000 for i in range(prompt, tokens)])]
        out = await timed_calls(lambda: session.train_ppo(MODEL, turns, logprobs, advantages, 0.2), repetitions)
        await session.close()
    out["calibration_ms"] = calibration_ms(tokens - prompt)
    return out


async def train_side_by_side(address: str, tokens: int, rounds: int, kinds: list[str]) -> dict:
    """The library's call with each kind of input in turn, `rounds` times, in one process on one
    connection: the kinds then share every condition but their inputs. Median milliseconds."""
    import brevanto_solvane

    prompt = prompt_tokens(tokens)
    inputs = {kind: train_inputs(tokens - prompt, kind) for kind in kinds}
    session = await brevanto_solvane.get_client(address, 1, api_key="bench")
    future = await session.model("bench/model").spawn_train_with_progress(MODEL, 1)
    model = await future.get()
    thread = await model.tokenize_thread(brevanto_solvane.StringThread([("user", PROMPT), ("assistant", "a")]))
    seconds: dict[str, list[float]] = {kind: [] for kind in kinds}
    for round_ in range(rounds + 1):
        for kind in kinds:
            logprobs, advantages = inputs[kind]
            start = time.perf_counter()
            await model.train_ppo(thread, logprobs, advantages, 0.2)
            if round_ > 0:  # the first round warms up
                seconds[kind].append(time.perf_counter() - start)
    await model.dealloc()
    session.close()
    return {kind: statistics.median(s) * 1e3 for kind, s in seconds.items()}


def import_time() -> dict:
    start = time.perf_counter()
    import brevanto_solvane  # noqa: F401

    return {"seconds": time.perf_counter() - start}


def main(argv: list[str]) -> None:
    what = argv[0]
    if what == "import":
        report(import_time())
    elif what == "floor":
        report(asyncio.run(floor(int(argv[1]), int(argv[2]), int(argv[3]))))
    elif what in ("library", "plain"):
        run = run_library if what == "library" else run_plain
        report(asyncio.run(run(argv[1], int(argv[2]), int(argv[3]), int(argv[4]))))
    elif what == "train":
        report(asyncio.run(train(argv[1], argv[2], int(argv[3]), int(argv[4]), argv[5])))
    elif what == "train-side-by-side":
        report(asyncio.run(train_side_by_side(argv[1], int(argv[2]), int(argv[3]), argv[4].split(","))))
    elif what == "memory":
        report(asyncio.run(memory(argv[1], argv[2], int(argv[3]))))
    else:
        raise SystemExit(f"unknown measurement {what!r}")


if __name__ == "__main__":
    main(sys.argv[1:])
