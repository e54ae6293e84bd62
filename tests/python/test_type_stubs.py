"""The type stub written at build time against the module it describes: mypy's stubtest must find
no difference between the two, the typed example recipe must pass ``mypy --strict``, and the
stub's prose must say what the calls it describes do when they run."""

import ast
import contextlib
import inspect
import io
import os
import shutil
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest
from model_session import open_session
from training_support import serialized, tokenized_thread, training_model

import brevanto_solvane
import children

ROOT = Path(__file__).resolve().parents[2]
MODULE = "brevanto_solvane"

# Declared for annotations only: a type alias cannot be marked as typing-only the way the stub's
# typing-only classes are, so stubtest reports it as missing at run time.
TYPING_ONLY = ["brevanto_solvane.Thread"]

# Differences on purpose; their parameter names are still compared below.
KNOWN_DIFFERENCES = [
    # The run-time text signature shows the two defaults as "...", the stub gives their values.
    "brevanto_solvane.SolvaneClient.model",
]


def built_stub() -> Path:
    """The stub beside the module under test: next to the built extension, or the installed
    stub package next to the installed one."""
    here = Path(brevanto_solvane.__file__).parent
    for candidate in (here / f"{MODULE}.pyi", here / f"{MODULE}-stubs" / "__init__.pyi"):
        if candidate.is_file():
            return candidate
    pytest.fail(f"no type stub beside {brevanto_solvane.__file__}")


def stub_methods(stub: Path, cls: str) -> dict[str, list[str]]:
    """The methods of a stub class, each with its parameter names after the receiver."""
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.ClassDef) and node.name == cls:
            methods = {}
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    args = item.args
                    rest = [a.arg for a in (args.vararg, *args.kwonlyargs, args.kwarg) if a is not None]
                    methods[item.name] = [a.arg for a in args.args[1:]] + rest
            return methods
    raise AssertionError(f"{cls} is not in the stub")


def stub_parameter_names(stub: Path, dotted: str) -> list[str]:
    _, cls, method = dotted.split(".")
    return stub_methods(stub, cls)[method]


def runtime_parameter_names(dotted: str) -> list[str]:
    obj = brevanto_solvane
    for part in dotted.split(".")[1:]:
        obj = getattr(obj, part)
    return parameter_names(obj)


def parameter_names(function: Callable[..., object]) -> list[str]:
    return [p for p in inspect.signature(function).parameters if p != "self"]


@pytest.fixture(scope="module")
def stub_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    d = tmp_path_factory.mktemp("stub")
    shutil.copyfile(built_stub(), d / f"{MODULE}.pyi")
    return d


def run_mypy_tool(args: list[str], stub_dir: Path) -> subprocess.CompletedProcess[str]:
    module_dir = str(Path(brevanto_solvane.__file__).parent)
    env = dict(os.environ)
    env["MYPYPATH"] = str(stub_dir)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    env["MYPY_CACHE_DIR"] = str(stub_dir / ".mypy_cache")
    return children.run([sys.executable, "-m", *args], cwd=stub_dir, env=env, text=True, timeout=300)


def test_stubtest_finds_no_difference_between_stub_and_module(stub_dir: Path) -> None:
    stub = stub_dir / f"{MODULE}.pyi"
    for name in KNOWN_DIFFERENCES:
        assert stub_parameter_names(stub, name) == runtime_parameter_names(name), name
    allow = TYPING_ONLY + KNOWN_DIFFERENCES
    allowlist = stub_dir / "allowlist.txt"
    allowlist.write_text("\n".join(allow) + "\n")
    result = run_mypy_tool(["mypy.stubtest", MODULE, "--allowlist", str(allowlist)], stub_dir)
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_example_recipe_passes_strict_mypy(stub_dir: Path) -> None:
    result = run_mypy_tool(["mypy", "--strict", str(ROOT / "examples" / "typed_recipe.py")], stub_dir)
    assert result.returncode == 0, result.stdout + result.stderr


def test_readme_numpy_example_needs_its_cast_under_strict_mypy(stub_dir: Path) -> None:
    # The README's way to pass a NumPy array where the stub says Sequence[float]: with the cast
    # the example checks clean; the same call without it is refused.
    from test_readme import python_blocks

    (block,) = [b for b in python_blocks() if "cast(Sequence[float], " in b]
    (stub_dir / "numpy_cast.py").write_text(block)
    bare = block.replace("cast(Sequence[float], char_rewards)", "char_rewards")
    (stub_dir / "numpy_bare.py").write_text(bare)
    result = run_mypy_tool(["mypy", "--strict", "numpy_cast.py", "numpy_bare.py"], stub_dir)
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert len(errors) == 1 and errors[0].startswith("numpy_bare.py:"), result.stdout + result.stderr
    assert "[arg-type]" in errors[0] and '"char_to_token_rewards"' in errors[0], errors


def test_stub_describes_every_class_and_method_in_one_line(stub_dir: Path) -> None:
    # Editors show a definition's docstring on hover; the module's own docstrings stay the bare
    # text signatures, so the prose lives in the stub alone.
    tree = ast.parse((stub_dir / f"{MODULE}.pyi").read_text())
    bare = []
    for node in ast.walk(tree):
        if not isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        if any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
            continue
        doc = ast.get_docstring(node)
        if not doc or "\n" in doc:
            bare.append(node.name)
    assert bare == []
    generate = stub_methods(stub_dir / f"{MODULE}.pyi", "InferenceModel")["generate"]
    assert generate == ["thread"]
    assert brevanto_solvane.InferenceModel.generate.__doc__ in (None, "")


def test_stub_rejects_misuse_under_mypy(stub_dir: Path) -> None:
    # Proves the stub is what mypy reads: each marked line must be reported, and nothing else.
    source = stub_dir / "misuse.py"
    source.write_text(
        "import brevanto_solvane as bs\n"
        "async def f(model: bs.InferenceModel, tokens: bs.TokenizedThread) -> None:\n"
        "    await model.generate(tokens)  # wrong thread kind\n"
        "    bs.StringThread([('user', 1)])  # turn content must be text\n"
        "    bs.Grade('high', 'key')  # value must be a float\n"
        "    model.top_p(0.5).no_such_method()  # unknown method\n"
        "    bs.StageNotifier.report_progress  # exists\n"
        "    x: int = await model.tokenize('hi')  # a list, not an int\n"
        "    class Mine(bs.TrainingModel): ...  # final class\n"
    )
    result = run_mypy_tool(["mypy", "--strict", str(source)], stub_dir)
    reported = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    assert reported == {3, 4, 5, 6, 8, 9}, result.stdout


def test_installed_stub_package_is_what_type_checkers_find(tmp_path: Path) -> None:
    # A top-level .pyi in site-packages is not read by mypy (a py.typed marker only covers
    # packages), so the stub is installed as the stub package brevanto_solvane-stubs.
    build = Path(brevanto_solvane.__file__).parent.parent
    # The CMake beside the interpreter (scripts/setup installs it in .venv), else one on PATH.
    beside = Path(sys.executable).parent / "cmake"
    cmake = str(beside) if beside.is_file() else shutil.which("cmake")
    if not (build / "CMakeCache.txt").is_file() or cmake is None:
        pytest.skip("the module under test was not built in a CMake build tree")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    site = subprocess.run(
        [str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
        check=True, capture_output=True, text=True,
    ).stdout.strip()
    subprocess.run([cmake, "--install", str(build), "--prefix", site], check=True, capture_output=True)
    installed = Path(site) / f"{MODULE}-stubs" / "__init__.pyi"
    assert installed.read_text() == built_stub().read_text()

    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    env["MYPY_CACHE_DIR"] = str(tmp_path / ".mypy_cache")
    result = children.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-executable", str(python),
         str(ROOT / "examples" / "typed_recipe.py")],
        cwd=tmp_path, env=env, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


async def test_spawn_futures_match_their_typing_only_declarations(fake_service, stub_dir: Path) -> None:
    # The spawn futures are returned but are no module attributes, so stubtest cannot reach them.
    from solvane_fake import RESULT_OK, Stream

    fake_service.on("Spawn", Stream([RESULT_OK]))
    client = await brevanto_solvane.get_client(fake_service.address, 1, api_key="test-key")
    with client:
        futures = [
            await client.model("m").spawn_inference_with_progress("typed-i"),
            await client.model("m").spawn_train_with_progress("typed-t", 1),
        ]
    stub = stub_dir / f"{MODULE}.pyi"
    for future in futures:
        cls = type(future)
        declared = stub_methods(stub, cls.__name__)
        runtime = {name for name in vars(cls) if not name.startswith("__")}
        assert runtime == set(declared) and runtime, cls.__name__
        for name in runtime:
            assert parameter_names(getattr(cls, name)) == declared[name], f"{cls.__name__}.{name}"


# --- the prose beside what runs -------------------------------------------------------------


def stub_prose(stub: Path) -> dict[str, str]:
    """The description of each described definition, by "Class", "Class.method" or "function"."""
    prose = {}
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.ClassDef):
            if doc := ast.get_docstring(node):
                prose[node.name] = doc
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and (doc := ast.get_docstring(item)):
                    prose[f"{node.name}.{item.name}"] = doc
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and (doc := ast.get_docstring(node)):
            prose[node.name] = doc
    return prose


def awaitables_declared_none(stub: Path) -> set[str]:
    found = set()
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                returns = getattr(item, "returns", None)
                if isinstance(item, ast.AsyncFunctionDef) and isinstance(returns, ast.Constant) and returns.value is None:
                    found.add(f"{node.name}.{item.name}")
    return found


# The arguments of each awaitable that the stub declares None, from a StringThread s and a
# TokenizedThread t whose serialization weights two tokens (so two values in each per-token
# list); the release runs last, after the training calls.
TWO = [0.5, 1.0]
NONE_DECLARED_CALLS = {
    "TrainingModel.train_language_modelling": lambda s, t: (s,),
    "TrainingModel.train_ppo": lambda s, t: (t, TWO, TWO, 0.2),
    "TrainingModel.train_grpo": lambda s, t: (t, TWO, TWO, TWO, 0.2, 0.1),
    "TrainingModel.train_gspo": lambda s, t: (t, TWO, TWO, [1.0], 0.2, 0.2, 0.1),
    "TrainingModel.train_trust_region_mse": lambda s, t: (t, TWO, TWO, 0.2),
    "TrainingModel.train_mse_per_token": lambda s, t: (t, TWO),
    "TrainingModel.train_mse": lambda s, t: (s, 1.0),
    "TrainingModel.train_ranking": lambda s, t: (s, s),
    "TrainingModel.train_dpo": lambda s, t: (s, s, -1.0, -2.0, 0.1),
    "InferenceModel.dealloc": lambda s, t: (),
}


async def test_awaitables_declared_none_give_what_their_prose_says(fake_service, stub_dir: Path) -> None:
    # The stub keeps the declared None; awaiting the call gives the empty tuple, and the prose,
    # where a reader learns what a call gives, says so.
    stub = stub_dir / f"{MODULE}.pyi"
    assert awaitables_declared_none(stub) == set(NONE_DECLARED_CALLS)
    prose = stub_prose(stub)
    fake_service.on("SerializeStringThread", serialized([1, 2, 3], [0, 0, 1]))
    fake_service.on("SerializeTokenizedThread", serialized([1, 2, 3], [0, 1, 1]))
    fake_service.on("TrainRequest", {"Result": "Ok"})
    async with training_model(fake_service) as model:
        s = brevanto_solvane.StringThread([("user", "q"), ("assistant", "a")])
        t = await tokenized_thread(fake_service, model)
        for name, args in NONE_DECLARED_CALLS.items():
            method = name.split(".")[1]
            assert await getattr(model, method)(*args(s, t)) == (), name
            assert "gives the empty tuple" in prose[name] and "None" not in prose[name], prose[name]
    assert len(fake_service.requests("TrainRequest")) == len(NONE_DECLARED_CALLS) - 1
    assert len(fake_service.requests("DeallocModel")) == 1


# Three tokens weighted 1, 0, 2 and the service's reply of three values: what each per-position
# call gives, and the words its prose must use to say so.
TOKENS, WEIGHTS, REPLY = [7, 8, 9], [1.0, 0.0, 2.0], [-0.5, -0.25, -0.125]
PER_POSITION_CALLS = [
    ("logprobs_per_token", "thread", [0.0, -0.25], ["positions of weight above 0", "not one per token",
                                                     "0.0 followed by"]),
    ("score", "thread", [-0.5, -0.125], ["positions of weight above 0", "not one per token"]),
    ("raw_logprobs", "tokens", [0.0, -0.5, -0.25, -0.125], ["0.0 followed by", "one value more"]),
]


@pytest.mark.parametrize("method, argument, expected, words", PER_POSITION_CALLS)
async def test_per_position_prose_says_which_values_come_back(fake_service, stub_dir: Path, method, argument,
                                                               expected, words) -> None:
    # None of them gives one value per token: the weighted calls drop the positions of weight 0,
    # raw_logprobs gives one value more than there are tokens.
    prose = stub_prose(stub_dir / f"{MODULE}.pyi")[f"InferenceModel.{method}"]
    fake_service.on("SerializeTokenizedThread", serialized(TOKENS, WEIGHTS))
    fake_service.on("Forward", {"FloatArray": REPLY})
    async with training_model(fake_service) as model:
        arg = await tokenized_thread(fake_service, model) if argument == "thread" else TOKENS
        got = await getattr(model, method)(arg)
    assert got == expected and len(got) != len(TOKENS)
    assert all(word in prose for word in words), prose


async def string_turns(service):
    return brevanto_solvane.StringThread([("user", "q"), ("assistant", "a")]).get_turns()


async def tokenized(service):
    async with training_model(service) as model:
        return await tokenized_thread(service, model)


async def tokenized_turns(service):
    return (await tokenized(service)).turns()


async def tokenized_get_turns(service):
    return (await tokenized(service)).get_turns()


@pytest.mark.parametrize("name, turns_of", [
    ("StringThread.get_turns", string_turns),
    ("TokenizedThread.turns", tokenized_turns),
    ("TokenizedThread.get_turns", tokenized_get_turns),
])
async def test_turn_prose_names_what_a_turn_holds(fake_service, stub_dir: Path, name, turns_of) -> None:
    turns = await turns_of(fake_service)
    kind = type(turns[0])
    prose = stub_prose(stub_dir / f"{MODULE}.pyi")[name]
    assert kind.__name__ in prose and "role" in prose, prose
    # A turn holds no weight, and the prose promises none.
    assert not any("weight" in field for field in kind._fields)
    assert "weight" not in prose, prose


async def test_notifier_prose_says_where_the_reports_go(fake_service, stub_dir: Path, capfd) -> None:
    prose = stub_prose(stub_dir / f"{MODULE}.pyi")
    overridden = []

    class Elsewhere(brevanto_solvane.JobNotifier):
        def report_progress(self, stage, *args, **kwargs):
            overridden.append(stage)

    # A subclass's stage notifier prints on descriptor 1, past sys.stdout and the override.
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        Elsewhere().stage_notifier("s").report_progress()
    assert overridden == [] and captured.getvalue() == ""
    assert capfd.readouterr().out.startswith("Stage 's' -> ")
    assert "subclass it" not in prose["JobNotifier"] and "elsewhere" not in prose["JobNotifier"]
    assert "not through sys.stdout" in prose["JobNotifier"]
    for name in ("JobNotifier.stage_notifier", "StageNotifier.report_progress"):
        assert "standard output" in prose[name], prose[name]

    # The service notifier sends progress of a stage it never registered.
    client = await open_session(fake_service)
    with client:
        notifier = brevanto_solvane.SolvaneJobNotifier(client, "job")
        notifier.register_stages(["a"])
        notifier.report_progress("b")
        await fake_service.wait_until_async(lambda: len(fake_service.job_messages()) == 2)
    assert fake_service.job_messages()[1]["JobUpdate"]["stage_key"] == "b"
    assert "not checked" in prose["SolvaneJobNotifier.report_progress"]


async def test_repr_prose_of_a_tokenized_thread_says_what_it_shows(fake_service, stub_dir: Path) -> None:
    thread = await tokenized(fake_service)
    assert repr(thread) == f"TokenizedThreadWithMetadata(turns={len(thread.turns())}, metadata=...)"
    assert "number of turns" in stub_prose(stub_dir / f"{MODULE}.pyi")["TokenizedThread.__repr__"]
