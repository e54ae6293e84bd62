"""What a scripted handler can answer, and the steps of the opening handshake.

A handler returns one of these (or a plain value, see ``FakeService.on``):

- a dict: a ``Response`` variant in JSON shape, sent as the ``Ok`` result;
- a str: an error text, sent as the ``Err`` result;
- ``Ok``/``Err``: the same with options (another request id, a wire format);
- ``Stream``: items of a streamed reply, ended by ``Finish`` unless told not to;
- ``Delay``: wait, then perform another reply;
- ``Hold``: wait until the test opens a ``Gate``, then perform another reply;
- ``NoReply``, ``Drop``, ``EndStream``, ``Close``: no answer, or the connection ends;
- ``Deaf``: the service reads nothing more, answering no close frame, until ``Hear``;
- ``Ping``: a ping frame (the client's pongs are recorded); ``Flush``: wait until everything
  sent has left (with ``Deaf`` and ``Hear`` around a reply: a single-loop service);
- ``Send``/``RawFrame``/``RawBytes``: any server message, any frame, any bytes (``frame``
  builds frames that break the protocol);
- a list or tuple: several of the above, performed in order.
"""

from __future__ import annotations

import asyncio
import threading
from dataclasses import dataclass, field
from typing import Any, Sequence


@dataclass
class Ok:
    """The successful reply ``response`` (a ``Response`` variant in JSON shape).

    ``id`` replaces the request's identifier (a reply nobody waits for);
    ``wire`` is "json", "binary" or "auto" for this message only."""

    response: Any
    id: int | None = None
    wire: str | None = None


@dataclass
class Err:
    """The service's error text as the reply."""

    text: str
    id: int | None = None
    wire: str | None = None


@dataclass
class Stream:
    """A streamed reply: each item is a reply (dict, str, ``Ok``, ``Err``), a
    ``Delay`` or a connection action. ``Finish`` follows unless ``finish`` is
    False. Sent as stream items even when the request asked for one reply."""

    items: Sequence[Any] = ()
    finish: bool = True
    id: int | None = None
    wire: str | None = None


@dataclass
class Delay:
    """Wait ``seconds`` (on the service's loop, other replies go on), then
    perform ``then`` (nothing when None)."""

    seconds: float
    then: Any = None


class Gate:
    """A barrier that a test opens from any thread; replies held behind it
    (``Hold``) go out once it is open. Waiting costs nothing while closed, so
    thousands of replies can be held at once."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._open = False
        self._waiters: list[tuple[asyncio.AbstractEventLoop, asyncio.Future]] = []

    @property
    def is_open(self) -> bool:
        return self._open

    def open(self) -> None:
        with self._lock:
            self._open = True
            waiters, self._waiters = self._waiters, []
        for loop, fut in waiters:
            loop.call_soon_threadsafe(_finish, fut)

    async def wait(self) -> None:
        loop = asyncio.get_running_loop()
        with self._lock:
            if self._open:
                return
            fut = loop.create_future()
            self._waiters.append((loop, fut))
        await fut


def _finish(fut: asyncio.Future) -> None:
    if not fut.done():
        fut.set_result(None)


@dataclass
class Hold:
    """Wait until ``gate`` is open, then perform ``then`` (nothing when None)."""

    gate: Gate
    then: Any = None


@dataclass
class NoReply:
    """Leave the request unanswered."""


@dataclass
class Drop:
    """End the TCP connection at once, without a closing handshake; with ``reset`` by a
    TCP reset (RST) whatever is still unread."""

    reset: bool = False


@dataclass
class EndStream:
    """End our side of the TCP stream (FIN) without a close frame, and keep the connection
    otherwise as it is."""


@dataclass
class Deaf:
    """Stop reading from the client while the TCP connection stays open, for good unless a
    later ``Hear`` follows: its close frame is never answered and its end of the stream never
    noticed, as a hung or hostile service behaves, and its sending blocks once the TCP buffers
    are full. Later actions still send."""


@dataclass
class Hear:
    """Read from the client again after ``Deaf``: what it sent meanwhile arrives now."""


@dataclass
class Ping:
    """Send a ping frame carrying ``payload`` (at most 125 bytes). The client's pongs are
    recorded in ``Connection.pongs``."""

    payload: bytes = b""


@dataclass
class Flush:
    """Wait until every byte sent so far has been taken by the client's side of the TCP
    connection. ``[Deaf(), <a large reply>, Flush(), Hear()]`` is a single-loop service: it
    reads nothing from the start of its reply until the whole reply has gone out."""


@dataclass
class Close:
    """Close the websocket with a closing handshake."""

    code: int = 1000
    reason: str = ""


@dataclass
class Send:
    """Send any ``ServerMessage`` given in JSON shape, for example
    {"Response": {"id": 99, "body": {"Err": "x"}}} or {"Event": {"Log": "hi"}}."""

    message: Any
    wire: str | None = None


@dataclass
class RawFrame:
    """Send ``data`` exactly as given: bytes as a binary frame, str as a text frame;
    a list or tuple of bytes (or of str) as one message in that many fragments."""

    data: bytes | str | list | tuple


@dataclass
class RawBytes:
    """Write ``data`` straight to the TCP stream, outside the websocket framing:
    broken frame headers, a frame cut short, bytes after a close."""

    data: bytes


def frame(opcode: int, payload: bytes = b"", *, fin: bool = True, rsv: int = 0, mask: bytes | None = None,
          length: int | None = None) -> bytes:
    """The bytes of one websocket frame as the service would send it, built by hand so that
    it can break every rule: any opcode (reserved ones too), reserved bits ``rsv`` (0-7), a
    control frame without ``fin`` or over 125 bytes, a masking key (which a service may
    not use), or a ``length`` that announces another size than the payload's."""
    size = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (rsv & 7) << 4 | opcode & 0xF])
    masked = 0x80 if mask is not None else 0
    if size < 126:
        head += bytes([masked | size])
    elif size < 1 << 16:
        head += bytes([masked | 126]) + size.to_bytes(2, "big")
    else:
        head += bytes([masked | 127]) + size.to_bytes(8, "big")
    if mask is not None:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


# --- handshake steps --------------------------------------------------------


@dataclass
class Hash:
    """Announce the protocol hash (the service's, unless ``value`` is given),
    as a bare text frame ("text"), a binary ``Raw`` envelope ("binary") or a
    JSON ``Raw`` envelope in a text frame ("json")."""

    value: str | None = None
    form: str | None = None


@dataclass
class AwaitJobRequest:
    """Wait until the client's ``JobRequest`` event has arrived."""


@dataclass
class Log:
    """Send a ``Log`` event with ``text``."""

    text: str


@dataclass
class SessionId:
    """Send the ``SessionId`` event (a fresh UUID unless ``value`` is given),
    which completes the client's connect step."""

    value: Any = None


def progress(current: int, total: int) -> dict:
    """A ``Progress`` response, as the spawn streams send them."""
    return {"Progress": {"current": current, "total": total, "unit": "Elements"}}


RESULT_OK: dict = {"Result": "Ok"}


def worker_error(*msg: str, status: Sequence[int] = (), rank: Sequence[int] = ()) -> dict:
    """A ``Result`` response that carries a worker error."""
    return {"Result": {"Error": {"msg": list(msg), "status": list(status), "rank": list(rank)}}}


@dataclass
class IncomingRequest:
    """One request as a handler sees it."""

    id: int
    stream: bool  # sent as StreamRequest
    body: Any  # the whole Request in JSON shape
    name: str  # the innermost variant name ("Spawn", "GetGraderConfig", ...)
    payload: Any  # the innermost variant's payload
    connection: Any = field(repr=False, default=None)
