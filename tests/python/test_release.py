"""Model release against the fake service: the explicit dealloc and the release when the
last handle goes, which together send at most one DeallocModel per model, and never keep
the interpreter waiting for the service."""

import asyncio
import gc
import time

import pytest

from brevanto_solvane import SolvaneError
from solvane_fake import Delay, RESULT_OK, worker_error
from model_session import client_session, spawn_inference, spawn_training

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
