"""The package as a user gets it: the wheel of scripts/wheel installed into a fresh virtual
environment outside the source tree, with the fake service package beside it, running the
example recipe from a temporary folder with no build tree on any path.

Not part of the default run (it needs the release wheel, a build of its own): scripts/test runs
scripts/wheel, then this folder."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The helper that starts the children of the tests, shared with the main suite.
sys.path.insert(0, str(ROOT / "tests" / "python"))
import children  # noqa: E402
# What a manylinux wheel may load from the system (the policy's list: the C library's parts,
# the C++ runtime, zlib, expat and a few desktop libraries we never link).
SYSTEM_LIBRARIES = ("linux-vdso", "ld-linux", "libc.so", "libm.so", "libmvec.so", "libpthread.so", "libdl.so",
                    "librt.so", "libresolv.so", "libanl.so", "libnsl.so", "libutil.so", "libatomic.so",
                    "libstdc++.so", "libgcc_s.so", "libz.so", "libexpat.so")

pytestmark = pytest.mark.timeout(900)


def the_wheel() -> Path:
    explicit = os.environ.get("SOLVANE_WHEEL")
    if explicit:
        return Path(explicit)
    wheels = sorted((ROOT / "dist").glob("brevanto_solvane-*.whl"))
    assert len(wheels) == 1, f"expected one wheel in dist/ (scripts/wheel makes it), found {wheels}"
    return wheels[0]


def user_environment(venv: Path) -> dict[str, str]:
    """The environment of a user's shell: no variable points into the checkout or its builds."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("SOLVANE_", "PYTHON", "VIRTUAL_ENV", "LD_", "BREVANTO_", "RUST_LOG"))}
    path = [p for p in env.get("PATH", "").split(os.pathsep) if p and not Path(p).resolve().is_relative_to(ROOT)]
    env["PATH"] = os.pathsep.join([str(venv / "bin"), *path])
    env["NO_COLOR"] = "1"
    return env


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """(venv, environment): the wheel and the fake service installed in a fresh environment."""
    venv = tmp_path_factory.mktemp("user") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    env = user_environment(venv)
    pip = children.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", str(the_wheel()),
                        str(ROOT / "testing")], env=env, cwd=venv.parent, text=True, timeout=600)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    return venv, env


def run_python(installed, *args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    venv, env = installed
    return children.run([str(venv / "bin" / "python"), *args], cwd=cwd, env=env, text=True, timeout=120)


def test_the_wheel_is_tagged_manylinux():
    assert "-manylinux_" in the_wheel().name, the_wheel().name


def test_the_module_loads_its_libraries_from_the_wheel(installed, tmp_path):
    done = run_python(installed, "-c", "import brevanto_solvane; print(brevanto_solvane.__file__)", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    module = Path(done.stdout.strip())
    venv, _ = installed
    assert module.is_relative_to(venv), module
    linked = subprocess.run(["ldd", str(module)], capture_output=True, text=True, check=True).stdout
    outside = [line.strip() for line in linked.splitlines()
               if "=>" in line and not any(name in line for name in SYSTEM_LIBRARIES)
               and not Path(line.split("=>")[1].split()[0]).resolve().is_relative_to(venv)]
    assert outside == [], linked


def test_the_example_recipe_runs_from_a_folder_without_a_build_tree(installed, tmp_path):
    recipe = tmp_path / "recipe.py"
    shutil.copy(ROOT / "examples" / "recipe.py", recipe)
    paths = run_python(installed, "-c", "import sys; print('\\n'.join(sys.path))", cwd=tmp_path)
    assert not [p for p in paths.stdout.splitlines() if p and Path(p).resolve().is_relative_to(ROOT)], paths.stdout

    done = run_python(installed, str(recipe), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert "completion: Paris." in lines
    assert "saved as: models/example-run" in lines
    assert not [line for line in lines if " WARN " in line or " ERROR " in line], done.stdout


def test_the_fake_service_finds_the_hash_tool_that_came_with_the_package(installed, tmp_path):
    venv, _ = installed
    done = run_python(installed, "-c", "from solvane_fake.protocol_hash import find_tool; print(find_tool())",
                      cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert Path(done.stdout.strip()) == venv / "bin" / "solvane_protocol_hash"
