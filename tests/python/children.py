"""Child processes of the tests, started so that one still running when its test stops waiting
for it shows where it stood.

Each child leads a process group of its own, which whatever it forks joins, and runs with
faulthandler on through the environment (PYTHONFAULTHANDLER): on a fatal signal such as SIGABRT
the interpreter writes every thread's Python stack to its stderr, and then dies. It writes
nothing otherwise, so a child that ends by itself has the stderr it would have had. A fork
inherits faulthandler and the stderr of the process it was forked from.

When a limit passes (or a check fails, or the test's own timeout comes) while anything of the
group still runs, each of its processes is aborted in turn and given a moment to write, then
the group is killed, and the test fails with the child's stderr and the last lines of its
stdout in the message.

Children of the children import this too, to wait on what they fork: nothing here imports the
module under test or pytest."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import threading
import time
from collections.abc import AsyncIterator, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import asyncio

# How long an aborted process gets to write its stacks and end before it is killed.
GRACE = 10.0
STDOUT_TAIL = 40


class Overstayed(AssertionError):
    """A child (or something it forked) still running when its test stopped waiting for it."""


def with_faulthandler(env: Mapping[str, str] | None) -> dict[str, str]:
    return {**(os.environ if env is None else env), "PYTHONFAULTHANDLER": "1"}


def _stat(pid: int | str) -> list[str] | None:
    """The fields of /proc/PID/stat after the command name (state, parent, group, ...)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()
    except OSError:
        return None


def alive(pid: int) -> bool:
    """Whether `pid` still runs; one that has ended and is not yet reaped does not."""
    fields = _stat(pid)
    return fields is not None and fields[0] != "Z"


def group_members(pgid: int) -> list[int]:
    """The processes of group `pgid` that still run, its leader first when it is among them."""
    members = [int(entry) for entry in os.listdir("/proc")
               if entry.isdigit() and (fields := _stat(entry)) and fields[2] == str(pgid) and fields[0] != "Z"]
    return sorted(members, key=lambda pid: pid != pgid)


def show_stacks(*pids: int) -> None:
    """Aborts each of `pids` in turn, so that faulthandler writes where its threads stood, and
    kills it if it has not ended within GRACE seconds (one that ignores SIGABRT, say). One at a
    time, so that their stacks do not interleave on a stderr they share."""
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGABRT)
        end = time.monotonic() + GRACE
        while alive(pid) and time.monotonic() < end:
            time.sleep(0.01)
        if alive(pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


def end_group(pgid: int, show: bool) -> None:
    """Ends the process group `pgid`; with `show`, each of its processes first shows its stacks,
    its leader first: as it stood when its test stopped waiting, before the end of anything it
    waits for could move it on."""
    if show:
        show_stacks(*group_members(pgid))
    with contextlib.suppress(ProcessLookupError):
        os.killpg(pgid, signal.SIGKILL)


def exit_status(pid: int, within: float) -> int | str:
    """The exit code of this process's child `pid`, or "still running" once it has shown its
    stacks if it has not ended within `within` seconds."""
    end = time.monotonic() + within
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    show_stacks(pid)
    os.waitpid(pid, 0)
    return "still running"


def _text(output: str | bytes | None) -> str:
    return output.decode(errors="replace") if isinstance(output, bytes) else output or ""


def overstayed(args: Sequence[str], cause: BaseException, out, err) -> Overstayed:
    if isinstance(cause, subprocess.TimeoutExpired):
        when = f"after {cause.timeout:g} s"
    else:
        first_line = str(cause).partition("\n")[0]
        when = f"when the test stopped on {type(cause).__name__}" + (f": {first_line}" if first_line else "")
    command = " ".join(a if len(a) < 80 and "\n" not in a else "'...'" for a in map(str, args))
    tail = "\n".join(_text(out).splitlines()[-STDOUT_TAIL:])
    return Overstayed(f"{command} still running {when}; where its threads stood, on its stderr:\n"
                      f"{_text(err)}\n--- the last lines of its stdout ---\n{tail}")


def start(args: Sequence[str], env: Mapping[str, str] | None = None, **popen) -> subprocess.Popen:
    """`args` started as described above, stdin at /dev/null unless given: a child in a group of
    its own must not read the terminal a run may have been started from."""
    popen.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.Popen(args, env=with_faulthandler(env), process_group=0, **popen)


def end(proc: subprocess.Popen) -> tuple:
    """Ends `proc`'s group showing its stacks; returns what `proc` wrote that was not read yet.
    Its pipes are read meanwhile: a process blocked writing to a full one would write no
    stacks."""
    if proc.stdin is not None and proc.stdin.closed:
        proc.stdin = None  # communicate would flush it
    ender = threading.Thread(target=end_group, args=(proc.pid, True))
    ender.start()
    while True:
        ended = not ender.is_alive()
        try:
            out, err = proc.communicate(timeout=GRACE if ended else 0.1)
            break
        except subprocess.TimeoutExpired as e:
            if ended:  # a process outside the group holds its pipes
                out, err = e.stdout, e.stderr
                break
    ender.join()
    proc.wait()
    return out, err


@contextlib.contextmanager
def running(args: Sequence[str], env: Mapping[str, str] | None = None, **popen) -> Iterator[subprocess.Popen]:
    """`start`, for the block: if the block raises while anything of the child's group still
    runs, the error becomes one showing where it stood; what is left at the end is killed."""
    proc = start(args, env, **popen)
    with proc:
        try:
            yield proc
        except KeyboardInterrupt:
            raise
        except BaseException as e:
            if proc.poll() is None or group_members(proc.pid):
                raise overstayed(args, e, *end(proc)) from e
            raise
        finally:
            end_group(proc.pid, show=False)


def run(args: Sequence[str], timeout: float | None = None, input=None, **popen) -> subprocess.CompletedProcess:
    """subprocess.run with its output captured, through `running`."""
    if input is not None:
        popen["stdin"] = subprocess.PIPE
    with running(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen) as proc:
        out, err = proc.communicate(input, timeout=timeout)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


@contextlib.asynccontextmanager
async def running_async(args: Sequence[str], env: Mapping[str, str] | None = None,
                        **popen) -> AsyncIterator[asyncio.subprocess.Process]:
    """`running` for a child of asyncio's."""
    import asyncio  # here: the children that import this module to wait on their forks need none

    popen.setdefault("stdin", subprocess.DEVNULL)
    proc = await asyncio.create_subprocess_exec(*args, env=with_faulthandler(env), process_group=0, **popen)
    try:
        yield proc
    except (KeyboardInterrupt, asyncio.CancelledError):
        raise
    except BaseException as e:
        if group_members(proc.pid):
            reading = asyncio.ensure_future(proc.communicate())
            await asyncio.to_thread(end_group, proc.pid, True)
            out, err = await asyncio.wait_for(reading, GRACE)
            raise overstayed(args, e, out, err) from e
        raise
    finally:
        end_group(proc.pid, show=False)
        await proc.wait()
