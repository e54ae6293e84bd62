"""TrainingModel.optim_step, save and clone_inf against the fake service."""

import asyncio
import re
import sys
from pathlib import Path

import pytest

import children
from brevanto_solvane import InferenceModel, SolvaneError, StringThread, TrainingModel
from training_support import client_error_text, training_model
from solvane_fake import RESULT_OK, Stream, progress

LOGS_BODY = '{"type":"GetLogs"}'
LOGS_PARSE_FAILURE = "Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably there's a nan?'"


def steps(service):
    return [r.payload["step"] for r in service.requests("OptimStep")]


def answer_steps(service, step_reply=RESULT_OK, logs='{"loss": 1.5, "grad_norm": 3}'):
    service.on("OptimStep", step_reply)
    service.on("SerializedPython", {"StringResponse": logs})


async def test_optim_step_request_and_logs(fake_service):
    async with training_model(fake_service) as model:
        answer_steps(fake_service)
        awaitable = model.optim_step(1e-5, 0.0, 1.0, False)
        assert awaitable.__qualname__ == "TrainingModel.optim_step"
        logs = await awaitable
        assert logs == {"loss": 1.5, "grad_norm": 3.0}
        assert all(type(v) is float for v in logs.values())
        (step,) = fake_service.requests("OptimStep")
        assert step.payload == {
            "lr": 1e-05,  # the nearest 32-bit float to 1e-5, shown at its shortest
            "wd": 0.0,
            "max_grad_norm": 1.0,
            "step": 1,
            "model_tag": "m1",
            "adapter_idx": None,
            "request_id": None,
        }
        (get_logs,) = fake_service.requests("SerializedPython")
        assert get_logs.payload == {"serialized_body": LOGS_BODY}
        names = [r.name for r in fake_service.requests() if r.name in ("OptimStep", "SerializedPython")]
        assert names == ["OptimStep", "SerializedPython"]


async def test_step_numbers_are_shared_by_handle_copies(fake_service):
    async with training_model(fake_service) as model:
        answer_steps(fake_service)
        for _ in range(3):
            await model.optim_step(0.1, 0.0, 1.0, False)
        assert steps(fake_service) == [1, 2, 3]

        copy = model.temperature(0.5)
        assert isinstance(copy, TrainingModel)
        await copy.optim_step(0.1, 0.0, 1.0, False)
        await model.optim_step(0.1, 0.0, 1.0, False)
        assert steps(fake_service) == [1, 2, 3, 4, 5]

        # a call refused at the call takes no number; one the service refuses does
        with pytest.raises(TypeError, match=r"^argument 'skip_nan_gradients': "):
            model.optim_step(0.1, 0.0, 1.0, 1)
        fake_service.on("OptimStep", "optimizer gone")
        with pytest.raises(SolvaneError, match="^QuillmarError: optimizer gone$"):
            await model.optim_step(0.1, 0.0, 1.0, False)
        answer_steps(fake_service)
        await model.optim_step(0.1, 0.0, 1.0, False)
        assert steps(fake_service) == [1, 2, 3, 4, 5, 6, 7]

        # two calls in flight at once get different numbers, in the order their first steps run
        await asyncio.gather(model.optim_step(0.1, 0, 1, False), copy.optim_step(0.1, 0, 1, False))
        assert sorted(steps(fake_service)[-2:]) == [8, 9]

    # another spawn starts its own counter
    async with training_model(fake_service, name="m2") as other:
        answer_steps(fake_service)
        await other.optim_step(0.1, 0.0, 1.0, False)
        assert fake_service.requests("OptimStep")[-1].payload["step"] == 1


# (logs text, the dict returned or the ClientError text)
LOGS_CASES = [
    ('{"loss": 1.5, "grad_norm": 3}', {"loss": 1.5, "grad_norm": 3.0}),
    ("{}", {}),
    (' \n\t{"a": 0.1}\r\n ', {"a": 0.10000000149011612}),
    ('{"a": 1, "a": 2}', {"a": 2.0}),
    ('{"a": 1e39}', {"a": float("inf")}),
    ('{"loss": NaN}', LOGS_PARSE_FAILURE + '{"loss": NaN}' + "'"),
    ('{"loss": null}', LOGS_PARSE_FAILURE + '{"loss": null}' + "'"),
    ('{"loss": "1.5"}', LOGS_PARSE_FAILURE + '{"loss": "1.5"}' + "'"),
    ('{"loss": 1} extra', LOGS_PARSE_FAILURE + '{"loss": 1} extra' + "'"),
    ("[1.5]", LOGS_PARSE_FAILURE + "[1.5]'"),
]


@pytest.mark.parametrize("text, want", LOGS_CASES)
async def test_logs_text(fake_service, text, want):
    async with training_model(fake_service) as model:
        answer_steps(fake_service, logs=text)
        if isinstance(want, dict):
            assert await model.optim_step(0.1, 0.0, 1.0, False) == want
            return
        with pytest.raises(SolvaneError) as err:
            await model.optim_step(0.1, 0.0, 1.0, False)
        assert str(err.value) == client_error_text(want)


async def test_logs_reply_of_another_kind(fake_service):
    async with training_model(fake_service) as model:
        fake_service.on("OptimStep", {"Result": "Ok"})
        fake_service.on("SerializedPython", {"Result": "Ok"})
        with pytest.raises(SolvaneError) as err:
            await model.optim_step(0.1, 0.0, 1.0, False)
        assert str(err.value) == 'ClientError: "Could not parse response"'
        fake_service.on("SerializedPython", "no logs here")
        with pytest.raises(SolvaneError, match="^QuillmarError: no logs here$"):
            await model.optim_step(0.1, 0.0, 1.0, False)


async def test_worker_failure_of_the_step(fake_service, capfd):
    async with training_model(fake_service) as model:
        failure = {"Result": {"Error": {"msg": ["a", "b"], "status": [], "rank": []}}}
        answer_steps(fake_service, step_reply=failure)
        with pytest.raises(SolvaneError) as err:
            await model.optim_step(0.1, 0.0, 1.0, False)
        assert str(err.value) == 'ClientError: "a, b"'
        assert fake_service.requests("SerializedPython") == []  # no logs asked for

        capfd.readouterr()
        assert await model.optim_step(0.1, 0.0, 1.0, True) == {"loss": 1.5, "grad_norm": 3.0}
        out = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)  # without colours
        lines = [line for line in out.splitlines() if "Skipping optimizer step" in line]
        assert len(lines) == 1
        assert lines[0].endswith(" WARN solvane::model: Skipping optimizer step due to NaN gradients")
        assert '"a"' not in out  # the worker's messages are not logged
        assert len(fake_service.requests("SerializedPython")) == 1
        assert steps(fake_service) == [1, 2]


async def test_save(fake_service):
    async with training_model(fake_service) as model:
        fake_service.on("Save", {"SaveResponse": {"final_model_key": "store/key-1"}})
        awaitable = model.save("run-7")
        assert awaitable.__qualname__ == "TrainingModel.save"
        assert await awaitable == "store/key-1"
        assert await model.save("") == "store/key-1"
        first, empty = [r.payload for r in fake_service.requests("Save")]
        assert first == {"save_path": "model_name://run-7", "model_tag": "m1", "inference_only": True,
                         "model_key": None, "request_id": None}
        assert empty["save_path"] == "model_name://"
        fake_service.on("Save", "disk full")
        with pytest.raises(SolvaneError, match="^QuillmarError: disk full$"):
            await model.save("run-8")
        with pytest.raises(TypeError, match=r"^argument 'model_name': "):
            model.save(7)


async def test_clone_inf(fake_service):
    async with training_model(fake_service) as model:
        tuned = model.temperature(0.25)
        fake_service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": True}})
        fake_service.on("Spawn", Stream([progress(1, 3), progress(3, 3)]))
        awaitable = tuned.clone_inf()
        assert awaitable.__qualname__ == "TrainingModel.clone_inf"
        clone = await awaitable
        assert type(clone) is InferenceModel
        assert not hasattr(clone, "optim_step") and not hasattr(clone, "train_ppo")
        assert clone.is_scalar() is True and model.is_scalar() is False
        # spawned from the builder settings, not the handle's current ones
        assert clone.get_builder_args() == model.get_builder_args()
        fake_service.on("ChatRequest", {"CreateResponse": {"completion": "x", "finish_reason": "stop"}})
        for handle in (clone, model, tuned):
            await handle.generate(StringThread([("user", "q")]))
        params = [r.payload["create_params"] for r in fake_service.requests("ChatRequest")]
        assert params[0] == params[1] and params[2]["temperature"] == 0.25 != params[0]["temperature"]
        spawn = fake_service.requests("Spawn")[-1]
        assert spawn.stream and spawn.payload["model_tag"] == "m1_clone"
        assert fake_service.requests("GetModelInfoRequest")[-1].payload == {"model_tag": "m1_clone"}

        second = await model.clone_inf()
        assert [r.payload["model_tag"] for r in fake_service.requests("Spawn")] == ["m1", "m1_clone", "m1_clone"]
        # each clone has its own model record: releasing it leaves the training model alone
        await clone.dealloc()
        await second.dealloc()
        assert [r.payload["model_tag"] for r in fake_service.requests("DeallocModel")] == ["m1_clone"] * 2

        fake_service.on("Spawn", Stream(["no capacity"]))
        with pytest.raises(SolvaneError):
            await model.clone_inf()
        with pytest.raises(TypeError):
            model.clone_inf(1)


def test_example_recipe_trains_and_saves():
    recipe = Path(__file__).resolve().parents[2] / "examples" / "recipe.py"
    done = children.run([sys.executable, str(recipe)], text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    steps = [line for line in lines if line.startswith("step ")]
    assert steps == [
        "step 1: loss 1.500, grad norm 2.0",
        "step 2: loss 0.750, grad norm 2.0",
        "step 3: loss 0.375, grad norm 2.0",
    ]
    assert "saved as: models/example-run" in lines
    assert lines.index("saved as: models/example-run") > lines.index(steps[-1])
