"""Run the fake service on its own until interrupted:

    PYTHONPATH=testing python -m solvane_fake [--hash HASH]

It prints the address to give ``get_client`` and answers every request with an
error text (it has no scripted replies)."""

import argparse
import threading

from .service import FakeService


def main() -> None:
    parser = argparse.ArgumentParser(prog="python -m solvane_fake")
    parser.add_argument("--hash", help="protocol hash to announce (default: the build's)")
    args = parser.parse_args()
    with FakeService(protocol_hash=args.hash) as service:
        print(service.address, flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
