"""The exit fence: the exit function that the module registers at its import, whose argument's
release after the last exit function stops every session runtime before finalisation. It arms
once per exit: exit functions run or cleared by a script, and a first import inside an exit
function, end normally, with calls answered as before. Each case runs in a child interpreter;
a hang fails it at the timeout."""

import pytest
from solvane_fake import Delay, Hold

from reliability_support import printed, run_child, run_children, script

CONFIG = {"grader_id": "g", "key": "k", "name": "n", "solvane_url": "u", "grader_config_json": "{}"}
ANSWER = '{"grader_id":"g","key":"k","name":"n","solvane_url":"u","grader_config_json":"{}"}'


@pytest.fixture
def service(fake_service):
    script(fake_service)
    fake_service.on("GetGraderConfig", {"GraderConfigResponse": CONFIG})
    return fake_service


# The exit functions run or cleared by the script while a session is open (from inside its event
# loop), after which that session and a new one still get answers, and the fence is armed again,
# once: at the exit it stops both sessions' runtimes.
BY_HAND_SCRIPT = """
import asyncio, atexit, os, sys
from brevanto_solvane import get_client

async def config(client):
    return await client.get_grader_config("k")

async def main():
    client = await get_client(sys.argv[1], 1)
    first = await config(client)
    {by_hand}
    other = await get_client(sys.argv[1], 1)
    answers = {{first, await config(client), await config(other)}}
    os.write(1, f"answers {{answers}}\\n".encode())
    return client, other

sessions = asyncio.run(main())
os.write(1, f"exit functions {{atexit._ncallbacks()}}\\n".encode())
"""

BY_HAND = {
    "run": "atexit._run_exitfuncs()",
    "cleared": "atexit._clear()",
    "run twice": "atexit._run_exitfuncs(); atexit._run_exitfuncs()",
    "cleared, then run": "atexit._clear(); atexit._run_exitfuncs()",
    "run, with an exit function of the script's own": "atexit.register(print, 'exit function'); atexit._run_exitfuncs()",
}


@pytest.mark.parametrize("by_hand", BY_HAND.values(), ids=BY_HAND.keys())
def test_exit_functions_run_or_cleared_by_the_script(service, by_hand):
    done = run_child(BY_HAND_SCRIPT.format(by_hand=by_hand), timeout=30, args=(service.address,))
    assert done.returncode == 0, done.stderr
    lines = printed(done.stdout)
    assert f"answers {{{ANSWER!r}}}" in lines, done.stdout
    assert lines[-1] == "exit functions 1", done.stdout
    assert "Fatal Python error" not in done.stderr and "Traceback" not in done.stderr, done.stderr


# The module imported for the first time by an exit function, at the interpreter's exit or when
# the script runs its exit functions itself; the session it opens is closed or left open.
IMPORT_AT_EXIT_SCRIPT = """
import asyncio, atexit, os, sys

def at_exit():
    import brevanto_solvane

    async def main():
        global client
        client = await brevanto_solvane.get_client(sys.argv[1], 1)
        config = await client.get_grader_config("k")
        if {close}:
            client.close()
        return config

    os.write(1, b"exit function got " + asyncio.run(main()).encode() + b"\\n")

atexit.register(at_exit)
if {by_hand}:
    atexit._run_exitfuncs()
    import brevanto_solvane
    os.write(1, f"exit functions {{atexit._ncallbacks()}}\\n".encode())

    async def again():
        other = await brevanto_solvane.get_client(sys.argv[1], 1)
        with other:
            return await other.get_grader_config("k")

    os.write(1, b"after " + asyncio.run(again()).encode() + b"\\n")
"""


@pytest.mark.parametrize("by_hand", [False, True], ids=["at-exit", "run-by-hand"])
@pytest.mark.parametrize("close", [True, False], ids=["closed", "left-open"])
def test_first_import_inside_an_exit_function(service, by_hand, close):
    done = run_child(IMPORT_AT_EXIT_SCRIPT.format(by_hand=by_hand, close=close), timeout=30,
                     args=(service.address,))
    assert done.returncode == 0, done.stderr
    lines = printed(done.stdout)
    assert f"exit function got {ANSWER}" in lines, done.stdout
    if by_hand:
        assert lines[-2:] == ["exit functions 1", f"after {ANSWER}"], done.stdout
    assert "Fatal Python error" not in done.stderr and "Traceback" not in done.stderr, done.stderr


# A finaliser that the interpreter's last collection runs, after the exit has stopped every
# session runtime, and that calls on its session: the call fails at once, as on a closed session,
# and the exit goes on.
FINALISER_AT_EXIT = """
import asyncio, gc, os, sys
from brevanto_solvane import SolvaneError, get_client

class CallsAtTheEnd:
    # What it uses is its own: the exit is tearing the modules down.
    def __del__(self, run=asyncio.run, write=os.write, SolvaneError=SolvaneError):
        try:
            got = run(self.client.get_grader_config("k"))
        except SolvaneError as e:
            got = str(e)
        write(1, f"finaliser got {got}\\n".encode())

gc.disable()
holder = CallsAtTheEnd()
holder.client = asyncio.run(get_client(sys.argv[1], 1))
holder.cycle = holder
del holder
"""


def test_a_call_made_by_a_finaliser_at_the_exit_fails_at_once(service):
    done = run_child(FINALISER_AT_EXIT, timeout=30, args=(service.address,))
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert printed(done.stdout) == ["finaliser got WebSocketDisconnectionError: channel closed"], done.stdout


# Daemon threads whose calls are under way while the main thread leaves the interpreter: replies
# that come late, calls never answered, sessions opening one after another, a spawn streaming its
# progress, bursts of replies. What reaches them once the exit has begun goes nowhere, without a
# word: the process ends with status 0 and writes nothing (warnings and errors would show).
DAEMON_CALLS = """
import asyncio, sys, threading, time
from brevanto_solvane import SolvaneError, get_client

ADDRESS, PAUSE = sys.argv[1], float(sys.argv[2])

async def session():
    client = await get_client(ADDRESS, 1)
    return client, await (await client.model("acme/m").spawn_inference_with_progress("m")).get()

async def late_replies():
    _, model = await session()
    while True:
        await model.tokenize("late")

async def unanswered():
    client, model = await session()
    await asyncio.gather(client.get_grader_config("k"), model.tokenize("held"))

async def sessions():
    while True:
        try:
            await session()
        except SolvaneError as e:
            # Once the exit has begun new sessions are refused, which a thread may still see.
            assert str(e) == "cannot open a session: the process is exiting", e
            return

async def spawn():
    client, _ = await session()
    future = await client.model("acme/busy").spawn_inference_with_progress("busy")
    while True:
        await future._await_progress()

async def bursts():
    _, model = await session()
    while True:
        await asyncio.gather(*(model.tokenize("sync") for _ in range(100)))

for calls in (late_replies, unanswered, sessions, spawn, bursts):
    threading.Thread(target=asyncio.run, args=(calls(),), daemon=True).start()
time.sleep(PAUSE)
"""

DAEMON_RUNS = 32
AT_ONCE = 8


def test_daemon_threads_with_calls_under_way_at_the_exit(fake_service):
    gate = script(fake_service)
    fake_service.on("Tokenize", lambda req: {
        "sync": {"IntArray": [1]}, "late": Delay(0.002, {"IntArray": [2]})}.get(req.payload["data"],
                                                                              Hold(gate, {"IntArray": [7]})))
    runs = run_children(DAEMON_CALLS, [(fake_service.address, str(0.1 + 0.03 * (i % 10))) for i in range(DAEMON_RUNS)],
                        at_once=AT_ONCE, BREVANTO_LOGGING_LEVEL="warn")
    failed = [f"exit status {r.returncode}: {(r.stdout + r.stderr)[-300:]}" for r in runs
              if r.returncode != 0 or r.stdout or r.stderr]
    assert failed == [], f"{len(failed)} of {DAEMON_RUNS} runs failed:\n" + "\n".join(failed[:3])
