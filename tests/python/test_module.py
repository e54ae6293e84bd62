"""Module entry, registration and the module exception."""

import inspect
import sys
import textwrap

import pytest

import brevanto_solvane
import children

ALL = [
    "SolvaneError",
    "InferenceModel",
    "TrainingModel",
    "SolvaneClient",
    "ModelBuilder",
    "StringThread",
    "TokenizedThread",
    "get_client",
    "JobNotifier",
    "SolvaneJobNotifier",
    "StageNotifier",
    "JobArtifact",
    "EvalSample",
    "EvalSampleInteraction",
    "Grade",
    "EvaluationArtifactBase",
]


def run_python(code):
    """Runs code in a fresh interpreter with the same module path; returns its stdout."""
    out = children.run([sys.executable, "-c", textwrap.dedent(code)], text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_all_lists_registered_names_in_order():
    names = brevanto_solvane.__all__
    # Classes of later subsystems are registered as they land; the order never changes.
    assert names == [n for n in ALL if n in names]
    assert names[0] == "SolvaneError"
    for name in names:
        assert hasattr(brevanto_solvane, name)
    public = {n for n in dir(brevanto_solvane) if not n.startswith("__")}
    assert public == set(names)
    assert brevanto_solvane.__doc__ == ""
    assert not hasattr(brevanto_solvane, "SpawnTrainingFuture")
    assert not hasattr(brevanto_solvane, "SpawnInferenceFuture")
    assert not hasattr(brevanto_solvane, "InternalFault")


def test_get_client_signature_when_present():
    if "get_client" not in brevanto_solvane.__all__:
        pytest.skip("get_client not registered in this build")
    gc = brevanto_solvane.get_client
    assert gc.__module__ == "brevanto_solvane"
    assert gc.__self__ is brevanto_solvane
    assert str(inspect.signature(gc)) == (
        "(addr, num_gpus, api_key=None, use_case=None, compute_pool=None, default_headers=None)"
    )


def test_reimport_returns_the_same_module():
    out = run_python(
        """
        import sys, brevanto_solvane as a
        del sys.modules["brevanto_solvane"]
        import brevanto_solvane as b
        import importlib
        print(a is b, a.SolvaneError is b.SolvaneError, importlib.import_module("brevanto_solvane") is a)
        """
    )
    assert out.split() == ["True", "True", "True"]


def test_import_starts_no_thread():
    out = run_python(
        """
        import os, threading
        before = len(os.listdir("/proc/self/task"))
        import brevanto_solvane
        print(before, len(os.listdir("/proc/self/task")), threading.active_count())
        """
    )
    before, after, active = map(int, out.split())
    assert (before, active) == (after, 1)


def test_second_interpreter_is_refused():
    out = run_python(
        """
        import _testcapi
        import brevanto_solvane
        _testcapi.run_in_subinterp('''
        try:
            import brevanto_solvane
            print("imported")
        except ImportError as e:
            print("ImportError")
        ''')
        print(brevanto_solvane.__all__[0])
        """
    )
    assert out.split() == ["ImportError", "SolvaneError"]


def test_solvane_error_class():
    err = brevanto_solvane.SolvaneError
    assert err.__module__ == "brevanto_solvane"
    assert err.__name__ == "SolvaneError"
    assert err.__bases__ == (Exception,)
    assert err.__doc__ is None
    e = err("message")
    assert e.args == ("message",)
