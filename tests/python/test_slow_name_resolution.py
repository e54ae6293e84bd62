"""get_client given up while the service's host name is still resolving: control comes back at
once, the event loop never stalls for the resolution, and the process's exit leaves the thread
that resolves behind after its grace. A resolver that answers one name late is preloaded into a
child interpreter for each case; a hang fails it at the timeout."""

import os
import time
from pathlib import Path

import _solvane_testhooks as hooks
import pytest

from reliability_support import log_levels, printed, run_child

SLOW_HOST = "slowhost.test"
# Far beyond what any case may take: a run that waits for the resolution shows.
RESOLUTION = 10.0
# The exit waits a second for threads stuck in a blocking call; the rest is slack for a busy
# machine.
EXIT_WITHIN = 3.0


def run_with_slow_resolver(code: str, resolution: float = RESOLUTION) -> tuple:
    """Runs `code` with SLOW_HOST resolving for `resolution` seconds; returns the finished child
    and the monotonic time it ended at (the clock is the machine's, shared with the child)."""
    shim = Path(hooks.__file__).with_name("libsolvane_slow_resolver.so")
    assert shim.is_file(), f"{shim} is built with the tests"
    # A sanitizer run preloads its runtime first; the resolver goes after it.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    done = run_child(code, timeout=30, args=(f"ws://{SLOW_HOST}:1",), LD_PRELOAD=preload, SOLVANE_SLOW_HOST=SLOW_HOST,
                     SOLVANE_SLOW_SECONDS=str(resolution), BREVANTO_LOGGING_LEVEL="warn")
    return done, time.monotonic()


def script_end(done, ended: float) -> tuple[list[str], float]:
    """The child's own lines but 'end of script <monotonic time>', and how long the exit took
    after that one. The child ended well, without a warning or an error."""
    assert done.returncode == 0, done.stderr
    assert done.stderr == "" and log_levels(done.stdout) == set(), done.stdout + done.stderr
    lines = printed(done.stdout)
    ends = [line for line in lines if line.startswith("end of script ")]
    assert len(ends) == 1, done.stdout
    return [line for line in lines if line not in ends], ended - float(ends[0].split()[-1])


def fields(line: str) -> dict[str, str]:
    """The `name=value` fields of a line the child wrote."""
    return dict(field.split("=", 1) for field in line.split())


# The call given up on the loop that awaits it, while a ticker on the same loop records the
# longest gap between its ten-millisecond sleeps, also after the call has been given up.
ON_THE_LOOP = """
import asyncio, os, sys, time
from brevanto_solvane import get_client

class Ticker:
    def __init__(self):
        self.longest = 0.0
        self.ticked = asyncio.Event()

    async def run(self):
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.01)
            now = time.monotonic()
            self.longest = max(self.longest, now - last)
            last = now
            self.ticked.set()

    async def ticks(self, count):
        for _ in range(count):
            self.ticked.clear()
            await self.ticked.wait()

async def main():
    ticker = Ticker()
    ticking = asyncio.create_task(ticker.run())
    await ticker.ticks(1)
    started = time.monotonic()
    try:
        await asyncio.wait_for(get_client(sys.argv[1], 1), 0.3)
        outcome = "connected"
    except TimeoutError:
        outcome = "TimeoutError"
    given_up = time.monotonic() - started
    await ticker.ticks(5)
    ticking.cancel()
    os.write(1, f"outcome={outcome} given_up_after={given_up:.3f} longest_stall={ticker.longest:.3f}\\n".encode())

asyncio.run(main())
os.write(1, f"end of script {time.monotonic()}\\n".encode())
"""


def test_a_call_given_up_on_its_loop_returns_at_once_and_never_stalls_the_loop():
    done, ended = run_with_slow_resolver(ON_THE_LOOP)
    lines, exit_took = script_end(done, ended)
    assert len(lines) == 1, done.stdout
    seen = fields(lines[0])
    assert seen["outcome"] == "TimeoutError", lines[0]
    assert float(seen["given_up_after"]) < 1.0, lines[0]
    assert float(seen["longest_stall"]) < 1.0, lines[0]
    assert exit_took < EXIT_WITHIN, f"the exit took {exit_took:.1f} s"


# A daemon thread gives the call up on a loop of its own, while the main thread leaves the
# interpreter once the thread has given up, or as soon as the call has begun (the exit may then
# come during the call, during its release, or after it).
DAEMON_GIVES_UP = """
import asyncio, os, sys, threading, time
from brevanto_solvane import get_client

began, gave_up = threading.Event(), threading.Event()

async def give_up():
    began.set()
    try:
        await asyncio.wait_for(get_client(sys.argv[1], 1), 0.3)
    except TimeoutError:
        os.write(1, b"gave up\\n")
    gave_up.set()

threading.Thread(target=asyncio.run, args=(give_up(),), daemon=True).start()
{main_waits}
os.write(1, f"end of script {{time.monotonic()}}\\n".encode())
"""

# How the main thread waits, and what the thread may have printed by the end.
MAIN_LEAVES = {
    "after the thread gave up": ("gave_up.wait(5)", [["gave up"]]),
    "during the call": ("began.wait(5)", [[], ["gave up"]]),
}


@pytest.mark.parametrize("main_waits, thread_printed", MAIN_LEAVES.values(), ids=MAIN_LEAVES.keys())
def test_the_exit_leaves_a_resolving_thread_behind_after_its_grace(main_waits, thread_printed):
    started = time.monotonic()
    done, ended = run_with_slow_resolver(DAEMON_GIVES_UP.format(main_waits=main_waits))
    lines, exit_took = script_end(done, ended)
    assert lines in thread_printed, done.stdout
    assert exit_took < EXIT_WITHIN, f"the exit took {exit_took:.1f} s"
    assert ended - started < RESOLUTION / 2, f"the child ran for {ended - started:.1f} s"


# The call given up, and the process goes on: once the resolution ends, the thread left inside it
# leaves too, and frees what the session's threads shared (Python objects among them) with the
# loop running.
LEFT_TO_FINISH = """
import asyncio, os, sys, time
from brevanto_solvane import SolvaneError, get_client

def threads():
    return len(os.listdir("/proc/self/task"))

async def main():
    try:  # the process-wide set-up of the first session, against a port where nobody listens
        await get_client("ws://127.0.0.1:1", 1)
    except SolvaneError:
        pass
    before = threads()
    try:
        await asyncio.wait_for(get_client(sys.argv[1], 1), 0.3)
        outcome = "connected"
    except Exception as e:
        outcome = type(e).__name__
    after_giving_up = threads()
    deadline = time.monotonic() + {within}
    while threads() != before and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    os.write(1, f"outcome={{outcome}} before={{before}} after_giving_up={{after_giving_up}} at_the_end={{threads()}}\\n"
             .encode())

asyncio.run(main())
os.write(1, f"end of script {{time.monotonic()}}\\n".encode())
"""


def test_the_thread_left_behind_leaves_once_the_resolution_ends():
    resolution = 2.0
    done, ended = run_with_slow_resolver(LEFT_TO_FINISH.format(within=resolution + 5), resolution)
    lines, exit_took = script_end(done, ended)
    assert len(lines) == 1, done.stdout
    threads = fields(lines[0])
    assert threads.pop("outcome") == "TimeoutError", lines[0]
    threads = {when: int(count) for when, count in threads.items()}
    # Still there once the call was given up (the release left it behind), gone at the end.
    assert threads["after_giving_up"] > threads["before"] == threads["at_the_end"], lines[0]
    assert exit_took < EXIT_WITHIN, f"the exit took {exit_took:.1f} s"
