"""What a recipe author would write without the library: an asyncio client over the
``websockets`` package that speaks just enough of the service's binary protocol to open a
session and tokenize a text, with an encoder and a decoder written by hand for that one
request and its reply. The benchmark runs it beside the library against the same service.
"""

from __future__ import annotations

import asyncio

from websockets.asyncio.client import ClientConnection, connect

JOB_REQUEST = bytes([2, 1, 1])  # Event, JobRequest, num_gpus 1


def varint(value: int) -> bytes:
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def text(value: str) -> bytes:
    raw = value.encode()
    return varint(len(raw)) + raw


def encode_tokenize(request_id: int, model: str, data: str) -> bytes:
    # Request, id, then Request::FrontRequest (15), ModelReq (0), Tokenize (0), its fields.
    return b"\x00" + varint(request_id) + b"\x0f\x00\x00" + text(model) + text(data)


def read_varint(data: bytes, at: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, at
        shift += 7


def decode_reply(data: bytes) -> tuple[int, list[int] | str]:
    """(request id, token ids) of a Response with an IntArray, (id, text) of an error reply."""
    if data[0] != 0:
        raise ValueError(f"not a response: {data[:16]!r}")
    request_id, at = read_varint(data, 1)
    if data[at] == 1:  # Err
        n, at = read_varint(data, at + 1)
        return request_id, data[at : at + n].decode()
    if data[at + 1] != 0:
        raise ValueError("reply is not an IntArray")
    count, at = read_varint(data, at + 2)
    tokens = []
    for _ in range(count):
        token, at = read_varint(data, at)
        tokens.append(token)
    return request_id, tokens


class PlainSession:
    """One websocket; replies are matched to their callers by request id."""

    def __init__(self, ws: ClientConnection):
        self.ws = ws
        self.next_id = 0
        self.pending: dict[int, asyncio.Future] = {}
        self.reader = asyncio.create_task(self._read())

    @classmethod
    async def open(cls, address: str) -> "PlainSession":
        # No sub-protocol is offered: the package's header parser refuses "application/postcard"
        # (a slash is not a token character), and the benchmark service does without it.
        ws = await connect(
            address + "/api/v1/recipe?use_case=default&compute_pool=default",
            max_size=None,
            compression=None,
            ping_interval=None,
        )
        await ws.recv()  # the protocol hash
        await ws.send(JOB_REQUEST)
        await ws.recv()  # a log line
        await ws.recv()  # the session id
        return cls(ws)

    async def _read(self) -> None:
        async for message in self.ws:
            request_id, result = decode_reply(message)
            future = self.pending.pop(request_id)
            if isinstance(result, str):
                future.set_exception(RuntimeError(result))
            else:
                future.set_result(result)

    async def tokenize(self, model: str, data: str) -> list[int]:
        request_id = self.next_id
        self.next_id += 1
        future = asyncio.get_running_loop().create_future()
        self.pending[request_id] = future
        await self.ws.send(encode_tokenize(request_id, model, data))
        return await future

    async def close(self) -> None:
        await self.ws.close()
        self.reader.cancel()
