"""Example recipe: open a session against the bundled loopback fake service,
print the session id the service granted, report the job's stages, progress and
an artifact to the service, and close the session.

Against a real service, give ``get_client`` its address and an API key instead
of starting the fake.
"""

import asyncio
import sys
from pathlib import Path

# The fake service lives in the repository's testing/ folder.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "testing"))

import brevanto_solvane  # noqa: E402
from solvane_fake import FakeService  # noqa: E402


async def main() -> None:
    with FakeService() as service:
        client = await brevanto_solvane.get_client(service.address, 1, api_key="example-key")
        with client:
            print("session id:", client.session_id())
            report_job(client)
            # Job messages are fire-and-forget: wait until the service has them all.
            messages = service.wait_until(lambda: len(service.job_messages()) >= 5 and service.job_messages())
            for message in messages:
                print("service received:", message)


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
