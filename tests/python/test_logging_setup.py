"""The one-time set-up's logging and propagators, observed in a fresh process per case (the
set-up runs once per process and reads the environment only then). The test hooks carry
their own copy of the set-up and of the log sink, so events they emit show what the module's
own events would."""

import os
import re
import sys
import textwrap

import pytest

import children

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (\S+): (.*)$")
ENV_VARS = ("BREVANTO_LOGGING_LEVEL", "RUST_LOG", "NO_COLOR", "OTEL_PROPAGATORS")


def run(env, body="", setup_twice=False):
    code = textwrap.dedent(
        """
        import os, sys
        import _solvane_testhooks as h
        h.one_time_setup()
        {again}
        for level, name in [(1, "e"), (2, "w"), (3, "i"), (4, "d"), (5, "t")]:
            h.emit(level, "solvane::model", "msg-" + name)
        {body}
        print("propagators", ",".join(h.installed_propagators()), flush=True)
        """
    ).format(body=textwrap.dedent(body), again="h.one_time_setup()" if setup_twice else "")
    full = {k: v for k, v in os.environ.items() if k not in ENV_VARS}
    full.update(env)
    out = children.run([sys.executable, "-c", code], env=full, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.decode(), out.stderr.decode()


def messages(stdout):
    return [LINE.match(l).group(3) for l in stdout.splitlines() if LINE.match(l)]


FILTERS = [
    ({}, ["msg-e", "msg-w", "msg-i"]),
    ({"BREVANTO_LOGGING_LEVEL": "debug", "RUST_LOG": "error"}, ["msg-e", "msg-w", "msg-i", "msg-d"]),
    ({"RUST_LOG": "error"}, ["msg-e"]),
    ({"BREVANTO_LOGGING_LEVEL": "", "RUST_LOG": "trace"}, ["msg-e", "msg-w"]),
    ({"BREVANTO_LOGGING_LEVEL": "TRACE"}, ["msg-e", "msg-w", "msg-i", "msg-d", "msg-t"]),
    ({"BREVANTO_LOGGING_LEVEL": "off"}, []),
    ({"BREVANTO_LOGGING_LEVEL": "korvu=trace"}, []),
    ({"BREVANTO_LOGGING_LEVEL": "warn,solvane::model=debug"}, ["msg-e", "msg-w", "msg-i", "msg-d"]),
]


@pytest.mark.parametrize("env,expected", FILTERS)
def test_filter_choice(env, expected):
    stdout, stderr = run(dict(env, NO_COLOR="1"))
    assert messages(stdout) == expected
    assert stderr == ""


def test_invalid_directive_is_ignored_with_one_line():
    stdout, stderr = run({"BREVANTO_LOGGING_LEVEL": "warn,nonsense=xx", "NO_COLOR": "1"})
    assert stderr == "ignoring `nonsense=xx`: invalid filter directive\n"
    assert messages(stdout) == ["msg-e", "msg-w"]


def test_line_format_without_colour():
    stdout, _ = run(
        {"NO_COLOR": "1"},
        body='h.emit(3, "korvu::client", "hello", [("id", "3"), ("error", "\\"x\\"")])',
    )
    line = [l for l in stdout.splitlines() if "hello" in l][0]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO korvu::client: hello id=3 error=\"x\"", line)
    assert "\x1b[" not in stdout


@pytest.mark.parametrize("no_color,coloured", [(None, True), ("", True), ("1", False)])
def test_no_color(no_color, coloured):
    env = {} if no_color is None else {"NO_COLOR": no_color}
    stdout, _ = run(env)
    assert ("\x1b[" in stdout) is coloured
    plain = re.sub(r"\x1b\[[0-9;]*m", "", stdout)
    assert messages(plain) == ["msg-e", "msg-w", "msg-i"]


@pytest.mark.parametrize(
    "value,expected",
    [
        (None, "tracecontext"),
        ("baggage,tracecontext", "tracecontext,baggage"),
        ("baggage", "baggage"),
        ("none", ""),
        ("TraceContext", ""),
        ("", ""),
    ],
)
def test_propagators(value, expected):
    env = {} if value is None else {"OTEL_PROPAGATORS": value}
    stdout, _ = run(env)
    assert stdout.splitlines()[-1] == "propagators " + expected


def test_second_setup_reads_nothing_again():
    stdout, _ = run(
        {"NO_COLOR": "1", "BREVANTO_LOGGING_LEVEL": "error"},
        body='os.environ["BREVANTO_LOGGING_LEVEL"] = "trace"\nh.one_time_setup()\nh.emit(3, "x", "later")',
    )
    assert messages(stdout) == ["msg-e"]


def test_failed_setup_is_never_retried():
    code = textwrap.dedent(
        """
        import _solvane_testhooks as h
        h.preinstall_subscriber()
        for _ in range(2):
            try:
                h.one_time_setup()
            except BaseException as e:
                print(type(e).__name__, isinstance(e, Exception), e)
        """
    )
    out = children.run([sys.executable, "-c", code], timeout=60, text=True)
    assert out.stdout.splitlines() == ["InternalFault False unable to initialize tracing"] * 2


def run_sessions(env, between=""):
    """Opens two sessions with the module itself against the fake service, in a fresh process."""
    code = textwrap.dedent(
        """
        import asyncio, os
        import brevanto_solvane
        from solvane_fake import FakeService

        async def main():
            with FakeService(logs=["service says hi"]) as svc:
                with await brevanto_solvane.get_client(svc.address, 1):
                    pass
                {between}
                with await brevanto_solvane.get_client(svc.address, 1):
                    pass

        asyncio.run(main())
        """
    ).format(between=between)
    full = {k: v for k, v in os.environ.items() if k not in ENV_VARS}
    full.update(env)
    out = children.run([sys.executable, "-c", code], env=full, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.decode(), out.stderr.decode()


def test_session_log_lines_of_the_module():
    stdout, stderr = run_sessions({"NO_COLOR": "1"})
    lines = [LINE.match(l) for l in stdout.splitlines()]
    assert all(lines), stdout
    relayed = [(m.group(1), m.group(2), m.group(3)) for m in lines if m.group(2) == "quillmar_shared::client"]
    assert relayed[0] == (" INFO", "quillmar_shared::client", "service says hi")
    assert relayed[1][2].startswith("Resource acquired: session id = ")
    assert len(relayed) == 4
    assert stderr == ""


def test_module_filter_is_read_once_per_process():
    stdout, _ = run_sessions(
        {"NO_COLOR": "1", "BREVANTO_LOGGING_LEVEL": "warn"},
        between='os.environ["BREVANTO_LOGGING_LEVEL"] = "trace"',
    )
    assert stdout == ""



def test_session_lines_follow_standard_output_when_it_is_replaced_after_the_setup():
    # A notebook kernel (ipykernel) captures output by putting a pipe on descriptor 1 and
    # forwarding what arrives there to the running cell. The lines, written from the runtime's
    # threads, must reach whatever descriptor 1 is when they are written, not a copy or a
    # buffer kept from the first session.
    code = textwrap.dedent(
        """
        import asyncio, os, sys
        import brevanto_solvane
        from solvane_fake import FakeService

        async def main():
            with FakeService() as svc:
                with await brevanto_solvane.get_client(svc.address, 1):
                    pass
                captured, pipe_in = os.pipe()
                saved = os.dup(1)
                os.dup2(pipe_in, 1)
                os.close(pipe_in)
                client = await brevanto_solvane.get_client(svc.address, 1)
                os.dup2(saved, 1)
                os.close(saved)
                client.close()
                # To standard error: the supervisor logs "Closing connection" on standard
                # output after close returns, and could land inside this text.
                with os.fdopen(captured) as pipe:
                    print(pipe.read(), file=sys.stderr, flush=True)

        asyncio.run(main())
        """
    )
    full = {k: v for k, v in os.environ.items() if k not in ENV_VARS}
    full["NO_COLOR"] = "1"
    out = children.run([sys.executable, "-c", code], env=full, timeout=60, text=True)
    assert out.returncode == 0, out.stderr
    before, captured = out.stdout, out.stderr
    assert before.count("Client trying to connect") == 1, out.stdout
    for text in ("Client trying to connect", "Client connected", "Resource acquired: session id = "):
        assert text in captured, (out.stdout, captured)
