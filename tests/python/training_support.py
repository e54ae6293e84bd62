"""Helpers of the training-model tests: a spawned TrainingModel on the fake service, scripted
serialization replies and the texts of the errors scripts see."""

import contextlib
import itertools

import brevanto_solvane
import model_session

TOKENIZED_TURNS = {"TokenizedTurns": [
    {"role": "user", "content": [1, 2], "patch_indices": [], "patches": []},
    {"role": "assistant", "content": [3], "patch_indices": [], "patches": []},
]}


@contextlib.asynccontextmanager
async def training_model(service, name="m1"):
    """A TrainingModel spawned under `name` on a new session with `service`; released, then
    the session closed, on the way out."""
    client = await model_session.open_session(service)
    model = await model_session.spawn_training(client, name=name)
    try:
        yield model
    finally:
        with contextlib.suppress(brevanto_solvane.SolvaneError):
            await model.dealloc()
        client.close()


async def tokenized_thread(service, model):
    """A TokenizedThread, as the service tokenizes a two-turn thread."""
    service.on("TokenizeThread", TOKENIZED_TURNS)
    return await model.tokenize_thread(brevanto_solvane.StringThread([("user", "q"), ("assistant", "a")]))


def serialized(tokens, weights, patch_indices=(), patches=()):
    """A SerializedThread reply."""
    return {"SerializedThread": {
        "tokens": list(tokens),
        "weights": [float(w) for w in weights],
        "patch_indices": list(patch_indices),
        "patches": [list(p) for p in patches],
    }}


def scripted(*replies):
    """A handler giving `replies` one per request, in order (the last one again after that)."""
    it = itertools.chain(replies, itertools.repeat(replies[-1]))
    return lambda request: next(it)


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def client_error_text(text):
    """The message of a client-side failure of a protocol call."""
    return "ClientError: " + quoted(text)
