"""The type stub written at build time against the module it describes: mypy's stubtest must find
no difference between the two, and the typed example recipe must pass ``mypy --strict``."""

import ast
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import brevanto_solvane

ROOT = Path(__file__).resolve().parents[2]
MODULE = "brevanto_solvane"

# Declared for annotations only: a type alias cannot be marked as typing-only the way the stub's
# typing-only classes are, so stubtest reports it as missing at run time.
TYPING_ONLY = ["brevanto_solvane.Thread"]

# The runtime text signature writes these defaults as "...", while the stub states their values.
DEFAULTS_SHOWN_AS_ELLIPSIS = ["brevanto_solvane.SolvaneClient.model"]

# Described by the stub but not built into the module yet (session client, service notifier,
# model operations). An entry counts only while the module lacks the name: once it is there,
# stubtest checks it against the stub like everything else.
NOT_YET_BUILT = [
    "brevanto_solvane.get_client",
    "brevanto_solvane.SolvaneClient",
    "brevanto_solvane.SolvaneJobNotifier",
    *(
        f"brevanto_solvane.InferenceModel.{name}"
        for name in (
            "generate", "dealloc", "generate_tokens", "tokenize_thread", "detokenize_thread",
            "serialize_thread", "serialize_tokenized_thread", "logprobs", "logprobs_per_token", "score",
            "score_last_token", "raw_string_create", "raw_token_create", "thread_with_tools", "tokenize",
            "detokenize", "char_to_token_rewards", "raw_logprobs",
        )
    ),
    *(
        f"brevanto_solvane.TrainingModel.{name}"
        for name in (
            "clone_inf", "optim_step", "save", "train_language_modelling", "train_ppo", "train_grpo",
            "train_gspo", "train_trust_region_mse", "train_mse_per_token", "train_mse", "train_ranking",
            "train_dpo",
        )
    ),
]


def built_stub() -> Path:
    """The stub beside the module under test: next to the built extension, or the installed
    stub package next to the installed one."""
    here = Path(brevanto_solvane.__file__).parent
    for candidate in (here / f"{MODULE}.pyi", here / f"{MODULE}-stubs" / "__init__.pyi"):
        if candidate.is_file():
            return candidate
    pytest.fail(f"no type stub beside {brevanto_solvane.__file__}")


def present_at_runtime(dotted: str) -> bool:
    obj = brevanto_solvane
    for part in dotted.split(".")[1:]:
        if part not in vars(obj):
            return False
        obj = vars(obj)[part]
    return True


def stub_all(stub: Path) -> set[str]:
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets):
            return set(ast.literal_eval(node.value))
    return set()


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
    allow = TYPING_ONLY + DEFAULTS_SHOWN_AS_ELLIPSIS + [name for name in NOT_YET_BUILT if not present_at_runtime(name)]
    if stub_all(stub_dir / f"{MODULE}.pyi") != set(brevanto_solvane.__all__):
        # Only while names of the stub's __all__ are still missing from the module.
        missing = stub_all(stub_dir / f"{MODULE}.pyi") - set(brevanto_solvane.__all__)
        assert missing <= {n.rsplit(".", 1)[1] for n in NOT_YET_BUILT}, missing
        allow.append("brevanto_solvane.__all__")
    allowlist = stub_dir / "allowlist.txt"
    allowlist.write_text("\n".join(allow) + "\n")
    result = run_mypy_tool(["mypy.stubtest", MODULE, "--allowlist", str(allowlist)], stub_dir)
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_example_recipe_passes_strict_mypy(stub_dir: Path) -> None:
    result = run_mypy_tool(["mypy", "--strict", str(ROOT / "examples" / "typed_recipe.py")], stub_dir)
    assert result.returncode == 0, result.stdout + result.stderr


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
