"""Example recipe: open a session against the bundled loopback fake service,
print the session id the service granted, spawn a trainable model while printing
its progress and get its handle, generate a completion and score it, train on the
answer for a few steps (a loss, then an optimizer step with its training logs) and
save the model, report the job's stages, progress and an artifact to the service,
and close the session.

Against a real service, give ``get_client`` its address and an API key instead
of starting the fake (and drop the scripted replies).
"""

import asyncio
import json
import sys
from pathlib import Path

# The fake service: the repository's testing/ folder when this file sits in a checkout, else the
# installed package (pip install ./testing).
CHECKOUT_TESTING = Path(__file__).resolve().parents[1] / "testing"
if (CHECKOUT_TESTING / "solvane_fake").is_dir():
    sys.path.insert(0, str(CHECKOUT_TESTING))

import brevanto_solvane  # noqa: E402
from solvane_fake import RESULT_OK, Delay, FakeService, Stream, progress  # noqa: E402


def script_service(service: FakeService) -> None:
    """What the fake answers: a spawn that reports its progress, the model's information,
    a completion, the thread's tokens with their weights, per-token log-probabilities, the
    training and optimizer steps with falling losses, the save and the model's release."""
    steps = [Delay(0.05, progress(i, 4)) for i in range(1, 4)]
    service.on("Spawn", Stream([*steps, Delay(0.05, RESULT_OK)]))
    service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": False}})
    service.on("ChatRequest", {"CreateResponse": {"completion": "Paris.", "finish_reason": "stop"}})
    # Five prompt tokens, then the two answer tokens, the only ones that carry weight.
    service.on("SerializeStringThread", {"SerializedThread": {
        "tokens": [11, 12, 13, 14, 15, 21, 22], "weights": [0, 0, 0, 0, 0, 1, 1], "patch_indices": [], "patches": []}})
    service.on("Forward", {"FloatArray": [-2.5, -1.25, -0.5, -3.0, -0.75, -0.0625]})
    service.on("TrainRequest", RESULT_OK)
    service.on("OptimStep", RESULT_OK)
    losses = iter([1.5, 0.75, 0.375])
    service.on("SerializedPython", lambda request: {"StringResponse": json.dumps({"loss": next(losses), "grad_norm": 2})})
    service.on("Save", {"SaveResponse": {"final_model_key": "models/example-run"}})
    service.on("DeallocModel", RESULT_OK)


async def main() -> None:
    with FakeService() as service:
        script_service(service)
        client = await brevanto_solvane.get_client(service.address, 1, api_key="example-key")
        with client:
            print("session id:", client.session_id())
            model = await spawn_model(client)
            print("spawned:", type(model).__name__, model.get_builder_args()["path"])
            answered = await answer_and_score(model)
            await train(model, answered)
            await model.dealloc()
            report_job(client)
            # Job messages are fire-and-forget: wait until the service has them all.
            messages = service.wait_until(lambda: len(service.job_messages()) >= 5 and service.job_messages())
            for message in messages:
                print("service received:", message)


async def spawn_model(client: brevanto_solvane.SolvaneClient) -> brevanto_solvane.TrainingModel:
    builder = client.model("example/model", tokens_to_generate=256).tp(1)
    future = await builder.spawn_train_with_progress("example-model", 8192)
    while (fraction := await future._await_progress()) < 1.0:
        print(f"spawning: {fraction:.0%}")
    return await future.get()


async def answer_and_score(model: brevanto_solvane.InferenceModel) -> brevanto_solvane.StringThread:
    """Generates an answer, then scores it: the log-probability of the answer's tokens."""
    question = brevanto_solvane.StringThread([("user", "What is the capital of France?")])
    answered = await model.temperature(0.2).generate(question)
    print("completion:", answered.completion())
    print("log-probability of the answer:", await model.logprobs(answered))
    return answered


async def train(model: brevanto_solvane.TrainingModel, example: brevanto_solvane.StringThread, steps: int = 3) -> None:
    """A small supervised loop: learn the example's answer (the only weighted turn), step the
    optimizer after each pass and watch its logs, then save the model for inference."""
    for step in range(1, steps + 1):
        await model.train_language_modelling(example)
        logs = await model.optim_step(lr=1e-5, wd=0.0, max_grad_norm=1.0, skip_nan_gradients=False)
        print(f"step {step}: loss {logs['loss']:.3f}, grad norm {logs['grad_norm']:.1f}")
    print("saved as:", await model.save("example-run"))


def report_job(client: brevanto_solvane.SolvaneClient) -> None:
    notifier = brevanto_solvane.SolvaneJobNotifier(client, "example-job")
    notifier.register_stages(["train", "evaluate"])
    train = notifier.stage_notifier("train")
    for done in (50, 100):
        train.report_progress(tot_num_samples=100, processed_num_samples=done)
    notifier.report_progress("evaluate", tot_num_samples=10, processed_num_samples=10)
    notifier.register_artifact(
        brevanto_solvane.JobArtifact("scores-1", "scores", "eval", "s3://bucket/scores.jsonl", accuracy=0.9)
    )


if __name__ == "__main__":
    asyncio.run(main())
