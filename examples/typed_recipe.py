"""Typed example recipe: spawn a policy, answer a few prompts, grade and export the answers,
then take one supervised training step, reporting every stage to the service.

The module ships its type stub, so this file type-checks under ``mypy --strict``. Run it against
a service with ``python examples/typed_recipe.py ADDRESS MODEL_PATH [JOB_ID]`` (the API key comes
from ``BREVANTO_API_KEY``); without a job id the stages are reported on standard output.
"""

from __future__ import annotations

import asyncio
import sys
from typing import TYPE_CHECKING, Sequence

from brevanto_solvane import (
    EvalSample,
    EvalSampleInteraction,
    EvaluationArtifactBase,
    Grade,
    InferenceModel,
    JobArtifact,
    JobNotifier,
    SolvaneClient,
    SolvaneError,
    SolvaneJobNotifier,
    StringThread,
    TokenizedThread,
    TrainingModel,
    get_client,
)

if TYPE_CHECKING:
    # Declared by the stub for annotations only; the module has no such attribute.
    from brevanto_solvane import Thread

PROMPTS: Sequence[str] = ("Name a prime number.", "What is the capital of France?")


def last_text(thread: Thread) -> str:
    """The last turn's content as text, whatever kind of thread holds it."""
    if isinstance(thread, StringThread):
        return thread.last_content()
    if isinstance(thread, TokenizedThread):
        return f"<{thread.len_last_turn()} tokens>"
    return "<serialized>"


def grade_answer(answer: StringThread) -> Grade:
    completion = answer.completion() or ""
    reasoning = None if completion else "empty completion"
    return Grade(1.0 if completion else 0.0, "non_empty", reasoning=reasoning)


async def answer_and_grade(model: InferenceModel, prompts: Sequence[str]) -> list[EvalSample]:
    samples: list[EvalSample] = []
    for prompt in prompts:
        answer = await model.generate(StringThread([("user", prompt)]))
        print(prompt, "->", last_text(answer))
        interaction = EvalSampleInteraction(answer, source="typed_recipe")
        samples.append(EvalSample(interaction, [grade_answer(answer)], "prompts"))
    return samples


async def one_training_step(model: TrainingModel, thread: StringThread) -> dict[str, float]:
    await model.train_language_modelling(thread)
    return await model.optim_step(lr=1e-5, wd=0.0, max_grad_norm=1.0, skip_nan_gradients=True)


def make_notifier(client: SolvaneClient, job_id: str | None) -> JobNotifier:
    return SolvaneJobNotifier(client, job_id) if job_id else JobNotifier()


async def run(addr: str, model_path: str, job_id: str | None) -> None:
    client = await get_client(addr, num_gpus=1)
    with client:
        notifier = make_notifier(client, job_id)
        notifier.register_stages(["evaluate", "train"])
        try:
            spawn = await client.model(model_path, kv_cache_len=8192).spawn_inference_with_progress("policy")
            policy = (await spawn.get()).temperature(0.0).max_gen_len(256)

            stage = notifier.stage_notifier("evaluate")
            samples = await answer_and_grade(policy, PROMPTS)
            stage.report_progress(tot_num_samples=len(PROMPTS), processed_num_samples=len(samples))
            artifact = EvaluationArtifactBase("typed-recipe-eval", "file:///tmp/typed-recipe-eval.jsonl", "eval-1")
            print(len(artifact.samples_to_brevanto_json(samples)), "samples exported")
            notifier.register_artifact(artifact.artifact)
            await policy.dealloc()

            spawn_train = await client.model(model_path).spawn_train_with_progress("trainer", max_batch_size=4)
            trainer = await spawn_train.get()
            thread = StringThread().user("Say hello.").assistant("Hello!").with_weight_last_assistant_turn()
            metrics = await one_training_step(trainer, thread)
            notifier.report_progress("train", tot_num_samples=1, processed_num_samples=1)
            saved = await trainer.save("typed-recipe-checkpoint")
            notifier.register_artifact(JobArtifact("ckpt-1", saved, "model", metrics=metrics))
            # Released while the session is open: the service frees the model's workers now, and
            # the handle's last reference finds nothing left to release when the session is gone.
            await trainer.dealloc()
        except SolvaneError as err:
            notifier.report_error(str(err))
            raise


def main(argv: Sequence[str]) -> int:
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    asyncio.run(run(argv[1], argv[2], argv[3] if len(argv) == 4 else None))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
