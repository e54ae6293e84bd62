"""Faults injected end to end: the service vanishing, garbage and truncated frames, messages over
the size limit, a service that never answers, and the client, its event loop or the whole
interpreter going away while calls wait. Whatever happens, every waiting call ends within a
second and nothing hangs or crashes."""

import asyncio
import fcntl
import re
import socket
import struct
import subprocess
import sys
import termios
import textwrap
import time

import pytest

import children
from brevanto_solvane import SolvaneError, StringThread, get_client
from model_session import turns_json
from reliability_support import ENDED, Pending, child_env, run_child, run_children, script, service_process, texts
from solvane_fake import (AwaitJobRequest, Close, Deaf, Delay, Drop, EndStream, Flush, Gate, Hash, Hear, Hold, Ping,
                          RawBytes, RawFrame, Send, frame, protocol)

MiB = 1 << 20


@pytest.fixture
async def waiting(fake_service):
    """(service, gate, Pending) with calls of every kind waiting on the service."""
    gate = script(fake_service)
    client = await get_client(fake_service.address, 1)
    pending = await Pending.start(client)
    yield fake_service, gate, pending
    gate.open()
    pending.release()
    client.close()


def binary_header(length: int) -> bytes:
    """The header of an unmasked binary frame that announces `length` bytes."""
    return frame(0x2, length=length)


ERROR_LINE = re.compile(r" ERROR korvu::client: (.*)$")
COLOUR = re.compile(r"\x1b\[[0-9;]*m")


async def error_lines(capfd, expected: bool = False) -> list[str]:
    """The connection's ERROR lines so far. The supervisor logs right after it has stopped
    both tasks, which is what fails the calls; on a busy machine it may run a good while after
    the calls failed, so a line that is `expected` is waited for (at most 5 s), and then a
    moment more for any other."""
    out = ""
    deadline = time.monotonic() + 5.0
    while True:
        await asyncio.sleep(0.1)
        out += COLOUR.sub("", capfd.readouterr().out)
        lines = [m.group(1) for line in out.splitlines() if (m := ERROR_LINE.search(line))]
        if not expected or time.monotonic() > deadline:
            return lines
        if lines:
            expected = False  # one more round for a second line


def assert_error_line(lines: list[str], line: str | None) -> None:
    """No ERROR line when `line` is None, else exactly one, beginning with `line`."""
    if line is None:
        assert lines == []
    else:
        assert len(lines) == 1 and lines[0].startswith(line), lines


async def expect_error_line(capfd, line: str | None) -> None:
    assert_error_line(await error_lines(capfd, expected=line is not None), line)


READ_ERROR = "read task ended with error `"


def read_error(debug: str) -> str:
    """The supervisor's line for a reader that ended with the error of this debug text."""
    return f"{READ_ERROR}{debug}`"


def ws_error(kind: str, text: str) -> str:
    return read_error(f'WebSocketError({kind}("{text}"))')


# How the service can vanish while calls wait: each ends the connection, with the one ERROR
# line of the supervisor, or none when the service ended it in order.
VANISHING = {
    "reset": ([Drop(reset=True)], ws_error("Io", "Connection reset by peer")),
    "end of stream": ([EndStream()], None),
    "closing handshake": ([Close(1001, "going away")], None),
    "end of stream inside a frame": ([RawBytes(binary_header(4096) + b"\x00" * 10), Drop()], None),
}


@pytest.mark.parametrize("how", VANISHING)
async def test_service_vanishing_ends_every_waiting_call(waiting, capfd, how):
    service, _, pending = waiting
    actions, line = VANISHING[how]
    for action in actions:
        service.send(action)
    assert texts(await pending.outcomes()) == ENDED
    with pytest.raises(SolvaneError):
        await pending.model.tokenize("after")
    await expect_error_line(capfd, line)


async def test_service_process_killed_ends_every_waiting_call():
    with service_process() as service:
        client = await get_client(service.address, 1)
        pending = await Pending.start(client)
        service.kill()
        assert texts(await pending.outcomes()) == ENDED
        client.close()


def answer_to_unknown_id() -> dict:
    return {"Response": {"id": 10**6, "body": {"Ok": {"StringResponse": "x"}}}}


def cut_short() -> bytes:
    return protocol.encode_server_message({"Response": {"id": 0, "body": {"Ok": {"StringResponse": "hello"}}}})[:-3]


def close_frame(code: int, reason: bytes = b"") -> RawBytes:
    return RawBytes(frame(0x8, code.to_bytes(2, "big") + reason))


BAD_BINARY = READ_ERROR + "SerializationDeserializationError(BinaryFormatError("
TOO_BIG = ws_error("Capacity", "The WebSocket message exceeded the locally configured limit")


def protocol_error(text: str) -> str:
    return ws_error("Protocol", f"The WebSocket {text}")


# Frames the service should not send, made when a test needs them (some are large), with
# what becomes of the connection and the supervisor's ERROR line (a prefix of it). A text
# that is not a message is a raw text and is passed over; a close frame ends the connection
# in order, without an ERROR line; everything else ends it with one.
BAD_FRAMES = [
    ("binary garbage", lambda: RawFrame(b"\xff\xfe\xfd\xfc"), "ends", BAD_BINARY),
    ("binary message cut short", lambda: RawFrame(cut_short()), "ends", BAD_BINARY),
    ("empty binary message", lambda: RawFrame(b""), "ends", BAD_BINARY),
    ("answer to an unknown id", lambda: Send(answer_to_unknown_id(), wire="binary"), "ends",
     read_error("CriticalMissingResponseReceiver(1000000)")),
    ("text that is not json", lambda: RawFrame("not json {"), "passed over", None),
    ("json that is not a message", lambda: RawFrame('{"Response": 5}'), "passed over", None),
    ("text that is not utf-8", lambda: RawBytes(frame(0x1, b"\xff\xfe")), "ends",
     protocol_error("frame payload was not valid utf8")),
    ("reserved opcode", lambda: RawBytes(frame(0x3)), "ends", protocol_error("frame contained an illegal opcode")),
    ("reserved bits set", lambda: RawBytes(frame(0x2, b"\x00", rsv=7)), "ends",
     protocol_error("frame contained illegal reserved bits")),
    ("masked frame from the service", lambda: RawBytes(frame(0x2, b"\x05", mask=b"\x01\x02\x03\x04")), "ends",
     protocol_error("frame was masked")),
    ("ping longer than a control frame may be", lambda: RawBytes(frame(0x9, b"p" * 128)), "ends",
     protocol_error("control frame size was invalid")),
    ("fragmented ping", lambda: RawBytes(frame(0x9, b"p", fin=False)), "ends",
     protocol_error("control frame was fragmented")),
    ("continuation without a start", lambda: RawBytes(frame(0x0, b"\x00")), "ends",
     protocol_error("continuation frame was unexpected")),
    ("close frame of one byte", lambda: RawBytes(frame(0x8, b"\x03")), "ends",
     protocol_error("close frame payload size was invalid")),
    ("close code that may not be sent", lambda: close_frame(1005), "ends",
     protocol_error("close frame reason code was invalid")),
    ("close reason that is not utf-8", lambda: close_frame(1000, b"\xff"), "ends",
     protocol_error("close frame payload was not valid utf8")),
    ("frame announcing over 128 MiB", lambda: RawBytes(binary_header(200 * MiB)), "ends", TOO_BIG),
    ("message over 128 MiB in one frame", lambda: RawFrame(bytes(128 * MiB + 1)), "ends", TOO_BIG),
    ("message over 128 MiB in fragments", lambda: RawFrame([bytes(30 * MiB)] * 5), "ends", TOO_BIG),
    ("close frame", lambda: close_frame(1000, b"bye"), "ends", None),
]
FRAME_CASES = {"argnames": "make, outcome, line", "argvalues": [c[1:] for c in BAD_FRAMES],
               "ids": [c[0] for c in BAD_FRAMES]}


@pytest.mark.parametrize(**FRAME_CASES)
async def test_bad_frames_end_the_connection_at_once_or_are_passed_over(waiting, capfd, make, outcome, line):
    service, gate, pending = waiting
    if outcome == "ends":
        # The service reads nothing more: it never answers our close frame and keeps the TCP
        # connection open, so the calls end without any help from it.
        service.send(Deaf())
    # From a thread: a large message takes a while to write, and the loop must keep running.
    await asyncio.to_thread(service.send, make())
    if outcome == "passed over":
        gate.open()
        assert texts(await pending.outcomes()) == {"str", "StringThread", "list", "InferenceModel"}
        assert await pending.model.tokenize("sync") == [1]
        assert await error_lines(capfd) == []
        return
    assert texts(await pending.outcomes(within=0.5)) == ENDED
    with pytest.raises(SolvaneError, match="^WebSocketDisconnectionError: channel closed$"):
        await pending.model.tokenize("after")
    await expect_error_line(capfd, line)


@pytest.mark.parametrize(**{**FRAME_CASES, "argvalues": [c[1:] for c in BAD_FRAMES if c[2] == "ends"],
                            "ids": [c[0] for c in BAD_FRAMES if c[2] == "ends"]})
async def test_bad_frames_during_the_handshake_fail_get_client_at_once(make_fake_service, capfd, make, outcome, line):
    service = make_fake_service(handshake=[Hash(), AwaitJobRequest(), Deaf(), make()])
    started = time.monotonic()
    with pytest.raises(SolvaneError, match="^Connection closed while waiting for resources$"):
        await asyncio.wait_for(get_client(service.address, 1), 5)
    # The clock runs while the service writes its frame: an oversized one is well over 128 MiB
    # to move through loopback first, which takes a loaded machine a good part of a second.
    assert time.monotonic() - started < (2.0 if line is TOO_BIG else 0.5)
    await expect_error_line(capfd, line)


FILLER = b"X-Filler: " + b"v" * 50 + b"\r\n"
LATE_401 = b"HTTP/1.1 401 Unauthorized\r\n"
# Answers to the upgrade that once kept get_client waiting or lost their status: refusals
# that the service keeps open (a body without a length ends only with the connection),
# refusals over our limits, and a 101 naming an extension the client never offered. Each
# fails get_client at once or after the short wait for a refusal's body.
UPGRADE_ANSWERS = [
    ("401 without a length, held open",
     {"raw_answer": b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\n\r\nno entry"},
     r'^Parts \{\n    status: 401,\n    version: HTTP/1.1,\n    headers: \{\n        "www-authenticate": "Bearer",\n'
     r'    \},\n\}\nbody: Some\("no entry"\)$'),
    ("403 without a length or body, held open",
     {"raw_answer": b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n"},
     r"^Parts \{\n    status: 403,[\s\S]*\n\}\nbody: None$"),
    ("length longer than the body, held open",
     {"raw_answer": b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\nshort"},
     r'^Parts \{\n    status: 401,[\s\S]*\nbody: Some\("short"\)\nbody cut: 5 of the announced 100 bytes arrived$'),
    ("headers over 8 KiB", {"raw_answer": b"HTTP/1.1 401 Unauthorized\r\n" + FILLER * 400 + b"\r\n"},
     r'^Parts \{\n    status: 401,[\s\S]*"x-filler": "v+",\n    \},\n\}\nbody: None\n'
     r"headers cut: the header block is over 8192 bytes$"),
    ("body over 64 KiB",
     {"raw_answer": b"HTTP/1.1 403 Forbidden\r\nContent-Length: 200000\r\n\r\n" + b"b" * 200000},
     r'^Parts \{\n    status: 403,[\s\S]*\nbody: Some\("b{65536}"\)\nbody cut: the body is over 65536 bytes$'),
    # Header blocks that the websocket library's parser rejects, each with its body a moment
    # later: the body is still waited for, or the refusal says why it was not.
    ("length beside the chunked coding, body late",
     {"raw_answer": [LATE_401 + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", Delay(0.1),
                     b"8\r\nno entry\r\n0\r\n\r\n"]},
     r'^Parts \{\n    status: 401,[\s\S]*"transfer-encoding": "chunked",[\s\S]*\nbody: Some\("no entry"\)$'),
    ("header name with a blank and a control byte in a value, body late",
     {"raw_answer": [LATE_401 + b"Bad Name: x\r\nX-Odd: a\x01z\r\nContent-Length: 8\r\n\r\n", Delay(0.1), b"no entry"]},
     r'^Parts \{\n    status: 401,[\s\S]*"bad name": "x",\n        "x-odd": [\s\S]*\nbody: Some\("no entry"\)$'),
    ("bad length, body late",
     {"raw_answer": [LATE_401 + b"Content-Length: 8x\r\n\r\n", Delay(0.1), b"no entry"]},
     r'^Parts \{\n    status: 401,[\s\S]*\nbody: Some\("no entry"\)\n'
     r"body cut: a Content-Length is not a length; the body is what arrived within the wait$"),
    ("chunk over the library's limit, body late",
     {"raw_answer": [LATE_401 + b"Transfer-Encoding: chunked\r\n\r\n", Delay(0.1), b"900000\r\nno entry"]},
     r'^Parts \{\n    status: 401,[\s\S]*\nbody: Some\("no entry"\)\nbody cut: the chunked body did not end$'),
    ("two different lengths, body late",
     {"raw_answer": [LATE_401 + b"Content-Length: 2\r\nContent-Length: 100\r\n\r\n", Delay(0.1), b"no entry"]},
     r'^Parts \{\n    status: 401,[\s\S]*\nbody: Some\("no entry"\)\n'
     r"body cut: the Content-Length headers disagree \(2, 100\); the body is what arrived within the wait$"),
    # An interim answer only announces the final one.
    ("100 Continue before a 401", {"interim": [b"HTTP/1.1 100 Continue\r\n\r\n"], "refuse": (401, "no entry")},
     r'^Parts \{\n    status: 401,[\s\S]*\nbody: Some\("no entry"\)$'),
    ("unoffered extension", {"extensions": "permessage-deflate; client_max_window_bits"},
     r"^WebSocketError: WebSocket protocol error: Extension error: Server sent an extension that was not offered: "
     r"permessage-deflate$"),
]


@pytest.mark.parametrize("options, text", [c[1:] for c in UPGRADE_ANSWERS], ids=[c[0] for c in UPGRADE_ANSWERS])
async def test_upgrade_answers_fail_get_client_within_a_second(make_fake_service, options, text):
    service = make_fake_service(**options)
    started = time.monotonic()
    with pytest.raises(SolvaneError) as info:
        await asyncio.wait_for(get_client(service.address, 1), 5)
    assert time.monotonic() - started < 1.0
    assert re.search(text, str(info.value)), str(info.value)[:3000]
    # The client hangs up: nothing is left open on either side.
    await service.wait_until_async(lambda: service.connections and service.connections[0].closed)


@pytest.mark.parametrize("interim", [
    [b"HTTP/1.1 100 Continue\r\n\r\n"],
    [b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"],
    [b"HTTP/1.1 100 Continue\r\n\r\n", b"HTTP/1.1 103 Early Hints\r\nLink: </a.js>; rel=preload\r\n\r\n"],
], ids=["100", "103", "100 and 103"])
async def test_interim_answers_before_the_101_are_passed_over(make_fake_service, interim):
    service = make_fake_service(interim=interim)
    client = await asyncio.wait_for(get_client(service.address, 1), 5)
    assert service.connections[0].refused is None
    client.close()


# Answers that end before their header block is whole, inside the status line included.
CUT_ANSWERS = [b"", b"H", b"HTTP/1.1 40", b"HTTP/1.1 101 Switching Protocols", b"HTTP/1.1 401 X\r",
               b"HTTP/1.1 401 X\r\nContent-Le", b"HTTP/1.1 100 Continue\r\n", b"HTTP/1.1 100 Continue\r\n\r"]


@pytest.mark.parametrize("answer", CUT_ANSWERS, ids=[a.decode() or "nothing" for a in CUT_ANSWERS])
async def test_an_answer_cut_before_its_header_block_is_whole_fails_at_once(make_fake_service, answer):
    for _ in range(3):  # how the last bytes and the end arrive varies from run to run
        service = make_fake_service(raw_answer=[answer, Drop()])
        started = time.monotonic()
        with pytest.raises(SolvaneError, match="^(WebSocketError: |Parts )") as info:
            await asyncio.wait_for(get_client(service.address, 1), 5)
        assert time.monotonic() - started < 1.0
        if answer.startswith(b"HTTP/1.1 100"):
            # An interim answer cut short refuses nothing: no final answer came.
            assert re.match("^WebSocketError: .*(partial message|end of stream)", str(info.value)), str(info.value)


async def test_calls_to_a_silent_service_can_be_cancelled(waiting):
    _, _, pending = waiting
    for task in pending.tasks:
        task.cancel()
    assert texts(await pending.outcomes()) == {"CancelledError: "}
    # The session is untouched: later calls are answered.
    assert await pending.model.tokenize("sync") == [1]
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(pending.model.tokenize("never"), 0.05)


async def test_closing_the_client_ends_a_thousand_waiting_calls(fake_service):
    script(fake_service)
    client = await get_client(fake_service.address, 1)
    pending = await Pending.start(client, per_kind=250)
    client.close()
    assert texts(await pending.outcomes()) == ENDED
    with pytest.raises(SolvaneError, match="^WebSocketDisconnectionError: channel closed$"):
        await pending.model.tokenize("after")


# A child that opens a session, leaves calls waiting in a loop that it then closes, lets
# the parent act on the service, and exits. {after} runs once the loop is closed. Its marker
# lines go out in one write each: the session's log lines share the descriptor.
CLOSED_LOOP = """
import asyncio, gc, os, sys, time
from brevanto_solvane import get_client
from reliability_support import Pending

loop = asyncio.new_event_loop()
client = loop.run_until_complete(get_client("{address}", 1))
pending = loop.run_until_complete(Pending.start(client, per_kind=20))
loop.close()
{after}
os.write(1, b"loop closed\\n")
sys.stdin.readline()
time.sleep(0.3)
os.write(1, b"exiting\\n")
"""

# (what the child does once its loop is closed, what the service does then)
AFTER_LOOP_CLOSED = {
    "replies arrive": ("", "answer"),
    "service vanishes": ("", "vanish"),
    "client closed, then replies": ("client.close()", "answer"),
    "calls released, then replies": ("del pending; gc.collect()", "answer"),
}


@pytest.mark.parametrize("case", AFTER_LOOP_CLOSED)
async def test_event_loop_closed_with_calls_waiting(fake_service, case):
    gate = script(fake_service)
    after, act = AFTER_LOOP_CLOSED[case]
    async with children.running_async(
            [sys.executable, "-c", CLOSED_LOOP.format(address=fake_service.address, after=after)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env()) as proc:
        while (line := await asyncio.wait_for(proc.stdout.readline(), 30)) != b"loop closed\n":
            assert line, "the child ended early"
        if act == "vanish":
            fake_service.drop_all()
        else:
            gate.open()
        proc.stdin.write(b"go\n")
        out, err = await asyncio.wait_for(proc.communicate(), 30)
    assert proc.returncode == 0, err.decode()
    assert "exiting" in out.decode().splitlines()
    assert "Fatal Python error" not in err.decode()


# Sessions left open at exit, with or without work in flight: none may crash or hang the
# interpreter on its way out.
AT_EXIT = {
    "idle session": """
        client = asyncio.run(get_client(ADDRESS, 1))
    """,
    "calls waiting in a closed loop": """
        loop = asyncio.new_event_loop()
        client = loop.run_until_complete(get_client(ADDRESS, 1))
        pending = loop.run_until_complete(Pending.start(client, per_kind=20))
        loop.close()
    """,
    "exit from inside the loop with calls waiting": """
        async def main():
            global client
            client = await get_client(ADDRESS, 1)
            await Pending.start(client, per_kind=20)
            sys.exit(0)
        asyncio.run(main())
    """,
    "replies streaming in during exit": """
        async def main():
            global client, model, futures
            client = await get_client(ADDRESS, 1)
            model = await (await client.model("acme/m").spawn_inference_with_progress("m")).get()
            futures = [await client.model("acme/busy").spawn_inference_with_progress("busy") for _ in range(4)]
            for future in futures:
                await future._await_progress()
        asyncio.run(main())
    """,
    "wake-ups arriving from other threads": """
        import time
        import _solvane_testhooks as hooks
        async def wait(aw):
            return await aw
        # Each gate opens from a thread of its own, the last ones after the script has ended:
        # each wake-up takes the interpreter lock and calls into its loop.
        loops, tasks = [], []
        for i in range(200):
            gate = hooks.Gate()
            loop = asyncio.new_event_loop()
            tasks.append(loop.create_task(wait(gate.wait())))
            loop.run_until_complete(asyncio.sleep(0))
            loops.append(loop)
            gate.open(i, delay=0.05 + i * 0.0005)
        end = time.monotonic() + 0.1
        while time.monotonic() < end:  # the waking threads queue up for the interpreter lock
            pass
    """,
}


@pytest.mark.parametrize("case", AT_EXIT)
def test_interpreter_exit_with_a_session_open(fake_service, case):
    script(fake_service)
    code = "\n".join([
        "import asyncio, os, sys",
        "from brevanto_solvane import get_client",
        "from reliability_support import Pending",
        f"ADDRESS = {fake_service.address!r}",
        textwrap.dedent(AT_EXIT[case]),
        "os.write(1, b'end of script\\n')",
    ])
    done = run_child(code, timeout=30)
    assert done.returncode == 0, done.stderr
    assert "Fatal Python error" not in done.stderr
    if "exit from inside" not in case:
        assert "end of script" in done.stdout.splitlines()


# Daemon threads that keep opening and dropping sessions, or keep failing to open one against
# a port nobody listens on, while the main thread leaves the interpreter: each session's end
# stops its runtime's threads, and a thread that the interpreter ends on its way out must not
# take the process down with it. Once the exit has stopped every runtime, get_client fails with
# a SolvaneError, which `except Exception` catches like any other failure.
DAEMON_SESSIONS = """
import asyncio, os, sys, threading, time
from brevanto_solvane import get_client

address, refused, pause = sys.argv[1], sys.argv[2], float(sys.argv[3])

def open_and_drop():
    while True:
        try:
            client = asyncio.run(get_client(address, 1))
        except Exception:
            continue
        del client  # the last reference: the session's runtime stops here

def retry_refused():
    while True:
        try:
            asyncio.run(get_client(refused, 1))
        except Exception:
            pass

for target in (open_and_drop, open_and_drop, retry_refused, retry_refused):
    threading.Thread(target=target, daemon=True).start()
time.sleep(pause)
os.write(1, b"end of script\\n")
"""

EXIT_RUNS = 48
AT_ONCE = 8


def refused_address() -> str:
    """A loopback address where nothing listens (the port was just let go)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"ws://127.0.0.1:{port}"


def test_daemon_threads_ending_sessions_during_interpreter_exit(fake_service):
    script(fake_service)
    refused = refused_address()
    failed = []
    runs = run_children(DAEMON_SESSIONS, [(fake_service.address, refused, str(0.05 + 0.03 * (i % 10)))
                                          for i in range(EXIT_RUNS)], at_once=AT_ONCE, BREVANTO_LOGGING_LEVEL="warn")
    for child in runs:
        out, err = child.stdout, child.stderr
        if child.returncode != 0 or "end of script" not in out.splitlines():
            failed.append(f"exit status {child.returncode}: {err[-300:]}")
        elif out != "end of script\n" or err:
            # A thread's exception, a warning or an error logged at the exit.
            failed.append(f"written at the exit: {(out + err)[-300:]}")
    assert failed == [], f"{len(failed)} of {EXIT_RUNS} runs failed:\n" + "\n".join(failed[:3])


# An exit function registered before the module is imported runs after everything the module
# registers at its import; a call it awaits still gets its reply.
EXIT_FUNCTION_CALL = """
import asyncio, atexit, os, sys

def at_exit():
    async def main():
        client = await brevanto_solvane.get_client(sys.argv[1], 1)
        config = await client.get_grader_config("k")
        client.close()
        return config
    config = asyncio.run(main())
    os.write(1, b"exit function got " + config.encode() + b"\\n")

atexit.register(at_exit)
import brevanto_solvane
"""


def test_an_exit_function_registered_before_the_import_gets_its_calls_answered(fake_service):
    script(fake_service).open()
    done = run_child(EXIT_FUNCTION_CALL, timeout=20, args=(fake_service.address,))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1].startswith('exit function got {"grader_id":"g"')


# --- a send the service keeps blocked ----------------------------------------------------------

def chat_reply(req, completion: str) -> dict:
    return {"Response": {"id": req.id, "body": {"Ok": {"CreateResponse": {
        "completion": completion, "finish_reason": "stop", "uuid": None}}}}}


def pings(count: int) -> RawBytes:
    return RawBytes(b"".join(frame(0x9, str(i).encode()) for i in range(count)))


def in_two_frames_with_a_ping_between(req, completion: str) -> list:
    """A single-loop service's reply: in two frames with a ping between them, written in full
    before the service reads again."""
    data = protocol.encode_server_message(protocol.ServerMessage.normalize(chat_reply(req, completion), "ServerMessage"))
    half = len(data) // 2
    return [RawBytes(frame(0x2, data[:half], fin=False)), Ping(b"mid-reply"), RawBytes(frame(0x0, data[half:])),
            Flush(), Hear()]


# Our request of this many MiB is being sent when the service, which has read nothing since the
# call before it arrived, acts; then the completion that first call gets (None: both calls end),
# within the time given; the supervisor's ERROR line; and the pongs the service finds once it
# reads again (a pong still waiting to go out gives way to the answer to a later ping).
BLOCKED_SEND = [
    ("reply behind a ping", 64, lambda req, text: [Ping(b"keep-alive"), Send(chat_reply(req, text))],
     lambda: "behind", 1.0, None, [b"keep-alive"]),
    ("reply behind ten thousand pings", 64, lambda req, text: [pings(10_000), Send(chat_reply(req, text))],
     lambda: "behind", 1.0, None, [b"9999"]),
    ("single loop: 32 MiB request, 32 MiB reply with a ping inside", 32, in_two_frames_with_a_ping_between,
     lambda: "y" * (32 * MiB), 20.0, None, [b"mid-reply"]),
    ("protocol violation", 64, lambda req, text: [RawBytes(frame(0x3))],
     lambda: None, 0.5, protocol_error("frame contained an illegal opcode"), None),
    ("close frame", 64, lambda req, text: [close_frame(1000, b"bye")], lambda: None, 0.5, None, None),
]


def unread_bytes(conn) -> int:
    """What the service's socket holds that the service has not read."""
    sock = conn.ws.transport.get_extra_info("socket")
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]


async def until_the_send_is_blocked(conn):
    """Until the bytes a deaf service leaves unread stop growing for a while (10 looks in a row):
    its window is closed, and the client's large send waits on it."""
    last, steady = -1, 0
    while steady < 10:
        await asyncio.sleep(0.02)
        now = unread_bytes(conn)
        steady = steady + 1 if now == last and now > 0 else 0
        last = now


@pytest.mark.parametrize("mib, act, completion, within, line, pongs", [c[1:] for c in BLOCKED_SEND],
                         ids=[c[0] for c in BLOCKED_SEND])
async def test_the_reader_goes_on_while_a_send_is_blocked(fake_service, capfd, mib, act, completion, within,
                                                          line, pongs):
    service = fake_service
    gate = script(service)
    go = Gate()
    text = completion()
    service.on("ChatRequest", lambda req: [Deaf(), Hold(go, act(req, text))])
    service.on("Tokenize", lambda req: {"IntArray": [len(req.payload["data"])]})
    client = await get_client(service.address, 1)
    model = await (await client.model("acme/m").spawn_inference_with_progress("m")).get()
    first = asyncio.ensure_future(model.generate(StringThread([("user", "q")])))
    large = asyncio.ensure_future(model.tokenize("x" * (mib * MiB)))
    conn = service.connections[0]
    await service.wait_until_async(lambda: conn.deaf)
    await until_the_send_is_blocked(conn)
    assert not large.done()
    go.open()
    started = time.monotonic()
    ended = text is None
    calls = [first, large] if ended else [first]
    _, waiting = await asyncio.wait(calls, timeout=within)
    assert not waiting, f"{len(waiting)} of {len(calls)} calls still waiting after {within} s"
    assert time.monotonic() - started < within + 0.5
    if ended:
        assert texts([first.exception(), large.exception()]) == {"SolvaneError: WebSocketReceiveError: channel closed"}
        await expect_error_line(capfd, line)
    else:
        assert turns_json(first.result())[-1] == {"role": "assistant", "content": [{"Text": text}]}
        service.send(Hear())  # the service reads again: the large request arrives whole
        assert await asyncio.wait_for(large, 20) == [mib * MiB]
        try:
            await service.wait_until_async(lambda: conn.pongs == pongs)
        except TimeoutError:
            raise AssertionError(f"pongs {conn.pongs[:5]}... ({len(conn.pongs)}), expected {pongs}") from None
        # It came in frames of 1 MiB; every other message is one frame, as it always was.
        assert [(r.frames, -(-len(r.data) // MiB)) for r in service.received if len(r.data) > MiB] == [(mib + 1,) * 2]
        assert {r.frames for r in service.received if len(r.data) <= MiB} == {1}
        assert await error_lines(capfd) == []
    gate.open()
    client.close()
