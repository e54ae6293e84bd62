"""Example recipe: open a session against the bundled loopback fake service,
print the session id the service granted, and close the session.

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


if __name__ == "__main__":
    asyncio.run(main())
