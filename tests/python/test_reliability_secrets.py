"""Secrets stay secret: a whole session with logging at its most verbose, and every failure a
script can see, show neither the API key nor the cf-access-token value."""

import json
import secrets

from reliability_support import run_child
from solvane_fake import RESULT_OK, Delay, Drop, RawBytes, Stream, progress

API_KEY = "sk-" + secrets.token_hex(16)
CF_TOKEN = "cf-" + secrets.token_hex(16)

# Everything a recipe does in one session, then the failures it can meet: the service's
# error texts, a wrong key, header values that cannot be sent, a protocol mismatch and the
# service vanishing with calls waiting. Every error is printed in full, with its repr.
SESSION = """
import asyncio, json, os, sys
import brevanto_solvane as bs

ADDRESSES = json.loads(sys.argv[1])
KEY, TOKEN = sys.argv[2], sys.argv[3]

def show(e):
    print("ERROR", type(e).__name__, str(e), repr(e), repr(e.args), flush=True)

async def fails(make):
    try:
        await make()
    except (bs.SolvaneError, ValueError, TypeError) as e:
        show(e)
    else:
        raise AssertionError("did not fail")

async def main():
    client = await bs.get_client(ADDRESSES["ok"], 1)
    print(repr(client), client.session_id())
    await client.get_grader_config("k")
    future = await client.model("acme/m").spawn_train_with_progress("m", 8)
    print(await future._await_progress())
    model = await future.get()
    thread = bs.StringThread([("user", "q"), ("assistant", "a")])
    print(await model.generate(thread), await model.tokenize("text"), await model.detokenize([1]))
    await model.train_language_modelling(thread)
    print(await model.optim_step(0.1, 0.0, 1.0, False), await model.save("run"))
    notifier = bs.SolvaneJobNotifier(client, "job")
    notifier.register_stages(["a"])
    notifier.report_progress("a", 10, 1)
    notifier.report_error("oops")
    notifier.register_artifact(bs.JobArtifact("x", "y", "eval"))
    waiting = asyncio.ensure_future(model.tokenize("never"))  # its late reply finds nobody
    await asyncio.sleep(0.05)
    waiting.cancel()
    await fails(lambda: model.detokenize([2]))
    await fails(lambda: client.get_grader_config("refused"))
    await asyncio.sleep(0.3)
    await model.dealloc()

    await fails(lambda: bs.get_client(ADDRESSES["other key"], 1))
    await fails(lambda: bs.get_client(ADDRESSES["ok"], 1, api_key=KEY + "\\r\\nX-Injected: 1"))
    os.environ["CF_ACCESS_TOKEN"] = TOKEN + "\\n"
    await fails(lambda: bs.get_client(ADDRESSES["ok"], 1))
    os.environ["CF_ACCESS_TOKEN"] = TOKEN
    await fails(lambda: bs.get_client(ADDRESSES["wrong hash"], 1))
    await fails(lambda: bs.get_client("ws://127.0.0.1:1", 1))

    pending = [asyncio.ensure_future(client.get_grader_config("vanish")) for _ in range(3)]
    for task in pending:
        await fails(lambda: task)
    await fails(lambda: client.get_grader_config("after"))
    client.close()

asyncio.run(main())
print("done")
"""

GRADER = {"GraderConfigResponse": {"grader_id": "g", "key": "k", "name": "n", "solvane_url": "u",
                                   "grader_config_json": "{}"}}
PING = RawBytes(b"\x89\x04ping")  # a ping, which the client logs at TRACE


def script(service):
    service.on("Spawn", Stream([progress(1, 2), RESULT_OK]))
    service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": False}})
    service.on("ChatRequest", [PING, {"CreateResponse": {"completion": "c", "finish_reason": "stop"}}])
    service.on("Tokenize", lambda req: {"IntArray": [1]} if req.payload["data"] == "text"
               else Delay(0.2, {"IntArray": [2]}))
    service.on("Detokenize", lambda req: {"StringResponse": "d"} if req.payload["data"] == [1] else "no such token")
    service.on("SerializeStringThread", {"SerializedThread": {"tokens": [1, 2], "weights": [0.0, 1.0],
                                                              "patch_indices": [], "patches": []}})
    service.on("TrainRequest", RESULT_OK)
    service.on("OptimStep", RESULT_OK)
    service.on("SerializedPython", {"StringResponse": '{"loss": 1.0}'})
    service.on("Save", {"SaveResponse": {"final_model_key": "key"}})
    service.on("DeallocModel", RESULT_OK)
    service.on("GetGraderConfig", lambda req: {
        "k": GRADER, "refused": "grader not found", "vanish": Drop()}.get(req.payload["grader_key"], GRADER))


def test_trace_logs_and_error_texts_hold_no_secret(make_fake_service):
    services = {
        "ok": make_fake_service(expect_api_key=API_KEY),
        "other key": make_fake_service(expect_api_key="another-key"),
        "wrong hash": make_fake_service(protocol_hash="f" * 40),
    }
    script(services["ok"])
    addresses = json.dumps({name: s.address for name, s in services.items()})
    done = run_child(SESSION, BREVANTO_LOGGING_LEVEL="trace", RUST_LOG="trace", NO_COLOR="1",
                     BREVANTO_API_KEY=API_KEY, CF_ACCESS_TOKEN=CF_TOKEN, args=[addresses, API_KEY, CF_TOKEN])
    out = done.stdout + done.stderr
    assert done.returncode == 0, out
    assert done.stdout.splitlines()[-1] == "done"
    # the secrets were in use, the logs were at TRACE, and the failures happened
    assert services["ok"].connections[0].header("Authorization") == [f"Bearer {API_KEY}"]
    assert services["ok"].connections[0].header("cf-access-token") == [CF_TOKEN]
    assert ' TRACE korvu::client: ping received with value b"ping"' in out
    assert " TRACE korvu::client: Unable to send back response to the caller for id=" in out
    assert sum(line.startswith("ERROR ") for line in out.splitlines()) == 11
    for secret in (API_KEY, CF_TOKEN):
        assert secret not in out
        assert secret[3:] not in out  # nor any rendering of it that keeps its random part
