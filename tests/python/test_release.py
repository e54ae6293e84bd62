"""Model release against the fake service: the explicit dealloc and the release when the
last handle goes, which together send at most one DeallocModel per model, and never keep
the interpreter waiting for the service."""

import asyncio
import gc
import time

import pytest

from brevanto_solvane import SolvaneError
from solvane_fake import Delay, Drop, NoReply, RESULT_OK, Stream, worker_error
from model_session import client_session, open_session, spawn_inference, spawn_training
from reliability_support import run_child

DROP_WARNING = "Error when deallocating model in drop: "


def drop_warnings(out):
    """The first lines of the release warnings in the log output (colour codes may sit
    around the level and the target)."""
    lines = [line for line in out.splitlines() if DROP_WARNING in line]
    assert all("WARN" in line and "solvane::model" in line for line in lines)
    return lines


def releases(service):
    return [r.payload for r in service.requests("DeallocModel")]


async def settle():
    """Time for anything the client might still send to reach the fake."""
    gc.collect()
    await asyncio.sleep(0.2)


async def test_dealloc_releases_once_whatever_follows(client_session):
    service, client = client_session
    model = await spawn_inference(client, name="m1")
    copy = model.top_p(0.5)

    assert await copy.dealloc() == ()
    assert releases(service) == [{"model_tag": "m1"}]
    assert await model.dealloc() == ()
    assert await copy.dealloc() == ()
    del model, copy
    await settle()
    assert releases(service) == [{"model_tag": "m1"}]


async def test_last_handle_going_releases_the_model_once(client_session):
    service, client = client_session
    model = await spawn_inference(client, name="m2")
    copy = model.temperature(0.3)
    del model
    await settle()
    assert releases(service) == []  # a copy still holds the model

    del copy
    await service.wait_until_async(lambda: releases(service))
    await settle()
    assert releases(service) == [{"model_tag": "m2"}]


async def test_dropping_the_last_handle_does_not_wait_for_the_service(client_session, capfd):
    service, client = client_session
    service.on("DeallocModel", Delay(2, RESULT_OK))
    model = await spawn_inference(client, name="slow")

    started = time.monotonic()
    del model
    elapsed = time.monotonic() - started

    assert elapsed < 0.2
    await service.wait_until_async(lambda: releases(service))
    assert releases(service) == [{"model_tag": "slow"}]
    await asyncio.sleep(2.3)  # the reply arrives on the session's runtime, quietly
    assert drop_warnings(capfd.readouterr().out) == []


async def test_training_copies_share_one_release(client_session):
    service, client = client_session
    trainer = await spawn_training(client, name="t")
    inference = trainer.inf()
    aw = inference.dealloc()
    assert aw.__qualname__ == "InferenceModel.dealloc"
    assert await aw == ()
    assert await trainer.dealloc() == ()
    del trainer, inference, aw
    await settle()
    assert releases(service) == [{"model_tag": "t"}]


async def test_a_dealloc_never_awaited_leaves_the_release_to_the_last_handle(client_session):
    service, client = client_session
    model = await spawn_inference(client, name="m3")
    aw = model.dealloc()
    aw.close()
    del aw
    await settle()
    assert releases(service) == []
    del model
    await service.wait_until_async(lambda: releases(service))
    assert releases(service) == [{"model_tag": "m3"}]


async def test_failed_dealloc_is_raised_and_not_repeated(client_session):
    service, client = client_session
    service.on("DeallocModel", worker_error("out of memory", "rank 1 gone", status=[1, 2], rank=[0, 1]))
    model = await spawn_inference(client, name="m4")
    with pytest.raises(SolvaneError) as failed:
        await model.dealloc()
    assert str(failed.value) == 'WorkerError: [\n    "out of memory",\n    "rank 1 gone",\n]'
    assert await model.dealloc() == ()
    del model
    await settle()
    assert len(releases(service)) == 1

    service.on("DeallocModel", "no such model")
    other = await spawn_inference(client, name="m5")
    with pytest.raises(SolvaneError, match="^QuillmarError: no such model$"):
        await other.dealloc()


async def test_failed_release_on_drop_is_logged_not_raised(client_session, capfd):
    service, client = client_session
    await settle()
    capfd.readouterr()  # nothing left over from earlier tests
    service.on("DeallocModel", worker_error("busy"))
    model = await spawn_inference(client, name="m6")
    del model
    await service.wait_until_async(lambda: releases(service))
    await asyncio.sleep(0.2)
    out = capfd.readouterr().out
    warning, = drop_warnings(out)
    assert warning.endswith(DROP_WARNING + "WorkerError(")
    assert '"busy",' in out


# A script that exits holding models: nothing runs at the interpreter's exit, so no release is
# attempted for them and nothing is logged, while a release that failed during the script keeps
# its warning. The service never answers the releases of the models "kept..." (a release the
# exit cuts short would otherwise be reported as lost).
EXIT_WITH_MODELS = """
import asyncio, atexit, gc, os, sys
from brevanto_solvane import get_client

async def spawn(client, name):
    return await (await client.model("acme/m").spawn_inference_with_progress(name)).get()

async def main():
    client = await get_client(sys.argv[1], 1)
    failing = await spawn(client, "failing")
    del failing  # released now: the service refuses, and the warning is written
    await asyncio.sleep(0.3)
    return client, await spawn(client, "kept"), await spawn(client, "kept by an exit function")

async def leave():
    sys.exit(0)

client, model, other = asyncio.run(main())
os.write(1, b"end of script\\n")
{ending}
"""

# "other" is let go by an exit function, while the session is still open: its release is queued,
# and the exit cuts it short.
RELEASED_AT_EXIT = 'atexit.register(lambda: globals().pop("other"))'
EXIT_ENDINGS = {"session open": RELEASED_AT_EXIT, "session closed": "client.close()",
                "exit from inside a loop": RELEASED_AT_EXIT + "; asyncio.run(leave())"}


@pytest.mark.parametrize("ending", EXIT_ENDINGS.values(), ids=EXIT_ENDINGS.keys())
def test_no_release_is_attempted_or_logged_at_the_interpreter_exit(fake_service, ending):
    fake_service.on("Spawn", Stream([RESULT_OK]))
    fake_service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": False}})
    fake_service.on("DeallocModel", lambda req: worker_error("busy") if req.payload["model_tag"] == "failing"
                    else NoReply())
    done = run_child(EXIT_WITH_MODELS.format(ending=ending), timeout=30, args=(fake_service.address,))
    assert done.returncode == 0, done.stderr
    assert "end of script" in done.stdout.splitlines()
    warning, = drop_warnings(done.stdout)
    assert warning.endswith(DROP_WARNING + "WorkerError(")
    assert "WARN" not in done.stdout.replace(warning, ""), done.stdout
    # The model kept until the end is never released. The exit function's release goes out
    # while the session is open, but the exit may stop the connection before it is written.
    tags = [r["model_tag"] for r in releases(fake_service)]
    assert tags[0] == "failing" and "kept" not in tags, tags


async def test_release_after_the_session_closed(client_session, capfd):
    service, client = client_session
    await settle()
    capfd.readouterr()
    kept = await spawn_inference(client, name="m7")
    dropped = await spawn_inference(client, name="m8")
    client.close()
    await asyncio.sleep(0.05)

    with pytest.raises(SolvaneError, match="^WebSocketDisconnectionError: channel closed$"):
        await kept.dealloc()
    assert await kept.dealloc() == ()  # counts as released
    del kept
    await settle()
    assert drop_warnings(capfd.readouterr().out) == []

    del dropped
    await settle()
    warning, = drop_warnings(capfd.readouterr().out)
    assert warning.endswith(DROP_WARNING + "WebSocketDisconnectionError(")
    assert releases(service) == []


# A recipe that returns without closing its client: its locals go in the order they were
# first bound, the client before the models or after them. Either way the last model handle
# may hold the last reference to the session, and every release must still reach the service.
RECIPE_MODELS = 20


async def spawn_models(client, service, count, release_reply):
    service.on("DeallocModel", release_reply)
    return [await spawn_inference(client, name=f"r{i}") for i in range(count)]


async def recipe_client_first(service, count, release_reply):
    client = await open_session(service)
    models = await spawn_models(client, service, count, release_reply)


async def recipe_models_first(service, count, release_reply):
    models = []
    client = await open_session(service)
    models += await spawn_models(client, service, count, release_reply)


async def recipe_without_close(service, models_first, count=RECIPE_MODELS, release_reply=RESULT_OK):
    recipe = recipe_models_first if models_first else recipe_client_first
    assert recipe.__code__.co_varnames[3:5] == (("models", "client") if models_first else ("client", "models"))
    await recipe(service, count, release_reply)


ORDERS = pytest.mark.parametrize("models_first", [False, True], ids=["client-goes-first", "models-go-first"])


@ORDERS
async def test_a_recipe_returning_without_close_releases_every_model(fake_service, models_first, capfd):
    await recipe_without_close(fake_service, models_first)
    gc.collect()
    await fake_service.wait_until_async(lambda: len(releases(fake_service)) == RECIPE_MODELS)
    assert sorted(r["model_tag"] for r in releases(fake_service)) == sorted(f"r{i}" for i in range(RECIPE_MODELS))
    await asyncio.sleep(0.2)
    assert drop_warnings(capfd.readouterr().out) == []


@ORDERS
async def test_a_release_whose_connection_fails_is_logged_when_the_session_went_with_it(
        fake_service, models_first, capfd):
    capfd.readouterr()
    await recipe_without_close(fake_service, models_first, count=1, release_reply=Drop())
    gc.collect()
    await fake_service.wait_until_async(lambda: releases(fake_service))
    await asyncio.sleep(0.3)  # the session's runtime sees the connection end and writes the warning
    warning, = drop_warnings(capfd.readouterr().out)
    assert warning.endswith(DROP_WARNING + "WebSocketReceiveError(")
