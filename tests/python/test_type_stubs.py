"""The type stub written at build time against the module it describes: mypy's stubtest must find
no difference between the two, and the typed example recipe must pass ``mypy --strict``."""

import ast
import inspect
import os
import shutil
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest

import brevanto_solvane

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
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=stub_dir, env=env, capture_output=True, text=True, timeout=300
    )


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
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-executable", str(python),
         str(ROOT / "examples" / "typed_recipe.py")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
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
