"""The loopback fake of the language-model service.

It listens on 127.0.0.1 on an ephemeral port, in a background thread with an
asyncio loop of its own, so synchronous scripts, asyncio tests and the
client's own runtime threads can all talk to it. It performs the opening
handshake, records every upgrade and every message the client sends (decoded
into JSON shape by ``protocol``), and answers requests from scripted handlers.
"""

from __future__ import annotations

import asyncio
import collections
import http
import inspect
import json
import logging
import socket
import struct
import threading
import time
import urllib.parse
import uuid as uuidlib
from dataclasses import dataclass, field
from typing import Any, Callable

from websockets.asyncio.server import ServerConnection, serve
from websockets.exceptions import ConnectionClosed
from websockets.frames import Frame, Opcode

from . import protocol
from .protocol_hash import protocol_hash as build_protocol_hash
from .replies import (
    AwaitJobRequest,
    Close,
    Deaf,
    Delay,
    Drop,
    EndStream,
    Err,
    Flush,
    Hash,
    Hear,
    Hold,
    IncomingRequest,
    Log,
    NoReply,
    Ok,
    Ping,
    RawBytes,
    RawFrame,
    Send,
    SessionId,
    Stream,
    frame,
)
from .wire import DecodeError, EncodeError

log = logging.getLogger("solvane_fake")

ENDPOINT_PATH = "/api/v1/recipe"
POSTCARD = "application/postcard"
JSON_FORMAT = "application/json"
DEFAULT_LOG = "fake service: resources ready"
CHOOSE = "choose"  # pick the client's offered format
MAX_MESSAGE = 128 * 1024 * 1024


@dataclass
class Received:
    """One websocket message from the client, in arrival order."""

    connection: int
    frame: str  # "binary" or "text"
    data: bytes | str
    message: Any = None  # the ClientMessage in JSON shape, None if undecodable
    error: str | None = None
    trailing: int = 0  # bytes after the envelope (the client should send none)
    frames: int = 1  # how many frames the message came in


@dataclass
class Connection:
    """One upgrade request and what followed it."""

    index: int
    target: str  # path and query as sent
    path: str
    query: list[tuple[str, str]]
    headers: list[tuple[str, str]]  # in order, repeats kept
    offered: list[str]  # offered sub-protocols
    subprotocol: str | None = None  # the one the fake chose
    refused: int | None = None  # HTTP status when the upgrade was refused
    session_id: str | None = None
    closed: bool = False
    deaf: bool = False  # reads nothing more (``Deaf``)
    messages: list[Received] = field(default_factory=list)
    pongs: list[bytes] = field(default_factory=list)  # payloads of the client's pongs, in order
    # the masking key of every frame the client sent (None for an unmasked one), in order
    mask_keys: list[bytes | None] = field(default_factory=list)
    sent: list[Any] = field(default_factory=list)  # what the fake sent, JSON shape or raw
    job_request: asyncio.Event = field(default_factory=asyncio.Event, repr=False)
    ws: ServerConnection | None = field(default=None, repr=False)

    def header(self, name: str) -> list[str]:
        """Every value of header ``name`` (any letter case), in order."""
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def params(self) -> dict[str, str]:
        """The query pairs as a dict (the first value of a repeated key)."""
        out: dict[str, str] = {}
        for k, v in self.query:
            out.setdefault(k, v)
        return out


class _FrameHeads:
    """Follows the frames of the client's byte stream after its upgrade request and gives
    the masking key of each (None for an unmasked one), without keeping any payload."""

    def __init__(self) -> None:
        self._upgraded = False
        self._pending = bytearray()  # the upgrade request so far, or a header not yet whole
        self._left = 0  # payload bytes of the current frame still to come

    def feed(self, data: bytes) -> list[bytes | None]:
        if not self._upgraded:
            self._pending += data
            end = self._pending.find(b"\r\n\r\n")
            if end < 0:
                return []
            data = bytes(self._pending[end + 4 :])
            self._pending.clear()
            self._upgraded = True
        keys: list[bytes | None] = []
        pos = 0
        while pos < len(data):
            if self._left:
                step = min(self._left, len(data) - pos)
                pos += step
                self._left -= step
                continue
            before = len(self._pending)
            self._pending += data[pos : pos + 14 - before]  # no header is longer
            head = _frame_head(self._pending)
            if head is None:
                pos = len(data)  # the rest of the header comes with the next bytes
                continue
            size, self._left, key = head
            pos += size - before
            self._pending.clear()
            keys.append(key)
        return keys


def _frame_head(data: bytes | bytearray) -> tuple[int, int, bytes | None] | None:
    """(header size, payload length, masking key) of the header at the start of ``data``, or
    None while it is not all there."""
    if len(data) < 2:
        return None
    length = data[1] & 0x7F
    extended = {126: 2, 127: 8}.get(length, 0)
    masked = bool(data[1] & 0x80)
    size = 2 + extended + (4 if masked else 0)
    if len(data) < size:
        return None
    if extended:
        length = int.from_bytes(data[2 : 2 + extended], "big")
    return size, length, bytes(data[size - 4 : size]) if masked else None


class _RecordingConnection(ServerConnection):
    """A server connection that also records what the library keeps to itself: the client's
    pongs, how many frames each of its messages came in, and the masking key of each frame."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.frame_counts: collections.deque[int] = collections.deque()
        self._frames = 0
        self._heads = _FrameHeads()

    def data_received(self, data: bytes) -> None:
        keys = self._heads.feed(data)
        conn = getattr(self, "fake_connection", None)
        if keys and conn is not None:
            conn.mask_keys.extend(keys)
        super().data_received(data)

    def process_event(self, event: Any) -> None:
        super().process_event(event)
        if not isinstance(event, Frame):
            return
        if event.opcode is Opcode.PONG:
            conn = getattr(self, "fake_connection", None)
            if conn is not None:
                conn.pongs.append(bytes(event.data))
        elif event.opcode in (Opcode.TEXT, Opcode.BINARY, Opcode.CONT):
            self._frames += 1
            if event.fin:
                self.frame_counts.append(self._frames)
                self._frames = 0


_MISSING = object()


class FakeService:
    """A fake service on 127.0.0.1. Use it as a context manager, or call
    ``start`` and ``stop``.

    Handshake options:
      protocol_hash  the hash to announce (default: what the build's
                     ``solvane_protocol_hash`` tool prints); pass a wrong one
                     to provoke a version mismatch
      hash_form      "text" (bare text frame), "binary" or "json" (Raw envelope)
      logs           texts of the Log events sent before the session id
      session_id     the UUID to grant (default: a fresh one per connection)
      handshake      a list of steps replacing the default
                     [Hash(), AwaitJobRequest(), Log(...)..., SessionId()];
                     reply actions (Delay, Drop, EndStream, Deaf, Hear, Ping,
                     Flush, Close, Send, RawFrame, RawBytes) may be mixed in
      close_early    "before_hash", "after_hash" or "before_session_id":
                     close the websocket at that point of the default handshake
      refuse         refuse the upgrade: a status (401) for an empty body, or
                     (status, body text)
      expect_api_key refuse with 401 unless "Authorization: Bearer <key>" is sent
      raw_answer     bytes written as the whole answer to the upgrade, after
                     which the connection is held open until the client closes
                     it (a refusal without a length, an oversized one, ...); or a
                     list of byte pieces and Delay(seconds) steps between them,
                     where a Drop() ends the connection at that point
      interim        raw interim answers ("HTTP/1.1 100 Continue\r\n\r\n", ...)
                     written ahead of the answer to the upgrade
      subprotocol    "choose" (the client's offer), None (choose none), or a
                     text to answer whatever was offered
      extensions     a Sec-WebSocket-Extensions value added to the 101 answer
    Reply options:
      wire           "auto" (JSON text frames unless a value needs binary),
                     "json" or "binary", for everything the fake sends
    Other options:
      record         False keeps no message received or sent (only ``count``),
                     so that long runs do not grow the fake's memory
    """

    def __init__(
        self,
        *,
        protocol_hash: str | None = None,
        hash_form: str = "text",
        logs: tuple[str, ...] | list[str] = (DEFAULT_LOG,),
        session_id: Any = None,
        handshake: list[Any] | None = None,
        close_early: str | None = None,
        refuse: int | tuple[int, str] | None = None,
        expect_api_key: str | None = None,
        raw_answer: bytes | list[bytes | Delay] | None = None,
        interim: tuple[bytes, ...] | list[bytes] = (),
        subprotocol: str | None = CHOOSE,
        extensions: str | None = None,
        wire: str = "auto",
        path: str = ENDPOINT_PATH,
        record: bool = True,
    ):
        if wire not in ("auto", "json", "binary"):
            raise ValueError(f"unknown wire format {wire!r}")
        if hash_form not in ("text", "binary", "json"):
            raise ValueError(f"unknown hash form {hash_form!r}")
        self._hash = protocol_hash
        self.hash_form = hash_form
        self.session_id = session_id
        self.handshake = list(handshake) if handshake is not None else self._default_handshake(logs, close_early)
        self.refuse = refuse
        self.expect_api_key = expect_api_key
        self.raw_answer = [raw_answer] if isinstance(raw_answer, bytes) else raw_answer
        self.interim = b"".join(interim)
        self.subprotocol = subprotocol
        self.extensions = extensions
        self.wire = wire
        self.path = path
        self.record = record
        self.count = 0  # messages received from clients, kept even when not recorded

        self._handlers: dict[str | None, Any] = {}
        self._cond = threading.Condition()
        self.connections: list[Connection] = []
        self.received: list[Received] = []
        self.problems: list[str] = []
        self.unhandled: list[str] = []

        self._thread: threading.Thread | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stop: asyncio.Event | None = None
        self._ready = threading.Event()
        self._startup_error: BaseException | None = None
        self.port: int | None = None

    @staticmethod
    def _default_handshake(logs, close_early) -> list[Any]:
        steps: list[Any] = [Hash(), AwaitJobRequest(), *(Log(t) for t in logs), SessionId()]
        cut = {"before_hash": 0, "after_hash": 1, "before_session_id": len(steps) - 1}
        if close_early is not None:
            if close_early not in cut:
                raise ValueError(f"unknown close_early {close_early!r}")
            steps = steps[: cut[close_early]] + [Close()]
        return steps

    # --- life ----------------------------------------------------------------

    @property
    def protocol_hash(self) -> str:
        if self._hash is None:
            self._hash = build_protocol_hash()
        return self._hash

    @property
    def address(self) -> str:
        """The service address a client is given (``get_client``'s addr)."""
        return f"ws://127.0.0.1:{self.port}"

    @property
    def url(self) -> str:
        """The endpoint URL the client connects to."""
        return self.address + ENDPOINT_PATH

    def start(self) -> "FakeService":
        if self._thread is not None:
            raise RuntimeError("fake service already started")
        self.protocol_hash  # resolve now: a missing tool fails here, not in a handshake
        self._thread = threading.Thread(target=self._thread_main, name="solvane-fake-service", daemon=True)
        self._thread.start()
        self._ready.wait()
        if self._startup_error is not None:
            self._thread.join()
            raise self._startup_error
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        if self._loop is not None and self._stop is not None:
            try:
                self._loop.call_soon_threadsafe(self._stop.set)
            except RuntimeError:  # the loop has already ended
                pass
        self._thread.join(timeout=10)
        self._thread = None

    def __enter__(self) -> "FakeService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _thread_main(self) -> None:
        try:
            asyncio.run(self._main())
        except BaseException as e:  # pragma: no cover - reported through start()
            if not self._ready.is_set():
                self._startup_error = e
                self._ready.set()
            else:
                log.exception("fake service loop failed")

    async def _main(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        try:
            server = await serve(
                self._serve_connection,
                "127.0.0.1",
                0,
                process_request=self._process_request,
                process_response=self._process_response,
                create_connection=_RecordingConnection,
                compression=None,
                ping_interval=None,
                close_timeout=1,
                max_size=MAX_MESSAGE,
                max_queue=None,
            )
        except BaseException as e:
            self._startup_error = e
            self._ready.set()
            return
        self.port = server.sockets[0].getsockname()[1]
        self._ready.set()
        await self._stop.wait()
        # A deaf connection would never see the client's answer to the closing below.
        for conn in self.connections:
            if conn.deaf and conn.ws is not None:
                conn.ws.transport.abort()
        server.close()
        try:
            await asyncio.wait_for(server.wait_closed(), 3)
        except asyncio.TimeoutError:
            for conn in self.connections:
                if conn.ws is not None:
                    conn.ws.transport.abort()

    # --- scripting -----------------------------------------------------------

    def on(self, name: str | None, reply: Any = _MISSING):
        """Answer requests named ``name`` (the innermost variant name, such as
        "Spawn", "Tokenize" or "GetGraderConfig"; "FrontRequest" catches every
        front request; None is the default for all others) with ``reply``.

        ``reply`` is either a fixed reply (see ``replies``) or a callable taking
        an ``IncomingRequest`` and returning one; it may be a coroutine
        function. It runs on the fake's own loop thread. Without ``reply``,
        ``on`` returns a decorator."""
        if reply is _MISSING:

            def decorator(fn):
                self._handlers[name] = fn
                return fn

            return decorator
        self._handlers[name] = reply
        return reply

    def default(self, reply: Any) -> Any:
        """The reply for requests that no named handler takes."""
        return self.on(None, reply)

    # --- what was received ---------------------------------------------------

    def _record(self, fn: Callable[[], None]) -> None:
        with self._cond:
            fn()
            self._cond.notify_all()

    def messages(self) -> list[Any]:
        """Every decoded client message so far, in order, in JSON shape."""
        with self._cond:
            return [r.message for r in self.received if r.message is not None]

    def requests(self, name: str | None = None) -> list[IncomingRequest]:
        """Every request (single and stream) so far, optionally only ``name``."""
        out = []
        with self._cond:
            for r in self.received:
                req = _as_request(r.message, self.connections[r.connection])
                if req is not None and (name is None or req.name == name):
                    out.append(req)
        return out

    def events(self) -> list[Any]:
        """Every client-sent event (``CSE`` in JSON shape) so far."""
        with self._cond:
            return [r.message["Event"] for r in self.received if isinstance(r.message, dict) and "Event" in r.message]

    def job_messages(self) -> list[Any]:
        return [e["JobMessage"] for e in self.events() if isinstance(e, dict) and "JobMessage" in e]

    def wait_until(self, predicate: Callable[[], Any], timeout: float = 5.0) -> Any:
        """Block until ``predicate()`` is truthy (rechecked whenever something
        arrives) and return its value; TimeoutError after ``timeout`` seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("fake service: condition not met in time")
                self._cond.wait(min(left, 0.05))

    async def wait_until_async(self, predicate: Callable[[], Any], timeout: float = 5.0) -> Any:
        """``wait_until`` for asyncio code: it never blocks the running loop."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError("fake service: condition not met in time")
            await asyncio.sleep(0.005)

    def check(self) -> None:
        """Raise if the client sent something undecodable or a script failed."""
        with self._cond:
            problems = list(self.problems)
        if problems:
            raise AssertionError("fake service problems:\n  " + "\n  ".join(problems))

    def _problem(self, text: str) -> None:
        log.warning("%s", text)
        self._record(lambda: self.problems.append(text))

    # --- acting from the test's thread --------------------------------------

    def _call(self, coro_fn, *args, timeout: float = 5.0):
        if self._loop is None:
            raise RuntimeError("fake service not started")
        return asyncio.run_coroutine_threadsafe(coro_fn(*args), self._loop).result(timeout)

    def send(self, action: Any, connection: int = -1) -> None:
        """Perform a reply action (``Send``, ``RawFrame``, ``Close``, ``Drop``,
        a dict taken as a ``ServerMessage``, ...) on a connection now."""
        conn = self.connections[connection]
        if isinstance(action, dict):
            action = Send(action)
        try:
            self._call(self._perform_control, conn, action)
        except ConnectionClosed:
            pass  # the client hung up first, as a message it refuses makes it do

    def drop_all(self) -> None:
        """End every open connection at once (the service vanishes)."""
        for conn in list(self.connections):
            if conn.ws is not None and not conn.closed:
                self._call(self._perform_control, conn, Drop())

    # --- upgrade -------------------------------------------------------------

    def _process_request(self, ws: ServerConnection, request):
        target = request.path
        split = urllib.parse.urlsplit(target)
        conn = Connection(
            index=len(self.connections),
            target=target,
            path=split.path,
            query=urllib.parse.parse_qsl(split.query, keep_blank_values=True),
            headers=list(request.headers.raw_items()),
            offered=[
                p.strip()
                for value in request.headers.get_all("Sec-WebSocket-Protocol")
                for p in value.split(",")
                if p.strip()
            ],
            ws=ws,
        )
        ws.fake_connection = conn  # type: ignore[attr-defined]
        # The sub-protocol is chosen here rather than by the websocket library,
        # whose header parser only takes RFC 7230 tokens and so refuses
        # "application/postcard" (the slash is not a token character).
        conn.subprotocol = self._choose_subprotocol(conn.offered)
        if "Sec-WebSocket-Protocol" in request.headers:
            del request.headers["Sec-WebSocket-Protocol"]
        self._record(lambda: self.connections.append(conn))

        # Written straight to the transport: the library writes its own answer later.
        ws.transport.write(self.interim)
        if self.raw_answer is not None:
            return self._raw_answer(ws, conn)
        status, body = None, ""
        if conn.path != self.path:
            status, body = http.HTTPStatus.NOT_FOUND, "no such endpoint\n"
        elif self.refuse is not None:
            status, body = self.refuse if isinstance(self.refuse, tuple) else (self.refuse, "")
        elif self.expect_api_key is not None and f"Bearer {self.expect_api_key}" not in conn.header("Authorization"):
            status, body = http.HTTPStatus.UNAUTHORIZED, "invalid api key\n"
        if status is None:
            return None
        conn.refused = int(status)
        conn.subprotocol = None
        conn.closed = True
        return ws.respond(status, body)

    async def _raw_answer(self, ws: ServerConnection, conn: Connection):
        """Writes the raw answer and holds the connection until the client closes it or
        the service stops."""
        head = self.raw_answer[0].split(b"\r\n", 1)[0].split(b" ")
        conn.refused = int(head[1]) if len(head) > 1 and head[1].isdigit() and head[1] != b"101" else None
        conn.subprotocol = None
        stop = asyncio.ensure_future(self._stop.wait())

        async def write_pieces():
            for piece in self.raw_answer:
                if isinstance(piece, Delay):
                    await asyncio.sleep(piece.seconds)
                elif isinstance(piece, Drop):
                    # What was written goes out first, then the end of the stream (a reset
                    # throws it away).
                    if piece.reset:
                        sock = ws.transport.get_extra_info("socket")
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        ws.transport.abort()
                    else:
                        ws.transport.close()
                elif not ws.transport.is_closing():
                    ws.transport.write(piece)
            await asyncio.Future()  # then held open

        writer = asyncio.ensure_future(write_pieces())
        try:
            await asyncio.wait({ws.connection_lost_waiter, stop, writer}, return_when=asyncio.FIRST_COMPLETED)
        finally:
            stop.cancel()
            writer.cancel()
        conn.closed = True
        # The library sends an answer of its own once this returns: the connection is gone
        # by then, so nothing more reaches the client.
        ws.transport.abort()
        return ws.respond(http.HTTPStatus.FORBIDDEN, "")

    def _choose_subprotocol(self, offered: list[str]) -> str | None:
        if self.subprotocol == CHOOSE:
            return next((c for c in (POSTCARD, JSON_FORMAT) if c in offered), None)
        return self.subprotocol

    def _process_response(self, ws: ServerConnection, request, response):
        conn: Connection = ws.fake_connection  # type: ignore[attr-defined]
        if response.status_code == http.HTTPStatus.SWITCHING_PROTOCOLS and conn.subprotocol is not None:
            response.headers["Sec-WebSocket-Protocol"] = conn.subprotocol
        if response.status_code == http.HTTPStatus.SWITCHING_PROTOCOLS and self.extensions is not None:
            response.headers["Sec-WebSocket-Extensions"] = self.extensions
        return None

    # --- one connection ------------------------------------------------------

    async def _serve_connection(self, ws: ServerConnection) -> None:
        conn: Connection = ws.fake_connection  # type: ignore[attr-defined]
        tasks: set[asyncio.Task] = set()
        reader = asyncio.create_task(self._read_loop(ws, conn, tasks))
        # The handshake waits (for the JobRequest, in Delay steps) while the
        # reader records what arrives; whichever ends first decides: a closed
        # connection abandons the handshake.
        handshake = asyncio.create_task(self._run_handshake(conn))
        try:
            done, _ = await asyncio.wait({handshake, reader}, return_when=asyncio.FIRST_COMPLETED)
            if handshake in done and handshake.result():
                await reader
        except ConnectionClosed:
            pass
        except (EncodeError, TypeError, ValueError) as e:
            self._problem(f"connection {conn.index}: handshake step is not valid: {e}")
        finally:
            handshake.cancel()
            reader.cancel()
            for t in list(tasks):
                t.cancel()
            self._record(lambda: setattr(conn, "closed", True))

    async def _run_handshake(self, conn: Connection) -> bool:
        """Perform the handshake steps; False when a step ended the connection."""
        for step in self.handshake:
            if isinstance(step, Hash):
                await self._send_hash(conn, step)
            elif isinstance(step, AwaitJobRequest):
                await conn.job_request.wait()
            elif isinstance(step, Log):
                await self._send_message(conn, {"Event": {"Log": step.text}}, None)
            elif isinstance(step, SessionId):
                sid = step.value if step.value is not None else self.session_id
                sid = str(uuidlib.UUID(str(sid))) if sid is not None else str(uuidlib.uuid4())
                conn.session_id = sid
                await self._send_message(conn, {"Event": {"SessionId": sid}}, None)
            else:
                await self._perform_control(conn, step)
                if isinstance(step, (Close, Drop, EndStream)):
                    return False
        return True

    async def _send_hash(self, conn: Connection, step: Hash) -> None:
        value = step.value if step.value is not None else self.protocol_hash
        form = step.form or self.hash_form
        if form == "text":
            await self._send_frame(conn, value, value)
        else:
            await self._send_message(conn, {"Raw": value}, form)

    async def _read_loop(self, ws: ServerConnection, conn: Connection, tasks: set) -> None:
        try:
            async for data in ws:
                rec = self._decode_frame(conn, data)
                rec.frames = ws.frame_counts.popleft() if ws.frame_counts else 1
                if self.record:
                    self._record(lambda: (self.received.append(rec), conn.messages.append(rec)))
                self.count += 1
                if rec.error is not None:
                    self._problem(f"connection {conn.index}: undecodable message: {rec.error}")
                    continue
                if rec.trailing:
                    self._problem(f"connection {conn.index}: {rec.trailing} bytes after a message")
                msg = rec.message
                if "Event" in msg:
                    if isinstance(msg["Event"], dict) and "JobRequest" in msg["Event"]:
                        conn.job_request.set()
                    continue
                req = _as_request(msg, conn)
                task = asyncio.create_task(self._answer(conn, req))
                tasks.add(task)
                task.add_done_callback(tasks.discard)
        except ConnectionClosed:
            pass

    def _decode_frame(self, conn: Connection, data: bytes | str) -> Received:
        frame = "text" if isinstance(data, str) else "binary"
        rec = Received(conn.index, frame, data)
        try:
            if frame == "binary" and conn.subprotocol != JSON_FORMAT:
                rec.message, rec.trailing = protocol.decode_with_rest(protocol.ClientMessage, data)
            else:
                text = data if isinstance(data, str) else data.decode("utf-8")
                value = json.loads(text)
                rec.message = protocol.ClientMessage.normalize(value, "ClientMessage")
        except (DecodeError, EncodeError, ValueError) as e:
            rec.error = f"{type(e).__name__}: {e}"
        return rec

    # --- replies -------------------------------------------------------------

    def _handler_for(self, req: IncomingRequest) -> Any:
        for key in (req.name, next(iter(req.body)) if isinstance(req.body, dict) else req.body, None):
            if key in self._handlers:
                return self._handlers[key]
        return _MISSING

    async def _answer(self, conn: Connection, req: IncomingRequest) -> None:
        handler = self._handler_for(req)
        if handler is _MISSING:
            self._record(lambda: self.unhandled.append(req.name))
            reply: Any = Err(f"fake service has no reply for {req.name}")
        elif callable(handler):
            try:
                reply = handler(req)
                if inspect.isawaitable(reply):
                    reply = await reply
            except Exception as e:
                self._problem(f"handler for {req.name} failed: {type(e).__name__}: {e}")
                reply = Err(f"fake service handler for {req.name} failed: {e}")
        else:
            reply = handler
        try:
            await self._perform(conn, req, reply)
        except ConnectionClosed:
            pass
        except (EncodeError, TypeError, ValueError) as e:
            self._problem(f"reply to {req.name} (id {req.id}) is not valid: {e}")

    async def _perform(self, conn: Connection, req: IncomingRequest, reply: Any) -> None:
        if isinstance(reply, (list, tuple)):
            for item in reply:
                await self._perform(conn, req, item)
        elif isinstance(reply, (Delay, Hold)):
            await _wait(reply)
            if reply.then is not None:
                await self._perform(conn, req, reply.then)
        elif isinstance(reply, Stream):
            rid = req.id if reply.id is None else reply.id
            for item in reply.items:
                await self._perform_stream_item(conn, rid, item, reply.wire)
            if reply.finish:
                await self._send_message(conn, {"StreamResponse": {"id": rid, "body": "Finish"}}, reply.wire)
        elif isinstance(reply, (dict, str, Ok, Err)):
            result, rid, wire = _result(reply, req.id)
            if req.stream:
                await self._send_message(conn, {"StreamResponse": {"id": rid, "body": {"Item": result}}}, wire)
                await self._send_message(conn, {"StreamResponse": {"id": rid, "body": "Finish"}}, wire)
            else:
                await self._send_message(conn, {"Response": {"id": rid, "body": result}}, wire)
        elif reply is None:
            raise ValueError("the handler returned None (use NoReply() to leave a request unanswered)")
        else:
            await self._perform_control(conn, reply)

    async def _perform_stream_item(self, conn: Connection, rid: int, item: Any, wire: str | None) -> None:
        if isinstance(item, (Delay, Hold)):
            await _wait(item)
            if item.then is not None:
                await self._perform_stream_item(conn, rid, item.then, wire)
        elif isinstance(item, (dict, str, Ok, Err)):
            result, _, item_wire = _result(item, rid)
            await self._send_message(conn, {"StreamResponse": {"id": rid, "body": {"Item": result}}}, item_wire or wire)
        else:
            await self._perform_control(conn, item)

    async def _perform_control(self, conn: Connection, action: Any) -> None:
        ws = conn.ws
        if isinstance(action, NoReply):
            return
        if isinstance(action, (Delay, Hold)):
            await _wait(action)
            if action.then is not None:
                await self._perform_control(conn, action.then)
        elif isinstance(action, Send):
            await self._send_message(conn, action.message, action.wire)
        elif isinstance(action, RawFrame):
            await self._send_frame(conn, action.data, action.data)
        elif isinstance(action, RawBytes):
            self._record(lambda: conn.sent.append(action.data))
            ws.transport.write(action.data)
        elif isinstance(action, Close):
            await ws.close(action.code, action.reason)
        elif isinstance(action, Drop):
            if action.reset:
                sock = ws.transport.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            ws.transport.abort()
        elif isinstance(action, EndStream):
            ws.transport.write_eof()
        elif isinstance(action, Deaf):
            ws.transport.pause_reading()
            self._record(lambda: setattr(conn, "deaf", True))
        elif isinstance(action, Hear):
            self._record(lambda: setattr(conn, "deaf", False))
            ws.transport.resume_reading()
        elif isinstance(action, Ping):
            data = frame(0x9, action.payload)
            self._record(lambda: conn.sent.append(data))
            ws.transport.write(data)
        elif isinstance(action, Flush):
            while ws.transport.get_write_buffer_size() > 0 and not ws.transport.is_closing():
                await asyncio.sleep(0.005)
        else:
            raise TypeError(f"not a reply: {action!r}")

    async def _send_message(self, conn: Connection, message: Any, wire: str | None) -> None:
        message = protocol.ServerMessage.normalize(message, "ServerMessage")
        wire = wire or self.wire
        if wire == "binary" or (wire == "auto" and protocol.has_non_finite(message)):
            data: bytes | str = protocol.encode_server_message(message)
        else:
            data = protocol.to_json_text(message)
        await self._send_frame(conn, data, message)

    async def _send_frame(self, conn: Connection, data: Any, shown: Any) -> None:
        if self.record:
            self._record(lambda: conn.sent.append(shown))
        # a list or tuple of fragments goes out as one fragmented message
        await conn.ws.send(iter(data) if isinstance(data, (list, tuple)) else data)


async def _wait(step: Delay | Hold) -> None:
    if isinstance(step, Delay):
        await asyncio.sleep(step.seconds)
    else:
        await step.gate.wait()


def _result(reply: Any, default_id: int) -> tuple[Any, int, str | None]:
    """The ResponseResult, the id and the wire override of a single reply."""
    if isinstance(reply, dict):
        return {"Ok": reply}, default_id, None
    if isinstance(reply, str):
        return {"Err": reply}, default_id, None
    rid = default_id if reply.id is None else reply.id
    if isinstance(reply, Ok):
        return {"Ok": reply.response}, rid, reply.wire
    return {"Err": reply.text}, rid, reply.wire


def _as_request(message: Any, connection: Connection | None = None) -> IncomingRequest | None:
    if not isinstance(message, dict):
        return None
    kind = next(iter(message))
    if kind not in ("Request", "StreamRequest"):
        return None
    body = message[kind]["body"]
    name, payload = _innermost(body)
    return IncomingRequest(
        id=message[kind]["id"],
        stream=kind == "StreamRequest",
        body=body,
        name=name,
        payload=payload,
        connection=connection,
    )


def _innermost(body: Any) -> tuple[str, Any]:
    """("GetGraderConfig", {...}) for a front request, ("Spawn", {...}) else."""
    if isinstance(body, str):
        return body, None
    name, payload = next(iter(body.items()))
    if name == "FrontRequest":
        _, inner = next(iter(payload.items()))
        return next(iter(inner.items()))
    return name, payload
