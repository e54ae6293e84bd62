"""SolvaneJobNotifier and its stage notifiers: job messages as the fake service decodes them."""
import gc
import re

import pytest

import brevanto_solvane as bs
from brevanto_solvane import SolvaneError, SolvaneJobNotifier, get_client

CLOSED = "QuillmarError: SendError { .. }"


def train(link=None, tot=None, processed=None, checkpoints=()):
    return {
        "Train": {
            "monitoring_link": link,
            "tot_num_samples": tot,
            "processed_num_samples": processed,
            "checkpoints": list(checkpoints),
        }
    }


async def job_messages(service, count):
    return await service.wait_until_async(lambda: len(service.job_messages()) >= count and service.job_messages())


@pytest.fixture
async def session(fake_service):
    client = await get_client(fake_service.address, 1)
    yield client
    client.close()


async def test_reports_arrive_in_call_order(fake_service, session):
    n = SolvaneJobNotifier(session, "j-1")
    assert isinstance(n, bs.JobNotifier) and repr(n) == "JobNotifier(job_id=j-1)"
    n.register_stages(["a", "b", "c"])
    n.set_monitoring_link("M")
    n.report_progress("b", 100, 10, checkpoints=("c1",))
    stage = n.stage_notifier("c")
    assert repr(stage) == 'StageNotifier(stage=c, monitoring_link=Some("M"))'
    stage.report_progress(processed_num_samples=4294967295, monitoring_link="L")
    n.report_progress("never-registered")
    n.report_error("boom \"x\"")
    n.register_artifact(bs.JobArtifact("a1", "scores", "eval", "s3://x", k=1, e="é", d={"b": 2, "a": None}))
    n.register_artifact(bs.JobArtifact("m1", "model", "model"))
    msgs = await job_messages(fake_service, 7)
    assert msgs == [
        {"RegisterJobStages": {"job_id": "j-1", "stages": [
            {"stage_key": "a", "parent": None, "stage_id": 0},
            {"stage_key": "b", "parent": "a", "stage_id": 1},
            {"stage_key": "c", "parent": "b", "stage_id": 2},
        ]}},
        {"JobUpdate": {"job_id": "j-1", "stage_key": "b", "info": train("M", 100, 10, ["c1"])}},
        {"JobUpdate": {"job_id": "j-1", "stage_key": "c", "info": train("L", None, 4294967295)}},
        {"JobUpdate": {"job_id": "j-1", "stage_key": "never-registered", "info": train("M")}},
        {"ReportError": {"job_id": "j-1", "error": 'boom "x"'}},
        {"RegisterJobArtifacts": {"job_id": "j-1", "artifacts": [{
            "id": "a1", "name": "scores", "kind": "Evaluation", "uri": "s3://x",
            "metadata": '{"k":1,"e":"é","d":{"a":null,"b":2}}',
        }]}},
        {"RegisterJobArtifacts": {"job_id": "j-1", "artifacts": [{
            "id": "m1", "name": "model", "kind": "Model", "uri": None, "metadata": None,
        }]}},
    ]


async def test_stage_registration_rules(fake_service, session):
    n = SolvaneJobNotifier(session, job_id="j")
    n.register_stages(["a"])
    n.register_stages(("b",))
    with pytest.raises(SolvaneError) as info:
        n.stage_notifier("a")
    assert str(info.value) == (
        "ClientError: \"Stage 'a' needs to be previously registered with 'register_stages'. "
        'Currently registered stages are: [\\"b\\"]"'
    )
    assert repr(n.stage_notifier("b")) == "StageNotifier(stage=b, monitoring_link=None)"
    n.register_stages([])
    with pytest.raises(SolvaneError, match=re.escape("Currently registered stages are: []")):
        n.stage_notifier("b")
    msgs = await job_messages(fake_service, 3)
    assert [m["RegisterJobStages"]["stages"] for m in msgs] == [
        [{"stage_key": "a", "parent": None, "stage_id": 0}],
        [{"stage_key": "b", "parent": None, "stage_id": 0}],
        [],
    ]


async def test_stage_notifier_is_a_snapshot(fake_service, session):
    n = SolvaneJobNotifier(session, "j")
    n.register_stages(["s"])
    early = n.stage_notifier("s")
    n.set_monitoring_link("M")
    late = n.stage_notifier("s")
    late.set_monitoring_link("own")
    early.report_progress()
    late.report_progress()
    n.report_progress("s")
    msgs = await job_messages(fake_service, 4)
    links = [m["JobUpdate"]["info"]["Train"]["monitoring_link"] for m in msgs[1:]]
    assert links == [None, "own", "M"]


async def test_unknown_artifact_kind_is_logged_and_raised(fake_service, session, capfd):
    n = SolvaneJobNotifier(session, "j")
    with pytest.raises(SolvaneError) as info:
        n.register_artifact(bs.JobArtifact("i", "n", "weird"))
    assert str(info.value) == "Python error: ValueError: Invalid job artifact kind: weird"
    out = capfd.readouterr().out
    (line,) = [l for l in out.splitlines() if "solvane::job" in l]
    assert "ERROR" in line
    assert "❌ Error converting artifact to quillmar response: PyErr { type: <class 'ValueError'>" in line
    n.report_error("after")
    msgs = await job_messages(fake_service, 1)
    assert msgs == [{"ReportError": {"job_id": "j", "error": "after"}}]


@pytest.mark.parametrize(
    "call",
    [
        lambda n: n.report_error("e"),
        lambda n: n.register_stages(["x"]),
        lambda n: n.register_artifact(bs.JobArtifact("i", "n", "custom")),
        lambda n: n.report_progress("s", 1, 1),
        lambda n: n.stage_notifier("s").report_progress(),
    ],
)
async def test_reports_after_close_fail(fake_service, call, capfd):
    client = await get_client(fake_service.address, 1)
    n = SolvaneJobNotifier(client, "j")
    n.register_stages(["s"])
    client.close()
    await fake_service.wait_until_async(lambda: fake_service.connections[0].closed)
    with pytest.raises(SolvaneError) as info:
        call(n)
    assert str(info.value) == CLOSED
    bs.JobNotifier().report_error("console still works")
    assert "Error occured: console still works\n" in capfd.readouterr().out


async def test_registration_after_close_still_replaces_the_names(fake_service):
    client = await get_client(fake_service.address, 1)
    n = SolvaneJobNotifier(client, "j")
    client.close()
    await fake_service.wait_until_async(lambda: fake_service.connections[0].closed)
    with pytest.raises(SolvaneError, match=re.escape(CLOSED)):
        n.register_stages(["late"])
    stage = n.stage_notifier("late")
    with pytest.raises(SolvaneError, match=re.escape(CLOSED)):
        stage.report_progress()


async def test_the_notifier_keeps_the_session(fake_service):
    client = await get_client(fake_service.address, 1)
    n = SolvaneJobNotifier(client, "j")
    n.register_stages(["s"])
    stage = n.stage_notifier("s")
    del client, n
    gc.collect()
    stage.report_progress(tot_num_samples=3)
    msgs = await job_messages(fake_service, 2)
    assert msgs[1] == {"JobUpdate": {"job_id": "j", "stage_key": "s", "info": train(tot=3)}}
    assert not fake_service.connections[0].closed


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((42, "j"), {}, TypeError, "argument 'client': 'int' object cannot be converted to 'SolvaneClient'"),
        ((None,), {}, TypeError, "SolvaneJobNotifier.__new__() missing 1 required positional argument: 'job_id'"),
        ((), {}, TypeError, "SolvaneJobNotifier.__new__() missing 2 required positional arguments: 'client' and 'job_id'"),
    ],
)
def test_constructor_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        SolvaneJobNotifier(*args, **kwargs)
    assert str(info.value) == text


async def test_argument_errors_send_nothing(fake_service, session):
    n = SolvaneJobNotifier(session, "j")
    with pytest.raises(TypeError, match="^argument 'job_id': "):
        SolvaneJobNotifier(session, 5)
    with pytest.raises(TypeError, match="^argument 'monitoring_link': "):
        n.set_monitoring_link(None)
    with pytest.raises(OverflowError):
        n.report_progress("s", 4294967296)
    with pytest.raises(TypeError, match="^argument 'stages': "):
        n.register_stages("ab")
    with pytest.raises(TypeError, match="^argument 'artifact': "):
        n.register_artifact(bs.EvaluationArtifactBase("n", "u", "i"))
    n.report_error("marker")
    msgs = await job_messages(fake_service, 1)
    assert msgs == [{"ReportError": {"job_id": "j", "error": "marker"}}]
    with pytest.raises(TypeError):

        class Sub(SolvaneJobNotifier):
            pass


def test_example_recipe_reports_its_job():
    import sys
    from pathlib import Path

    import children

    recipe = Path(__file__).resolve().parents[2] / "examples" / "recipe.py"
    done = children.run([sys.executable, str(recipe)], text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    received = [l for l in done.stdout.splitlines() if l.startswith("service received: ")]
    assert len(received) == 5
    assert "'RegisterJobStages'" in received[0] and "'parent': 'train'" in received[0]
    assert "'processed_num_samples': 100" in received[2]
    assert """'metadata': '{"accuracy":0.9}'""" in received[4]
