"""The README's Python examples, run as written against the fake service: each in a fresh
process, the service's address in place of the README's, the API key from the environment as a
user's shell would give it. A block that awaits at the top level (as in a notebook cell) runs
as a notebook runs it."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from solvane_fake import RESULT_OK, NoReply, Stream, progress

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
    done = subprocess.run([sys.executable, "-c", RUNNER], input=block.replace(ADDRESS, service.address),
                          env=user_environment(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    assert not [line for line in done.stdout.splitlines() if " WARN " in line or " ERROR " in line], done.stdout
    if "wrong-key" in block:
        assert "no session: Parts {" in done.stdout and "status: 401" in done.stdout, done.stdout
    else:
        assert "Resource acquired: session id = " in done.stdout


def test_the_thread_pool_example_ends_on_ctrl_c_while_its_calls_wait(make_fake_service):
    # The service never answers: only the handler's close lets the pool's workers, and so the
    # process, end after Ctrl-C.
    (block,) = [b for b in python_blocks() if "ThreadPoolExecutor" in b]
    service = make_fake_service(expect_api_key=API_KEY)
    service.on("GetGraderConfig", NoReply())
    with subprocess.Popen([sys.executable, "-c", RUNNER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=user_environment(), text=True) as process:
        process.stdin.write(block.replace(ADDRESS, service.address))
        process.stdin.close()
        try:
            service.wait_until(lambda: len(service.requests("GetGraderConfig")) == 3, timeout=60)
            process.send_signal(signal.SIGINT)
            process.wait(timeout=60)
        finally:
            process.kill()
        stderr = process.stderr.read()
    assert process.returncode != 0 and stderr.rstrip().endswith("KeyboardInterrupt"), stderr


def test_the_try_finally_example_releases_its_model_when_a_call_fails(make_fake_service):
    # The error leaves the with block, which closes the session: the finally has released the
    # model before that, so the release reached the service and nothing is logged for it.
    (block,) = [b for b in python_blocks() if "finally:" in b]
    service = make_fake_service(expect_api_key=API_KEY)
    script(service)
    service.on("ChatRequest", "model overloaded")
    done = subprocess.run([sys.executable, "-c", RUNNER], input=block.replace(ADDRESS, service.address),
                          env=user_environment(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and done.stderr.rstrip().endswith("SolvaneError: QuillmarError: model overloaded")
    assert len(service.requests("DeallocModel")) == 1
    assert " WARN " not in done.stdout, done.stdout
