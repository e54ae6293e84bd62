"""The README's Python examples, run as written against the fake service: each in a fresh
process, the service's address in place of the README's, the API key from the environment as a
user's shell would give it. A block that awaits at the top level (as in a notebook cell) runs
as a notebook runs it."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from solvane_fake import RESULT_OK, Stream, progress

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


@pytest.mark.parametrize("index", range(len(python_blocks())))
def test_readme_example_runs_as_written(make_fake_service, index):
    block = python_blocks()[index]
    service = make_fake_service(expect_api_key=API_KEY)
    script(service)
    env = {k: v for k, v in os.environ.items() if not k.startswith("BREVANTO_") and k != "RUST_LOG"}
    env.update(BREVANTO_API_KEY=API_KEY, NO_COLOR="1")
    done = subprocess.run([sys.executable, "-c", RUNNER], input=block.replace(ADDRESS, service.address),
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    assert not [line for line in done.stdout.splitlines() if " WARN " in line or " ERROR " in line], done.stdout
    if "wrong-key" in block:
        assert "no session: Parts {" in done.stdout and "status: 401" in done.stdout, done.stdout
    else:
        assert "Resource acquired: session id = " in done.stdout
