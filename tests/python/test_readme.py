"""The README's Python examples, run as written against the fake service: each in a fresh
process, the service's address in place of the README's, the API key from the environment as a
user's shell would give it. A block that awaits at the top level (as in a notebook cell) runs
as a notebook runs it. Two examples are also run against a service that fails them, and rows of
the error table are checked against the texts their causes give."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import brevanto_solvane
import children
from solvane_fake import RESULT_OK, Close, NoReply, Stream, progress, worker_error

README = Path(__file__).resolve().parents[2] / "README.md"
ADDRESS = "wss://service.example"
API_KEY = "the-key"

# Compiled with top-level await allowed: a notebook cell's code runs as a coroutine.
RUNNER = textwrap.dedent(
    """
    import ast, asyncio, sys
    code = compile(sys.stdin.read(), "README.md", "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
    result = eval(code, {"__name__": "__main__"})
    if asyncio.iscoroutine(result):
        asyncio.run(result)
    """
)


def python_blocks() -> list[str]:
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(), flags=re.M | re.S)


def script(service) -> None:
    service.on("Spawn", Stream([progress(1, 1), RESULT_OK]))
    service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": False}})
    service.on("ChatRequest", {"CreateResponse": {"completion": "Paris.", "finish_reason": "stop"}})
    service.on("DeallocModel", RESULT_OK)
    service.on("CharToTokenRewards", {"FloatArray": [0.0, 0.0, 1.0]})
    service.on("GetGraderConfig", lambda request: {"GraderConfigResponse": {
        "grader_id": "g1", "key": request.payload["grader_key"], "name": "n", "solvane_url": "u",
        "grader_config_json": "{}"}})


def test_the_readme_has_its_examples():
    blocks = python_blocks()
    assert len(blocks) >= 6 and all(ADDRESS in block for block in blocks)


def user_environment() -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("BREVANTO_") and k != "RUST_LOG"}
    env.update(BREVANTO_API_KEY=API_KEY, NO_COLOR="1")
    return env


@pytest.mark.parametrize("index", range(len(python_blocks())))
def test_readme_example_runs_as_written(make_fake_service, index):
    block = python_blocks()[index]
    service = make_fake_service(expect_api_key=API_KEY)
    script(service)
    done = children.run([sys.executable, "-c", RUNNER], input=block.replace(ADDRESS, service.address),
                        env=user_environment(), text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    assert not [line for line in done.stdout.splitlines() if " WARN " in line or " ERROR " in line], done.stdout
    if "wrong-key" in block:
        assert "no session: Parts {" in done.stdout and "status: 401" in done.stdout, done.stdout
    else:
        assert "Resource acquired: session id = " in done.stdout


def wait_until_asleep(pid: int, within: float = 60.0) -> None:
    """Until the process's main thread has slept in one futex wait (the pool's wait for its first
    result) for a tenth of a second. A SIGINT that lands after the interpreter's last look at its
    signals and before that wait's system call is seen only when the wait ends, here never: a
    race of the interpreter's own lock, which a Ctrl-C typed by a person never meets."""
    deadline = time.monotonic() + within
    before = None
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/syscall") as f:
            now = f.read()
        if now == before and now.split()[0] == "202":  # futex, the same wait as before
            return
        before = now
        time.sleep(0.1)
    raise AssertionError(f"the main thread never settled in a wait: {before}")


def ignores(pid: int, signum: int) -> bool:
    with open(f"/proc/{pid}/status") as f:
        (mask,) = [line.split()[1] for line in f if line.startswith("SigIgn:")]
    return bool(int(mask, 16) >> (signum - 1) & 1)


def test_the_thread_pool_example_ends_on_ctrl_c_while_its_calls_wait(make_fake_service):
    # The service never answers: only the handler's close lets the pool's workers, and so the
    # process, end after Ctrl-C.
    (block,) = [b for b in python_blocks() if "ThreadPoolExecutor" in b]
    service = make_fake_service(expect_api_key=API_KEY)
    service.on("GetGraderConfig", NoReply())
    with children.running([sys.executable, "-c", RUNNER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=user_environment(), text=True) as process:
        process.stdin.write(block.replace(ADDRESS, service.address))
        process.stdin.close()
        service.wait_until(lambda: len(service.requests("GetGraderConfig")) == 3, timeout=60)
        wait_until_asleep(process.pid)
        assert not ignores(process.pid, signal.SIGINT), "the child was started with SIGINT ignored"
        process.send_signal(signal.SIGINT)
        process.wait(timeout=60)
        stderr = process.stderr.read()
    assert process.returncode != 0 and stderr.rstrip().endswith("KeyboardInterrupt"), stderr


def test_the_try_finally_example_releases_its_model_when_a_call_fails(make_fake_service):
    # The error leaves the with block, which closes the session: the finally has released the
    # model before that, so the release reached the service and nothing is logged for it.
    (block,) = [b for b in python_blocks() if "finally:" in b and "Hello" in b]
    service = make_fake_service(expect_api_key=API_KEY)
    script(service)
    service.on("ChatRequest", "model overloaded")
    done = children.run([sys.executable, "-c", RUNNER], input=block.replace(ADDRESS, service.address),
                        env=user_environment(), text=True, timeout=60)
    assert done.returncode == 1 and done.stderr.rstrip().endswith("SolvaneError: QuillmarError: model overloaded")
    assert len(service.requests("DeallocModel")) == 1
    assert " WARN " not in done.stdout, done.stdout


# --- the error table beside what runs ---------------------------------------------------------


def error_rows() -> list[str]:
    """The first column of the Errors section's table: each row's text, "..." standing for any."""
    section = README.read_text().split("\n## Errors\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^\| `([^`]+)`", section, flags=re.M)


async def spawn_without_result(service, client):
    service.on("Spawn", Stream([progress(1, 2)]))
    await (await client.model("m").spawn_inference_with_progress("n")).get()


async def failed_optimizer_step(service, client):
    service.on("Spawn", Stream([RESULT_OK]))
    service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": False}})
    service.on("DeallocModel", RESULT_OK)
    service.on("OptimStep", worker_error("NaN in gradients", "out of memory", status=[1, 2], rank=[0, 1]))
    model = await (await client.model("m").spawn_train_with_progress("t", 8)).get()
    try:
        await model.optim_step(1e-4, 0.0, 1.0, False)
    finally:
        await model.dealloc()


async def notifier_after_close(service, client):
    notifier = brevanto_solvane.SolvaneJobNotifier(client, "job")
    client.close()
    notifier.report_error("failed")


async def refused_for_size(service, client):
    service.on("GetGraderConfig", Close(1009, "message too big"))
    await client.get_grader_config("g")


async def missing_image(service, client):
    await brevanto_solvane.StringThread.from_fragments([("user", [{"type": "image", "url": "/no/such.png"}])], None)


async def empty_thread(service, client):
    brevanto_solvane.StringThread().last_content()


# (what the script does, the row it meets, a log line it also gets)
SESSION_ERRORS = [
    pytest.param(spawn_without_result, 'ClientError: "No response"', None, id="spawn-without-result"),
    pytest.param(failed_optimizer_step, 'ClientError: "..."', None, id="optimizer-step"),
    pytest.param(notifier_after_close, "QuillmarError: SendError { .. }", None, id="notifier-after-close"),
    pytest.param(refused_for_size, "WebSocketReceiveError: channel closed",
                 "close received with code 1009 and reason `message too big`. Dropping connection", id="too-large"),
    pytest.param(missing_image, "error embedding image: ...", None, id="image"),
    pytest.param(empty_thread, "Empty thread error", None, id="empty-thread"),
]


def matches(row: str, text: str) -> bool:
    return re.fullmatch(".*".join(map(re.escape, row.split("..."))), text, flags=re.S) is not None


@pytest.mark.parametrize("act, row, logged", SESSION_ERRORS)
async def test_the_error_table_has_the_text_a_session_error_gives(fake_service, capfd, act, row, logged):
    assert row in error_rows()
    client = await brevanto_solvane.get_client(fake_service.address, 1)
    with client, pytest.raises(brevanto_solvane.SolvaneError) as failure:
        await act(fake_service, client)
    assert matches(row, str(failure.value)), str(failure.value)
    if logged is not None:
        assert logged in capfd.readouterr().out


@pytest.mark.parametrize("scheme, row", [
    ("http://", "WebSocketError: URL error: URL scheme not supported"),
    ("https://", "WebSocketError: URL error: URL scheme not supported"),
    ("", "InvalidUri: ..."),
])
async def test_the_error_table_has_the_text_an_address_gives(fake_service, scheme, row):
    assert row in error_rows()
    with pytest.raises(brevanto_solvane.SolvaneError) as failure:
        await brevanto_solvane.get_client(scheme + fake_service.address.removeprefix("ws://"), 1)
    assert matches(row, str(failure.value)), str(failure.value)
    assert fake_service.connections == []
