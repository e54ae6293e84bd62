"""The typed example recipe, run as a user runs it, against the fake service."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

import children
from solvane_fake import RESULT_OK, Stream, progress

TYPED_RECIPE = Path(__file__).resolve().parents[2] / "examples" / "typed_recipe.py"


def script_typed_recipe(service) -> None:
    service.on("Spawn", Stream([progress(1, 2), RESULT_OK]))
    service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": False}})
    service.on("ChatRequest", {"CreateResponse": {"completion": "Seven.", "finish_reason": "stop"}})
    service.on("SerializeStringThread", {"SerializedThread": {
        "tokens": [1, 2, 3], "weights": [0, 0, 1], "patch_indices": [], "patches": []}})
    service.on("TrainRequest", RESULT_OK)
    service.on("OptimStep", RESULT_OK)
    service.on("SerializedPython", {"StringResponse": json.dumps({"loss": 0.5})})
    service.on("Save", {"SaveResponse": {"final_model_key": "models/typed"}})
    service.on("DeallocModel", RESULT_OK)


def test_typed_recipe_releases_both_models_before_it_closes_the_session(fake_service):
    script_typed_recipe(fake_service)
    done = children.run(
        [sys.executable, str(TYPED_RECIPE), fake_service.address, "example/model", "job-1"],
        text=True, timeout=60, env=dict(os.environ, NO_COLOR="1"),
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 samples exported" in done.stdout
    # A model still held when the session closes is released on drop, too late: WARN.
    assert " WARN " not in done.stdout and "Error when deallocating" not in done.stdout, done.stdout
    assert len(fake_service.requests("DeallocModel")) == 2
    assert not fake_service.unhandled
