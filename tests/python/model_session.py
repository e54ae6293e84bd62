"""Spawning models against the fake service, for the model-handle tests."""

import contextlib
import json

import pytest

import brevanto_solvane
from solvane_fake import RESULT_OK, Stream

API_KEY = "test-key"


async def open_session(service):
    """A client on the fake, with the replies every spawned model needs scripted:
    a spawn that completes at once, a model without a scalar head and releases
    that succeed."""
    service.on("Spawn", Stream([RESULT_OK]))
    service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": False}})
    service.on("DeallocModel", RESULT_OK)
    return await brevanto_solvane.get_client(service.address, 1, api_key=API_KEY)


@pytest.fixture
async def client_session(fake_service):
    """(service, client) with the replies of open_session scripted."""
    client = await open_session(fake_service)
    yield fake_service, client
    client.close()


@pytest.fixture
async def inference_session(fake_service):
    """(service, client, an InferenceModel named "m"); the model is released while the
    session is still open, so its release logs nothing."""
    client = await open_session(fake_service)
    model = await spawn_inference(client)
    yield fake_service, client, model
    with contextlib.suppress(brevanto_solvane.SolvaneError):
        await model.dealloc()
    client.close()


async def spawn_inference(client, name="m", path="acme/model", configure=None):
    builder = client.model(path)
    if configure is not None:
        builder = configure(builder)
    future = await builder.spawn_inference_with_progress(name)
    return await future.get()


async def spawn_training(client, name="t", path="acme/model", configure=None):
    builder = client.model(path)
    if configure is not None:
        builder = configure(builder)
    future = await builder.spawn_train_with_progress(name, 8)
    return await future.get()


def weights(thread):
    """(flavor, mult) of each turn of a StringThread, read from its JSON form."""
    return [(w["flavor"], w["mult"]) for _, w in json.loads(thread.to_json())["turns"]]


def turns_json(thread):
    """The turns of a StringThread as the service reads them (no weights)."""
    return [t for t, _ in json.loads(thread.to_json())["turns"]]


def thread_from(turns, uuid=None):
    """A StringThread with the given (role, text, flavor, mult) turns and uuid."""
    doc = {
        "turns": [[{"role": r, "content": [{"Text": x}]}, {"flavor": f, "mult": m}] for r, x, f, m in turns],
        "uuid": uuid,
    }
    return brevanto_solvane.StringThread.from_json(json.dumps(doc))


def text_turn(role, text):
    """A protocol turn in JSON shape, as the fake decodes and scripts them."""
    return {"role": role, "content": [{"Text": text}]}
