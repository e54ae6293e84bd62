"""The console job notifier and its stage notifiers: one exact line per report on fd 1."""
import gc
import subprocess
import sys
import time

import pytest

import brevanto_solvane as bs
import children

EMPTY = "monitoring_link: None, tot_num_samples: None, processed_num_samples: None, checkpoints: []"


@pytest.fixture(autouse=True)
def _earlier_cycles_collected():
    # Runs before output is captured: a model handle that an earlier test left in a reference
    # cycle is released now, and the line its failed release may log is not taken for ours.
    gc.collect()
    time.sleep(0.01)


def lines(capfd):
    out = capfd.readouterr().out
    assert out.endswith("\n") or out == ""
    return out.splitlines()


def test_every_report_writes_its_line(capfd):
    n = bs.JobNotifier()
    n.report_progress("train", 100, 10)
    n.report_progress("s")
    n.report_progress(stage="c", checkpoints=("x", 'q"'), processed_num_samples=4294967295)
    n.register_stages(["a", "b", "c"])
    n.register_stages([])
    n.report_error('bad "thing"\n!')
    n.register_artifact(bs.JobArtifact("i", "n", "not-a-kind", uri="u", k=1))
    assert lines(capfd) == [
        "Stage 'train' -> Train(TrainingJobStage { monitoring_link: None, tot_num_samples: Some(100), "
        "processed_num_samples: Some(10), checkpoints: [] })",
        f"Stage 's' -> Train(TrainingJobStage {{ {EMPTY} }})",
        "Stage 'c' -> Train(TrainingJobStage { monitoring_link: None, tot_num_samples: None, "
        'processed_num_samples: Some(4294967295), checkpoints: ["x", "q\\""] })',
        'Registering stages: ["a", "b", "c"]',
        "Registering stages: []",
        'Error occured: bad "thing"',
        "!",
        'Registering job artifact JobArtifact { id: "i", name: "n", kind: "not-a-kind", uri: Some("u"), '
        'metadata: {"k": Number(1)} }',
    ]


def test_monitoring_links_of_reports_and_stage_snapshots(capfd):
    n = bs.JobNotifier()
    early = n.stage_notifier("early")
    n.set_monitoring_link("M")
    n.report_progress("s", monitoring_link="L")
    n.report_progress("s")
    late = n.stage_notifier("late")
    n.set_monitoring_link("M2")
    early.report_progress()
    late.report_progress()
    late.set_monitoring_link("own")
    late.report_progress()
    n.report_progress("s")
    link = lambda l: [x.split("monitoring_link: ")[1].split(",")[0] for x in l]
    assert link(lines(capfd)) == ['Some("L")', 'Some("M")', "None", 'Some("M")', 'Some("own")', 'Some("M2")']
    assert repr(early) == "StageNotifier(stage=early, monitoring_link=None)"
    assert repr(late) == 'StageNotifier(stage=late, monitoring_link=Some("own"))'


def test_reprs_and_subclassing(capfd):
    assert repr(bs.JobNotifier()) == "JobNotifier"

    class Mine(bs.JobNotifier):
        def extra(self):
            return 1

    m = Mine()
    assert isinstance(m, bs.JobNotifier) and m.extra() == 1 and repr(m) == "JobNotifier"
    m.report_error("x")
    assert lines(capfd) == ["Error occured: x"]
    with pytest.raises(TypeError):
        bs.StageNotifier()
    with pytest.raises(TypeError):

        class NotAllowed(bs.StageNotifier):
            pass


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda n: bs.JobNotifier(1), TypeError, "takes 0 positional arguments"),
        (lambda n: n.set_monitoring_link(None), TypeError, "argument 'monitoring_link': "),
        (lambda n: n.report_error(3), TypeError, "argument 'error': "),
        (lambda n: n.report_progress("s", -1), OverflowError, ""),
        (lambda n: n.report_progress("s", 4294967296), OverflowError, "out of range integral type conversion"),
        (lambda n: n.report_progress("s", 1.5), TypeError, "argument 'tot_num_samples': "),
        (lambda n: n.report_progress("s", checkpoints="abc"), TypeError, "argument 'checkpoints': "),
        (lambda n: n.report_progress("s", checkpoints=[1]), TypeError, "argument 'checkpoints': "),
        (lambda n: n.register_stages("abc"), TypeError, "argument 'stages': "),
        (lambda n: n.register_stages(5), TypeError, "argument 'stages': "),
        (lambda n: n.register_artifact(bs.EvaluationArtifactBase("n", "u", "i")), TypeError, "argument 'artifact': "),
        (lambda n: n.report_progress(), TypeError, "JobNotifier.report_progress() missing 1 required positional"),
        (lambda n: n.stage_notifier("s").report_progress(stage="s"), TypeError, "unexpected keyword argument 'stage'"),
    ],
)
def test_argument_errors_write_nothing(capfd, call, exc, text):
    with pytest.raises(exc) as info:
        call(bs.JobNotifier())
    assert text in str(info.value)
    assert capfd.readouterr().out == ""


def test_artifact_is_copied_at_the_call(capfd):
    n = bs.JobNotifier()
    a = bs.JobArtifact("i", "n", "eval")
    n.register_artifact(a)
    a.name = "changed"
    n.register_artifact(a)
    out = lines(capfd)
    assert 'name: "n"' in out[0] and 'name: "changed"' in out[1]


SCRIPT = """
import brevanto_solvane as bs
try:
    bs.JobNotifier().report_error("x")
except BaseException as e:
    print(type(e).__name__, e, file=__import__("sys").stderr)
"""


def test_closed_or_missing_stdout():
    # A closed pipe: the write fails, an internal fault names it.
    with children.running([sys.executable, "-c", SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        proc.stdout.close()
        err = proc.stderr.read().decode()
        proc.wait()
    assert "InternalFault failed printing to stdout: Broken pipe" in err
    # No standard output at all: the line is dropped without an error.
    wrapper = "import os; os.close(1); exec(compile(%r, 's', 'exec'))" % SCRIPT
    done = children.run([sys.executable, "-c", wrapper])
    assert done.stderr.decode() == ""
