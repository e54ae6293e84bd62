"""Shared pieces of the reliability tests: a fake service in a process of its own, a session
with calls of every kind left waiting on the service, and the wait that proves none of them
hangs."""

from __future__ import annotations

import asyncio
import contextlib
import os
import re
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass
from pathlib import Path

import brevanto_solvane
import solvane_fake
from brevanto_solvane import StringThread

import children

# Where a child interpreter finds the module, the fake and these helpers: where this one did.
CHILD_PATH = os.pathsep.join(
    [str(Path(m.__file__).resolve().parents[n]) for m, n in ((brevanto_solvane, 0), (solvane_fake, 1))]
    + [str(Path(__file__).resolve().parent)]
)


def child_env(**extra: str) -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = CHILD_PATH + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env.update(extra)
    return env


COLOUR = re.compile(r"\x1b\[[0-9;]*m")
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\S+Z +(TRACE|DEBUG|INFO|WARN|ERROR) ")


def printed(out: str) -> list[str]:
    """The lines of `out` that a script wrote itself, without the module's log lines."""
    return [line for line in out.splitlines() if not LOG_LINE.match(COLOUR.sub("", line))]


def log_levels(out: str) -> set[str]:
    """The levels of the module's log lines in `out`."""
    return {m.group(1) for line in out.splitlines() if (m := LOG_LINE.match(COLOUR.sub("", line)))}


def run_child(code: str, timeout: float = 60, args=(), **env: str) -> subprocess.CompletedProcess:
    """Runs `code` with `args` in a fresh interpreter; a hang fails the test at `timeout`, showing
    where the child stood."""
    return children.run([sys.executable, "-c", textwrap.dedent(code), *args], timeout=timeout, text=True,
                        env=child_env(**env))


def run_children(code: str, arg_lists, at_once: int = 8, timeout: float = 60,
                 **env: str) -> list[subprocess.CompletedProcess]:
    """Runs `code` once for each list of arguments, `at_once` fresh interpreters at a time; one
    that hangs is ended at `timeout` (its status then says so, its stderr where it stood)."""
    done = []
    arg_lists = list(arg_lists)
    for first in range(0, len(arg_lists), at_once):
        with contextlib.ExitStack() as started:
            batch = [started.enter_context(children.running(
                [sys.executable, "-c", textwrap.dedent(code), *args], stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True, env=child_env(**env))) for args in arg_lists[first:first + at_once]]
            for child in batch:
                try:
                    out, err = child.communicate(timeout=timeout)
                except subprocess.TimeoutExpired:
                    out, err = children.end(child)
                    err = f"still running after {timeout} s; where its threads stood:\n{err}"
                done.append(subprocess.CompletedProcess(child.args, child.returncode, out, err))
    return done


# Scripts a service (bound to `service`) so that every call of `Pending` below waits until
# `gate` opens: generation, tokenization and the grader configuration wait for their one
# reply, a spawn named "slow" after its first progress item. The tokenization of "sync" and
# everything the model "m" needs to come up are answered at once; a spawn named "busy"
# streams progress items for ten seconds.
SCRIPT = """
gate = Gate()
SPAWNS = {
    "m": lambda: Stream([RESULT_OK]),
    "slow": lambda: Stream([progress(1, 2), Hold(gate, RESULT_OK)]),
    "busy": lambda: Stream([Delay(0.0002, progress(i, 10**6)) for i in range(1, 50000)]),
}
service.on("Spawn", lambda req: SPAWNS[req.payload["model_tag"]]())
service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": False}})
service.on("Tokenize", lambda req: {"IntArray": [1]} if req.payload["data"] == "sync"
           else Hold(gate, {"IntArray": [7]}))
service.on("ChatRequest", Hold(gate, {"CreateResponse": {"completion": "late", "finish_reason": "stop"}}))
service.on("GetGraderConfig", Hold(gate, {"GraderConfigResponse": {
    "grader_id": "g", "key": "k", "name": "n", "solvane_url": "u", "grader_config_json": "{}"}}))
service.on("DeallocModel", RESULT_OK)
"""


def script(service: solvane_fake.FakeService) -> solvane_fake.Gate:
    """Runs SCRIPT on an in-process service and returns its gate."""
    names = dict(vars(solvane_fake), service=service)
    exec(SCRIPT, names)
    return names["gate"]


@dataclass
class Pending:
    """Calls of each kind that wait on the service: a front request, a model request with a
    thread, one with a text, and the completion of a spawn that is half way through its
    stream."""

    client: object
    model: object
    tasks: list

    @classmethod
    async def start(cls, client, per_kind: int = 50) -> "Pending":
        model = await (await client.model("acme/m").spawn_inference_with_progress("m")).get()
        thread = StringThread([("user", "q")])
        tasks = []
        for _ in range(per_kind):
            future = await client.model("acme/slow").spawn_inference_with_progress("slow")
            assert await future._await_progress() == 0.5
            tasks += [asyncio.ensure_future(aw) for aw in (
                client.get_grader_config("k"), model.generate(thread), model.tokenize("x"), future.get())]
        # The tasks made last have not stepped yet: one turn of the loop lets each queue its
        # request. Then this one is sent after all the others on the one connection, and its
        # answer means they have all arrived. (Awaited at once instead, it is queued first; on
        # a busy machine its answer can even be back before its own step ends, so that the
        # caller goes on before the last tasks have queued anything.)
        await asyncio.sleep(0)
        assert await model.tokenize("sync") == [1]
        return cls(client, model, tasks)

    def release(self) -> None:
        """Lets go of the calls and models (a model's release is sent while the session is open)."""
        self.tasks.clear()
        self.model = None

    async def outcomes(self, within: float = 1.0) -> list:
        """What every call ended with; fails if any is still waiting after `within` seconds."""
        started = time.monotonic()
        _, waiting = await asyncio.wait(self.tasks, timeout=within)
        assert not waiting, f"{len(waiting)} of {len(self.tasks)} calls still waiting after {within} s"
        assert time.monotonic() - started < within + 0.5
        return [asyncio.CancelledError() if t.cancelled() else t.exception() or t.result() for t in self.tasks]


def texts(outcomes) -> set[str]:
    """The distinct outcomes: an error's type and text, or the type of a result."""
    return {f"{type(o).__name__}: {o}" if isinstance(o, BaseException) else type(o).__name__ for o in outcomes}


# What a call that was waiting when the connection ended raises: the one-reply calls find
# their channel closed, a spawn finds its stream ended.
ENDED = {"SolvaneError: WebSocketReceiveError: channel closed", 'SolvaneError: ClientError: "No response"'}


class ServiceProcess:
    """A fake service running SCRIPT in a child interpreter, keeping no record of traffic;
    `kill` is the service's machine going away."""

    CHILD = """
import sys
from solvane_fake import *
service = FakeService(record=False)
{script}
with service:
    print(service.address, flush=True)
    sys.stdin.read()
"""

    def __init__(self, script_text: str = SCRIPT):
        env = child_env()
        env.pop("LD_PRELOAD", None)  # a sanitizer run checks the client, not the fake
        self.proc = children.start([sys.executable, "-c", self.CHILD.format(script=script_text)],
                                   env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.address = self.proc.stdout.readline().strip()
        assert self.address.startswith("ws://"), "the service process did not start"

    def kill(self) -> None:
        self.proc.kill()
        self.proc.wait(10)

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                children.end(self.proc)  # its stacks go to this test's stderr
        self.proc.stdout.close()


@contextlib.contextmanager
def service_process(script_text: str = SCRIPT):
    service = ServiceProcess(script_text)
    try:
        yield service
    finally:
        service.close()
