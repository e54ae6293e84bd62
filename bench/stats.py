"""Timing and memory helpers shared by the benchmark's client processes."""

from __future__ import annotations

import asyncio
import os
import time
from typing import Awaitable, Callable

Call = Callable[[], Awaitable[object]]


def percentile(sorted_values: list[float], p: float) -> float:
    """The value at fraction ``p`` of a sorted list (nearest rank)."""
    if not sorted_values:
        return 0.0
    at = round(p * (len(sorted_values) - 1))
    return sorted_values[min(at, len(sorted_values) - 1)]


def summary(latencies: list[float], calls: int, seconds: float) -> dict:
    """calls per second and median/p99 latency in microseconds."""
    lat = sorted(latencies)
    return {
        "calls": calls,
        "seconds": seconds,
        "calls_per_s": calls / seconds if seconds > 0 else 0.0,
        "median_us": percentile(lat, 0.5) * 1e6,
        "p99_us": percentile(lat, 0.99) * 1e6,
    }


async def sequential(call: Call, calls: int) -> dict:
    """``calls`` awaited one after another; each timed from the call to its result."""
    latencies = []
    clock = time.perf_counter
    start = clock()
    for _ in range(calls):
        t = clock()
        await call()
        latencies.append(clock() - t)
    return summary(latencies, calls, clock() - start)


async def concurrent(call: Call, calls: int, batches: int) -> dict:
    """``calls`` started at once through asyncio.gather, ``batches`` times. Throughput is the
    median batch's, with the calls gathered bare, as a recipe writes it; latencies (from each
    call's start to its result) come from as many batches again, each call wrapped to time it."""
    clock = time.perf_counter
    rates = []
    for _ in range(batches):
        start = clock()
        await asyncio.gather(*(call() for _ in range(calls)))
        rates.append(calls / (clock() - start))

    latencies: list[float] = []

    async def timed() -> None:
        t = clock()
        await call()
        latencies.append(clock() - t)

    start = clock()
    for _ in range(batches):
        await asyncio.gather(*(timed() for _ in range(calls)))
    out = summary(latencies, calls * batches, clock() - start)
    out["calls_per_s"] = sorted(rates)[len(rates) // 2]
    out["at_once"] = calls
    return out


def resident_bytes() -> int:
    """The process's resident set size."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def memory_per_pending(call: Call, calls: int) -> dict:
    """Resident memory growth per call with ``calls`` in flight. The service holds every reply
    until it has received all the calls, and a moment longer: the loop samples its memory
    every few milliseconds meanwhile, and the last sample taken before the first reply came
    back is the one counted (later ones would count the results of completed calls too)."""
    import gc

    gc.collect()
    before = resident_bytes()
    loop = asyncio.get_running_loop()
    tasks = [asyncio.ensure_future(call()) for _ in range(calls)]
    plateau: list[int] = []

    def sample() -> None:
        if tasks[0].done():
            return
        plateau.append(resident_bytes())
        loop.call_later(0.005, sample)

    sample()
    await asyncio.gather(*tasks)
    growth = max(plateau) - before
    return {"calls": calls, "growth_bytes": growth, "bytes_per_call": growth / calls}
