"""What a recipe author would write without the library: an asyncio client over the
``websockets`` package that speaks just enough of the service's binary protocol to open a
session and tokenize a text, with an encoder and a decoder written by hand for that one
request and its reply. The benchmark runs it beside the library against the same service.
"""

from __future__ import annotations

import asyncio
import struct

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


# --- the training call -------------------------------------------------------------------
# What the same recipe sends for a PPO step on a tokenized thread: the thread to serialize,
# then the training request built from the serialized weights, as the library builds it.

PER_TOKEN = 1  # TurnWeight flavor
PPO = "brevanto.loss/ppo_loss"


def varints(values) -> bytes:
    out = bytearray(varint(len(values)))
    append = out.append
    for value in values:
        while value >= 0x80:
            append((value & 0x7F) | 0x80)
            value >>= 7
        append(value)
    return bytes(out)


def floats(values) -> bytes:
    return varint(len(values)) + struct.pack(f"<{len(values)}f", *values)


def encode_serialize_tokenized(request_id: int, model: str, turns: list[tuple[str, list[int]]]) -> bytes:
    # Request, id, Request::FrontRequest (15), ModelReq (0), SerializeTokenizedThread (5); each
    # turn: (role, content, no patch indices, no patches), then its weight (PerToken, 1.0).
    out = [b"\x00", varint(request_id), b"\x0f\x00\x05", text(model), varint(len(turns))]
    for role, tokens in turns:
        out += [text(role), varints(tokens), b"\x00\x00", varint(PER_TOKEN), struct.pack("<f", 1.0)]
    return b"".join(out)


def encode_train(request_id: int, model: str, tokens: list[int], target: list[float], args: dict) -> bytes:
    # Request::TrainRequest (11): tag, tokens, no image tokens, target, qualifier, no adapter,
    # the loss arguments sorted by name (Floats 0, Float 2), cum_lens.
    out = [b"\x00", varint(request_id), b"\x0b", text(model), varints(tokens), b"\x00", floats(target), text(PPO),
           b"\x00", varint(len(args))]
    for name in sorted(args):
        value = args[name]
        out += [text(name), b"\x02" + struct.pack("<f", value) if isinstance(value, float) else b"\x00" + floats(value)]
    out.append(varints([0, len(tokens)]))
    return b"".join(out)


def read_varints(data: bytes, at: int) -> tuple[list[int], int]:
    count, at = read_varint(data, at)
    values = []
    for _ in range(count):
        value, at = read_varint(data, at)
        values.append(value)
    return values, at


def decode_serialized(data: bytes) -> tuple[list[int], list[float]]:
    """(tokens, weights) of a SerializedThread reply."""
    _, at = read_varint(data, 1)
    if data[at] != 0 or data[at + 1] != 13:
        raise ValueError(f"not a SerializedThread reply: {data[:16]!r}")
    tokens, at = read_varints(data, at + 2)
    n, at = read_varint(data, at)
    return tokens, list(struct.unpack_from(f"<{n}f", data, at))


def spread_shifted(values: list[float], weights: list[float]) -> list[float]:
    """The values at the weighted positions, zeros elsewhere, the first position dropped."""
    out = [0.0] * len(weights)
    it = iter(values)
    for i, w in enumerate(weights):
        if w != 0.0:
            out[i] = next(it)
    return out[1:]


class PlainTrainingSession(PlainSession):
    """Replies kept whole: the training call decodes them itself."""

    async def _read(self) -> None:
        async for message in self.ws:
            request_id, _ = read_varint(message, 1)
            self.pending.pop(request_id).set_result(message)

    async def call(self, encode) -> bytes:
        request_id = self.next_id
        self.next_id += 1
        future = asyncio.get_running_loop().create_future()
        self.pending[request_id] = future
        await self.ws.send(encode(request_id))
        return await future

    async def train_ppo(self, model: str, turns, logprobs, advantages, clip_range: float) -> None:
        reply = await self.call(lambda i: encode_serialize_tokenized(i, model, turns))
        tokens, weights = decode_serialized(reply)
        args = {"trajectory_logprobs": spread_shifted(logprobs, weights),
                "advantages": spread_shifted(advantages, weights), "clip_range": float(clip_range)}
        reply = await self.call(lambda i: encode_train(i, model, tokens, weights[1:], args))
        if reply[-3:] != b"\x00\x05\x00":  # Ok, Response::Result, UnitResult::Ok
            raise RuntimeError(f"training failed: {reply[:64]!r}")
