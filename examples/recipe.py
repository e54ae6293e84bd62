"""Example recipe: open a session against the bundled loopback fake service, spawn a
trainable model while printing its progress, get its handle, and close the session.

Against a real service, give ``get_client`` its address and an API key instead
of starting the fake (and drop the scripted replies).
"""

import asyncio
import sys
from pathlib import Path

# The fake service lives in the repository's testing/ folder.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "testing"))

import brevanto_solvane  # noqa: E402
from solvane_fake import RESULT_OK, Delay, FakeService, Stream, progress  # noqa: E402


def script_service(service: FakeService) -> None:
    """What the fake answers: a spawn that reports its progress, and the model's information."""
    steps = [Delay(0.05, progress(i, 4)) for i in range(1, 4)]
    service.on("Spawn", Stream([*steps, Delay(0.05, RESULT_OK)]))
    service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": False}})


async def main() -> None:
    with FakeService() as service:
        script_service(service)
        client = await brevanto_solvane.get_client(service.address, 1, api_key="example-key")
        with client:
            print("session id:", client.session_id())
            builder = client.model("example/model", tokens_to_generate=256).tp(1)
            future = await builder.spawn_train_with_progress("example-model", 8192)
            while (fraction := await future._await_progress()) < 1.0:
                print(f"spawning: {fraction:.0%}")
            model = await future.get()
            print("spawned:", type(model).__name__, model.get_builder_args()["path"])


if __name__ == "__main__":
    asyncio.run(main())
