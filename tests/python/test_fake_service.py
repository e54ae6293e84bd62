"""Tests of the loopback fake service itself: its decoder and encoder against
the documented byte vectors, and its handshake and replies seen through a raw
websocket client."""

import json
import re
import time

import pytest
import websockets.client
from websockets.exceptions import ConnectionClosed, InvalidStatus
from websockets.sync.client import connect

import solvane_fake
from solvane_fake import (
    Close,
    Deaf,
    Delay,
    DecodeError,
    Drop,
    EncodeError,
    FakeService,
    Flush,
    Gate,
    Hear,
    Hold,
    Ok,
    Ping,
    RawFrame,
    Stream,
    frame,
    progress,
    protocol as p,
    qoi,
)
from solvane_fake.kinds import BOOL, DURATION, ISIZE, TEXT, U32, U64, UUID, List, Opt

HASH = "0123456789abcdef0123456789abcdef01234567"
SID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def b(hexbytes: str) -> bytes:
    return bytes.fromhex(hexbytes)


# --- decoder and encoder ----------------------------------------------------

NOTHING_TRAIN = {"monitoring_link": None, "tot_num_samples": None, "processed_num_samples": None, "checkpoints": []}
PARAMS_2048 = {
    "stop_sequences": [],
    "max_num_tokens": 2048,
    "temperature": 1.0,
    "top_p": 1.0,
    "max_ttft_ms": 60000,
    "tool_uris": [],
}

VECTORS = [
    (U64, "00", 0),
    (U64, "FF FF FF FF FF FF FF FF FF 01", 2**64 - 1),
    (U32, "AC 02", 300),
    (ISIZE, "01", -1),
    (ISIZE, "80 01", 64),
    (Opt(TEXT), "00", None),
    (Opt(TEXT), "01 00", ""),
    (DURATION, "01 80 CA B5 EE 01", {"secs": 1, "nanos": 500_000_000}),
    (p.ClientMessage, "00 05 0C 02 6D 31", {"Request": {"id": 5, "body": {"DeallocModel": {"model_tag": "m1"}}}}),
    (
        p.ClientMessage,
        "01 AC 02 0C 02 6D 31",
        {"StreamRequest": {"id": 300, "body": {"DeallocModel": {"model_tag": "m1"}}}},
    ),
    (p.ClientMessage, "02 01 02", {"Event": {"JobRequest": {"num_gpus": 2}}}),
    (
        p.ClientMessage,
        "02 02 03 01 6A 01 65",
        {"Event": {"JobMessage": {"ReportError": {"job_id": "j", "error": "e"}}}},
    ),
    (p.CSE, "00 02 75 31 01 65 01 6E", {"Init": {"user_info": {"id": "u1", "email": "e", "name": "n"}}}),
    (p.CSE, "01 80 01", {"JobRequest": {"num_gpus": 128}}),
    (
        p.JobMessage,
        "02 01 6A 01 73 00 00 00 00 00",
        {"JobUpdate": {"job_id": "j", "stage_key": "s", "info": {"Train": NOTHING_TRAIN}}},
    ),
    (
        p.JobMessage,
        "01 01 6A 01 01 69 01 6E 03 00 00",
        {
            "RegisterJobArtifacts": {
                "job_id": "j",
                "artifacts": [{"id": "i", "name": "n", "kind": "Model", "uri": None, "metadata": None}],
            }
        },
    ),
    (p.GenerateParameters, "00 01 80 10 00 00 80 3F 00 00 80 3F E0 D4 03 00", PARAMS_2048),
    (p.Turn, "04 75 73 65 72 01 00 02 68 69", {"role": "user", "content": [{"Text": "hi"}]}),
    (p.TurnWeight, "01 00 00 80 3F", {"flavor": "PerToken", "mult": 1.0}),
    (p.TurnWeight, "00 00 00 00 3F", {"flavor": "LastToken", "mult": 0.5}),
    (
        p.TokenizedTurn,
        "09 61 73 73 69 73 74 61 6E 74 02 01 AC 02 01 01 01 01 00 00 00 3F",
        {"role": "assistant", "content": [1, 300], "patch_indices": [1], "patches": [[0.5]]},
    ),
    (
        p.SerializedThread,
        "02 01 02 02 00 00 00 00 00 00 80 3F 00 00",
        {"tokens": [1, 2], "weights": [0.0, 1.0], "patch_indices": [], "patches": []},
    ),
    (p.Request, "04 00", {"Signals": "Exit"}),
    (p.Request, "0F 00 03 02 6D 31", {"FrontRequest": {"ModelReq": {"GetStats": {"model_tag": "m1"}}}}),
    (p.Request, "0F 01 00", {"FrontRequest": {"GeneralReq": {"SpawnedModels": {}}}}),
    (
        p.Request,
        "0F 01 02 01 67 00",
        {"FrontRequest": {"GeneralReq": {"GetGraderConfig": {"grader_key": "g", "use_case": None}}}},
    ),
    (p.SSE, "01 10 67 E5 50 44 10 B1 42 6F 92 47 BB 68 0E 5F E0 C8", {"SessionId": SID}),
    (p.ServerMessage, "00 05 00 04 02 6F 6B", {"Response": {"id": 5, "body": {"Ok": {"StringResponse": "ok"}}}}),
    (p.ServerMessage, "00 05 01 03 65 72 72", {"Response": {"id": 5, "body": {"Err": "err"}}}),
    (p.ServerMessage, "01 07 01", {"StreamResponse": {"id": 7, "body": "Finish"}}),
    (p.ServerMessage, "02 00 02 68 69", {"Event": {"Log": "hi"}}),
    (p.ServerMessage, "03 04 64 6F 6E 65", {"Raw": "done"}),
    (p.Response, "05 00", {"Result": "Ok"}),
    (p.Response, "05 01 00 00 00", {"Result": {"Error": {"msg": [], "status": [], "rank": []}}}),
    (p.Response, "02 03 0A 00", progress(3, 10)),
    (p.Response, "06 00", {"SpawnResponse": {"kv_caches": None}}),
    (p.Response, "06 01 01 01 61 01", {"SpawnResponse": {"kv_caches": [["a", -1]]}}),
    (p.Response, "09 02 6D 31 02", {"CommandCompleted": {"model_tag": "m1", "dp_rank": 2}}),
]


@pytest.mark.parametrize("kind,hexbytes,value", VECTORS, ids=lambda x: getattr(x, "name", None))
def test_documented_vectors_decode_and_encode(kind, hexbytes, value):
    assert p.decode(kind, b(hexbytes)) == value
    assert p.encode(kind, value) == b(hexbytes)


def test_decoder_accepts_what_the_format_allows():
    assert p.decode(U32, b("80 00")) == 0  # longer than needed, within the width
    assert p.decode_with_rest(p.ServerMessage, b("01 07 01 FF FF")) == (
        {"StreamResponse": {"id": 7, "body": "Finish"}},
        2,
    )
    # 0 s and 1.5e9 ns is normalised into whole seconds
    assert p.decode(DURATION, b("00 80 DE A0 CB 05")) == {"secs": 1, "nanos": 500_000_000}
    assert p.decode(p.CSE, b("00 02 75 31 01 65 01 6E 99")) == p.decode(p.CSE, b("00 02 75 31 01 65 01 6E"))
    assert p.decode(p.SSE, b("00 00")) == {"Log": ""}
    assert p.decode(p.Response, b("02 03 0A 00"))["Progress"]["unit"] == "Elements"
    # f32 values come back in their shortest single-precision form
    assert p.decode(p.Response, b("01 01 CD CC CC 3D")) == {"FloatArray": [0.1]}
    dual = {"Floats": {"data": [0.5]}}
    assert p.decode(p.TrainRequest.fields[6][1], b("02 01 62 03 01 01 61 00 01 00 00 00 3F")) == {
        "b": {"Int": 1},
        "a": dual,
    }


@pytest.mark.parametrize(
    "kind,hexbytes,error",
    [
        (U32, "FF FF FF FF 1F", "OverlongVarint"),
        (U32, "FF FF FF FF 1F 00 00", "OverlongVarint"),
        (U64, "FF FF FF FF FF FF FF FF FF 02", "OverlongVarint"),
        (TEXT, "05 61 62 63", "TruncatedInput"),
        (TEXT, "02 FF FE", "InvalidUtf8"),
        (BOOL, "02", "InvalidBool"),
        (Opt(TEXT), "02", "InvalidOptionTag"),
        (UUID, "0F" + " 00" * 15, "InvalidValue"),
        (UUID, "10" + " 00" * 15, "TruncatedInput"),
        (DURATION, "FF FF FF FF FF FF FF FF FF 01 FF A7 D6 B9 07", "InvalidValue"),
        (List(U32), "C0 84 3D 01 02 03", "TruncatedInput"),
        (p.Response, "", "TruncatedInput"),
        (p.Response, "13", "InvalidValue"),
        (p.Response, "FF FF FF FF 0F", "InvalidValue"),
        (p.Response, "05 02", "InvalidValue"),
        (p.Response, "02 03 0A 01", "InvalidValue"),
        (p.Response, "0F 02", "InvalidBool"),
        (p.Response, "06 02", "InvalidOptionTag"),
        (p.ServerMessage, "04", "InvalidValue"),
        (p.ServerMessage, "00 80", "TruncatedInput"),
        (p.SSE, "01 0F" + " 00" * 15, "InvalidValue"),
        (p.ClientMessage, "03", "InvalidValue"),
        # an image field must hold a QOI file
        (p.ClientMessage, "00 00 10 00 01 6D 04 61 62 63 64", "InvalidValue"),
    ],
)
def test_decoder_refuses_malformed_input(kind, hexbytes, error):
    with pytest.raises(DecodeError) as caught:
        p.decode(kind, b(hexbytes))
    assert caught.value.kind == error


def test_image_fields_carry_qoi_files():
    rgba = bytes([255, 0, 0, 255, 0, 255, 0, 128])
    data = qoi.encode_qoi(2, 1, 4, rgba)
    assert data[:14] == b("71 6F 69 66 00 00 00 02 00 00 00 01 04 00")
    assert qoi.decode_qoi(data) == qoi.QoiImage(2, 1, 4, rgba)
    rgb = bytes(range(30)) * 2 + bytes(60)  # runs, repeats and changes
    assert qoi.decode_qoi(qoi.encode_qoi(10, 4, 3, rgb)).pixels == rgb
    turn = {"role": "user", "content": [{"Image": list(data)}, {"Text": "what is it?"}]}
    assert p.decode(p.Turn, p.encode(p.Turn, turn)) == turn
    for broken in (data[:-1], b"qoif" + data[4:13] + b"\x05" + data[14:], data.replace(b"qoif", b"qoix")):
        with pytest.raises(ValueError):
            qoi.decode_qoi(broken)


def test_scripted_values_are_checked_before_sending():
    minimal = {"CreateResponse": {"completion": "x", "finish_reason": "stop"}}
    assert p.ServerMessage.normalize({"Response": {"id": 1, "body": {"Ok": minimal}}}, "m") == {
        "Response": {
            "id": 1,
            "body": {
                "Ok": {
                    "CreateResponse": {
                        "completion": "x",
                        "finish_reason": "stop",
                        "usage": None,
                        "uuid": None,
                        "timings": None,
                    }
                }
            },
        }
    }
    for wrong in (
        {"StringRespons": "x"},  # no such variant
        {"CreateResponse": {"completion": "x"}},  # required field missing
        {"IntArray": [-1]},  # out of range
        {"Result": {"Ok": 1}},  # unit variant with a payload
        {"SaveResponse": {"final_model_key": "k", "extra": 1}},  # unknown field
    ):
        with pytest.raises(EncodeError):
            p.encode(p.Response, wrong)


# --- the service through a raw websocket client -----------------------------


@pytest.fixture
def raw_connect(monkeypatch):
    """Connect like the client: offering "application/postcard", which the
    websocket library's own header check does not accept as a token."""
    monkeypatch.setattr(
        websockets.client.ClientProtocol,
        "process_subprotocol",
        lambda self, headers: headers.get("Sec-WebSocket-Protocol"),
    )

    def open_(service, query="", headers=(), path="/api/v1/recipe"):
        return connect(
            service.address + path + query,
            additional_headers=[*headers, ("Sec-WebSocket-Protocol", "application/postcard")],
            compression=None,
            open_timeout=5,
        )

    return open_


def job_request(num_gpus=1) -> bytes:
    return p.encode_client_message({"Event": {"JobRequest": {"num_gpus": num_gpus}}})


def read(ws):
    """The next server message in JSON shape, and its frame kind."""
    data = ws.recv(timeout=5)
    if isinstance(data, bytes):
        return p.decode_server_message(data), "binary"
    return data, "text"


def open_session(ws):
    """The client's side of the default handshake; returns the session id."""
    assert read(ws)[0] in (HASH, {"Raw": HASH})
    ws.send(job_request())
    events = []
    for _ in range(2):
        msg = read(ws)[0]
        events.append(json.loads(msg) if isinstance(msg, str) else msg)
    assert "Log" in events[0]["Event"]
    return events[1]["Event"]["SessionId"]


def test_handshake_sequence_and_upgrade_record(make_fake_service, raw_connect):
    service = make_fake_service(protocol_hash=HASH, logs=["first", "second"], session_id=SID)
    with raw_connect(
        service,
        query="?use_case=u&x&compute_pool=c",
        headers=[("Authorization", "mine"), ("cf-access-token", "t"), ("Authorization", "Bearer k")],
    ) as ws:
        assert ws.subprotocol == "application/postcard"
        assert read(ws) == (HASH, "text")
        with pytest.raises(TimeoutError):  # nothing more until the JobRequest
            ws.recv(timeout=0.2)
        ws.send(job_request(2))
        assert read(ws) == ('{"Event":{"Log":"first"}}', "text")
        assert read(ws) == ('{"Event":{"Log":"second"}}', "text")
        assert read(ws) == ('{"Event":{"SessionId":"%s"}}' % SID, "text")

    conn = service.connections[0]
    assert (conn.path, conn.query) == ("/api/v1/recipe", [("use_case", "u"), ("x", ""), ("compute_pool", "c")])
    assert conn.params["compute_pool"] == "c"
    assert conn.header("authorization") == ["mine", "Bearer k"]
    assert conn.header("CF-Access-Token") == ["t"]
    assert (conn.offered, conn.subprotocol, conn.session_id) == (["application/postcard"], "application/postcard", SID)
    assert service.events() == [{"JobRequest": {"num_gpus": 2}}]
    service.wait_until(lambda: conn.closed)


@pytest.mark.parametrize(
    "options,expected",
    [
        ({"hash_form": "binary"}, ({"Raw": HASH}, "binary")),
        ({"hash_form": "json"}, ('{"Raw":"%s"}' % HASH, "text")),
        ({"wire": "binary", "hash_form": "binary"}, ({"Raw": HASH}, "binary")),
    ],
)
def test_hash_and_events_in_other_forms(make_fake_service, raw_connect, options, expected):
    service = make_fake_service(protocol_hash=HASH, session_id=SID, **options)
    with raw_connect(service) as ws:
        assert read(ws) == expected
        ws.send(job_request())
        if options.get("wire") == "binary":
            assert read(ws)[0] == {"Event": {"Log": "fake service: resources ready"}}
            assert read(ws) == ({"Event": {"SessionId": SID}}, "binary")


@pytest.mark.parametrize(
    "close_early,frames_before_close",
    [("before_hash", 0), ("after_hash", 1), ("before_session_id", 2)],
)
def test_handshake_that_closes_early(make_fake_service, raw_connect, close_early, frames_before_close):
    service = make_fake_service(protocol_hash=HASH, close_early=close_early)
    with raw_connect(service) as ws:
        try:
            ws.send(job_request())
        except ConnectionClosed:  # already closed: sending is not the point here
            pass
        got = []
        with pytest.raises(ConnectionClosed):
            while True:
                got.append(ws.recv(timeout=5))
    assert len(got) == frames_before_close
    assert all(c.session_id is None for c in service.connections)


def test_wrong_hash_is_announced_as_given(make_fake_service, raw_connect):
    service = make_fake_service(protocol_hash=HASH.upper())
    with raw_connect(service) as ws:
        assert read(ws) == (HASH.upper(), "text")


@pytest.mark.parametrize(
    "options,path,headers,status,body",
    [
        ({"refuse": 401}, "/api/v1/recipe", [], 401, b""),
        ({"refuse": (401, "go away")}, "/api/v1/recipe", [], 401, b"go away"),
        ({"expect_api_key": "k"}, "/api/v1/recipe", [("Authorization", "Bearer other")], 401, b"invalid api key\n"),
        ({}, "//api/v1/recipe", [], 404, b"no such endpoint\n"),
    ],
)
def test_refused_upgrades(make_fake_service, raw_connect, options, path, headers, status, body):
    service = make_fake_service(protocol_hash=HASH, **options)
    with pytest.raises(InvalidStatus) as refused:
        raw_connect(service, path=path, headers=headers)
    assert (refused.value.response.status_code, refused.value.response.body) == (status, body)
    assert service.connections[0].refused == status


def test_api_key_accepted_when_it_matches(make_fake_service, raw_connect):
    service = make_fake_service(protocol_hash=HASH, expect_api_key="k")
    with raw_connect(service, headers=[("Authorization", "Bearer k")]) as ws:
        assert read(ws) == (HASH, "text")


def request(rid, body, stream=False) -> bytes:
    return p.encode_client_message({"StreamRequest" if stream else "Request": {"id": rid, "body": body}})


DEALLOC = {"DeallocModel": {"model_tag": "m1"}}
GRADER = {"FrontRequest": {"GeneralReq": {"GetGraderConfig": {"grader_key": "g", "use_case": None}}}}
STATS = {"FrontRequest": {"ModelReq": {"GetStats": {"model_tag": "m1"}}}}


def test_scripted_replies(make_fake_service, raw_connect):
    service = make_fake_service(protocol_hash=HASH, wire="binary")
    service.on("DeallocModel", {"Result": "Ok"})
    service.on("GetGraderConfig", lambda req: "no grader " + req.payload["grader_key"])
    service.on("FrontRequest", Ok({"IntArray": [1]}, id=99))  # a reply nobody waits for
    spawn_items = [progress(1, 2), Delay(0.01, progress(2, 2)), "worker failed", {"Result": "Ok"}]
    service.on("Spawn", Stream(spawn_items))

    async def later(req):
        return Delay(0.3, {"StringResponse": "slow"})

    service.on("SerializedPython", later)
    with raw_connect(service) as ws:
        open_session(ws)
        ws.send(request(0, {"SerializedPython": {"serialized_body": "x"}}))
        ws.send(request(1, DEALLOC))
        ws.send(request(2, GRADER))
        ws.send(request(3, STATS))
        ws.send(request(4, {"Signals": "Exit"}))
        replies = {}
        for _ in range(4):
            msg, frame = read(ws)
            assert frame == "binary"
            replies[msg["Response"]["id"]] = msg["Response"]["body"]
        assert replies == {
            1: {"Ok": {"Result": "Ok"}},
            2: {"Err": "no grader g"},
            99: {"Ok": {"IntArray": [1]}},
            4: {"Err": "fake service has no reply for Signals"},
        }
        assert read(ws)[0] == {"Response": {"id": 0, "body": {"Ok": {"StringResponse": "slow"}}}}

        spawn = {"Spawn": p.decode(p.Spawn, p.encode(p.Spawn, SPAWN))}
        ws.send(request(5, spawn, stream=True))
        stream = [read(ws)[0]["StreamResponse"] for _ in range(5)]
        assert [s["id"] for s in stream] == [5] * 5
        assert [s["body"] for s in stream] == [
            {"Item": {"Ok": progress(1, 2)}},
            {"Item": {"Ok": progress(2, 2)}},
            {"Item": {"Err": "worker failed"}},
            {"Item": {"Ok": {"Result": "Ok"}}},
            "Finish",
        ]
    assert service.unhandled == ["Signals"]
    assert [r.name for r in service.requests()] == [
        "SerializedPython", "DeallocModel", "GetGraderConfig", "GetStats", "Signals", "Spawn"
    ]
    assert service.requests("Spawn")[0].stream and service.requests("Spawn")[0].payload == SPAWN


SPAWN = {
    "model_tag": "m1",
    "model_config": None,
    "model_path": "model_registry://x",
    "tp": 1,
    "pp": 1,
    "dp": 0,
    "tokenizer": "",
    "tokenizer_pretrained": True,
    "kv_cache_len": 131072,
    "max_seqlen_train": 0,
    "max_seqlen_inf": 0,
    "num_adapters": 0,
    "max_tokens_in_inf_batch": 4096,
    "max_tokens_in_train_batch": 0,
    "request_id": None,
    "is_bidirectional": False,
    "is_trainable": False,
    "spawn_lora": False,
    "override_with_scalar_head": False,
    "api_key": None,
    "ranks": None,
    "extra_params": '{"a":1}',
}


def test_json_replies_switch_to_binary_only_when_needed(make_fake_service, raw_connect):
    service = make_fake_service(protocol_hash=HASH)
    service.on("GetStats", lambda req: {"FloatArray": [0.25, float(req.payload["model_tag"] == "nan") * float("nan")]})
    service.default(Ok({"FloatArray": [0.25]}))
    with raw_connect(service) as ws:
        open_session(ws)
        ws.send(request(0, DEALLOC))
        assert read(ws) == ('{"Response":{"id":0,"body":{"Ok":{"FloatArray":[0.25]}}}}', "text")
        ws.send(request(1, {"FrontRequest": {"ModelReq": {"GetStats": {"model_tag": "nan"}}}}))
        msg, frame = read(ws)
        assert frame == "binary" and msg["Response"]["body"]["Ok"]["FloatArray"][1] != 0.0


@pytest.mark.parametrize("action", [Drop(), Close(1011, "bye")])
def test_connection_ends_mid_request(make_fake_service, raw_connect, action):
    service = make_fake_service(protocol_hash=HASH)
    service.on("DeallocModel", [Delay(0.05), action])
    with raw_connect(service) as ws:
        open_session(ws)
        ws.send(request(0, DEALLOC))
        with pytest.raises(ConnectionClosed):
            ws.recv(timeout=5)
    service.wait_until(lambda: service.connections[0].closed)


def test_actions_from_the_test_thread(make_fake_service, raw_connect):
    service = make_fake_service(protocol_hash=HASH)
    with raw_connect(service) as ws:
        open_session(ws)
        service.send({"Event": {"Log": "late"}})
        service.send(RawFrame(b"\x04"))
        assert read(ws) == ('{"Event":{"Log":"late"}}', "text")
        assert ws.recv(timeout=5) == b"\x04"
        ws.send(p.encode_client_message({"Event": {"JobMessage": {"ReportError": {"job_id": "j", "error": "e"}}}}))
        assert service.wait_until(service.job_messages) == [{"ReportError": {"job_id": "j", "error": "e"}}]
        service.drop_all()
        with pytest.raises(ConnectionClosed):
            ws.recv(timeout=5)


def test_undecodable_messages_and_broken_scripts_fail_the_check(raw_connect):
    with FakeService(protocol_hash=HASH) as service:
        service.on("DeallocModel", {"NoSuchResponse": 1})
        with raw_connect(service) as ws:
            open_session(ws)
            ws.send(b"\x00\x05\x0c\x02m")  # cut short inside the model tag
            ws.send(request(0, DEALLOC) + b"\x00")
            service.wait_until(lambda: len(service.problems) == 3)
    assert service.received[1].error.startswith("DecodeError")
    assert service.received[2].trailing == 1
    with pytest.raises(AssertionError, match="NoSuchResponse"):
        service.check()


async def test_usable_from_asyncio_code(raw_connect):
    started = time.monotonic()
    with FakeService(protocol_hash=HASH) as service:
        with raw_connect(service) as ws:
            assert read(ws) == (HASH, "text")
            ws.send(job_request(3))
            await service.wait_until_async(lambda: service.events())
    assert service.events() == [{"JobRequest": {"num_gpus": 3}}]
    assert time.monotonic() - started < 5


def test_replies_held_behind_a_gate(make_fake_service, raw_connect):
    gate = Gate()
    service = make_fake_service(protocol_hash=HASH)
    service.on("DeallocModel", Hold(gate, {"Result": "Ok"}))
    with raw_connect(service) as ws:
        open_session(ws)
        for rid in range(200):
            ws.send(request(rid, DEALLOC))
        service.wait_until(lambda: len(service.requests()) == 200)
        with pytest.raises(TimeoutError):
            ws.recv(timeout=0.2)
        gate.open()
        ids = {json.loads(ws.recv(timeout=5))["Response"]["id"] for _ in range(200)}
    assert ids == set(range(200))


def test_reading_stops_and_resumes_around_pings_and_a_flushed_reply(make_fake_service, raw_connect):
    service = make_fake_service(protocol_hash=HASH)
    big = {"StringResponse": "y" * (512 << 10)}
    service.on("DeallocModel", [Deaf(), Ping(b"first"), Ok(big), Ping(b"second"), Flush()])
    with raw_connect(service) as ws:
        open_session(ws)
        ws.send(request(0, DEALLOC))
        service.wait_until(lambda: service.connections[0].deaf)
        # Once the reply is out the pongs wait unread, and so does a request in three frames
        # (the library ends a fragmented message with an empty one).
        assert json.loads(read(ws)[0]) == {"Response": {"id": 0, "body": {"Ok": big}}}
        ws.send([request(1, GRADER)[:3], request(1, GRADER)[3:]])
        time.sleep(0.2)
        conn = service.connections[0]
        assert conn.pongs == [] and len(service.requests()) == 1
        service.send(Hear())
        service.wait_until(lambda: len(service.requests()) == 2)
        assert conn.pongs == [b"first", b"second"]
    assert [r.frames for r in service.received] == [1, 1, 3]


@pytest.mark.parametrize("chunk", [1, 3, 7, 1 << 20])
def test_masking_keys_are_followed_across_any_split_of_the_stream(chunk):
    from solvane_fake.service import _FrameHeads

    frames = [(b"\x01\x02\x03\x04", 5), (b"\xaa\xbb\xcc\xdd", 200), (None, 3), (b"\x00\x00\x00\x09", 70000),
              (b"pong", 0)]
    stream = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + b"".join(frame(0x2, b"p" * n, mask=k) for k, n in frames)
    heads = _FrameHeads()
    keys = [key for at in range(0, len(stream), chunk) for key in heads.feed(stream[at : at + chunk])]
    assert keys == [k for k, _ in frames]


def test_default_service_announces_the_builds_hash(fake_service, raw_connect):
    with raw_connect(fake_service) as ws:
        announced = ws.recv(timeout=5)
    assert re.fullmatch("[0-9a-f]{40}", announced)
    assert announced == solvane_fake.protocol_hash()
