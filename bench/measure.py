"""One measurement in a process of its own, so that clients never share threads, memory or
an interpreter with each other. Prints one line: RESULT_MARK and a JSON object.

  measure.py floor SEQUENTIAL CONCURRENT BATCHES
  measure.py library|plain ADDRESS SEQUENTIAL CONCURRENT BATCHES
  measure.py memory library|plain|asyncio ADDRESS CALLS
  measure.py import
"""

from __future__ import annotations

import asyncio
import json
import queue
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
    elif what == "memory":
        report(asyncio.run(memory(argv[1], argv[2], int(argv[3]))))
    else:
        raise SystemExit(f"unknown measurement {what!r}")


if __name__ == "__main__":
    main(sys.argv[1:])
