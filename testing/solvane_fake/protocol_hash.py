"""Finding the protocol hash that the fake service announces.

The client compares the service's hash with the one it computes from its own
message schemas; the build produces a small tool, ``solvane_protocol_hash``,
that prints the same hash, so the fake announces exactly what a real service
speaking this protocol would. The package's wheel installs the tool as a script,
so a fake installed beside the package (``pip install ./testing``) finds it
without a build tree.

The fake never imports the module to ask it: the module is what is under test.
"""

from __future__ import annotations

import functools
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

TOOL_NAME = "solvane_protocol_hash"
MODULE_NAME = "brevanto_solvane"
HASH_RE = re.compile(r"\b[0-9a-f]{40}\b")
REPO_ROOT = Path(__file__).resolve().parents[2]
# Only a fake run from a checkout's testing/ folder looks in the checkout's build directories;
# an installed one has no checkout around it.
IN_CHECKOUT = (REPO_ROOT / "testing" / "solvane_fake").is_dir()


class ProtocolHashUnavailable(RuntimeError):
    pass


def _candidate_build_dirs() -> list[Path]:
    dirs = []
    if os.environ.get("SOLVANE_BUILD_DIR"):
        dirs.append(Path(os.environ["SOLVANE_BUILD_DIR"]))
    # scripts/test puts <build>/python on PYTHONPATH for the extension module.
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry and Path(entry).name == "python":
            dirs.append(Path(entry).parent)
    build = REPO_ROOT / "build"
    if IN_CHECKOUT and build.is_dir():
        dirs.extend(sorted(p for p in build.iterdir() if p.is_dir()))
    return [d if d.is_absolute() else REPO_ROOT / d for d in dirs]


def _executable(path: Path) -> bool:
    return path.is_file() and os.access(path, os.X_OK)


def _tool_of_module() -> Path | None:
    """The tool that came with the module the client will import: beside a build's
    ``python/`` folder, or among the scripts of the installation that holds it."""
    try:
        spec = importlib.util.find_spec(MODULE_NAME)
    except (ImportError, ValueError):
        return None
    if spec is None or not spec.origin:
        return None
    folder = Path(spec.origin).resolve().parent
    if folder.name == "python":
        candidates = [folder.parent / TOOL_NAME]
    else:
        schemes = [sysconfig.get_default_scheme(), f"{os.name}_user"]
        candidates = []
        for scheme in schemes:
            try:
                paths = sysconfig.get_paths(scheme)
            except KeyError:
                continue
            if Path(paths["platlib"]).resolve() == folder or Path(paths["purelib"]).resolve() == folder:
                candidates.append(Path(paths["scripts"]) / TOOL_NAME)
    return next((c for c in candidates if _executable(c)), None)


def find_tool() -> Path | None:
    """The tool named by SOLVANE_PROTOCOL_HASH_TOOL, else the one that came with the
    module the client imports, else the newest one in the build directories, else
    one on PATH."""
    explicit = os.environ.get("SOLVANE_PROTOCOL_HASH_TOOL")
    if explicit:
        return Path(explicit)
    beside_module = _tool_of_module()
    if beside_module:
        return beside_module
    for build_dir in _candidate_build_dirs():
        found = [p for p in build_dir.glob(f"**/{TOOL_NAME}") if _executable(p)]
        if found:
            return max(found, key=lambda p: p.stat().st_mtime)
    on_path = shutil.which(TOOL_NAME)
    return Path(on_path) if on_path else None


def _run_tool(tool: Path) -> str:
    out = subprocess.run([str(tool)], capture_output=True, text=True, timeout=60, check=True).stdout
    hashes = HASH_RE.findall(out)
    if not hashes:
        raise ProtocolHashUnavailable(f"{tool} printed no 40-digit hash: {out[:200]!r}")
    return hashes[-1]


@functools.lru_cache(maxsize=None)
def _hash_from_build(tool_override: str | None, build_dirs: str, path: str, sys_path: tuple[str, ...]) -> str:
    # Keyed by the environment that decides which tool is found, so one
    # search and one run serve every service a test session starts.
    tool = find_tool()
    if tool is None:
        raise ProtocolHashUnavailable(
            f"cannot find the {TOOL_NAME} tool: install the {MODULE_NAME} package (its wheel "
            "installs the tool), build the project (scripts/test) or set "
            "SOLVANE_PROTOCOL_HASH_TOOL or SOLVANE_PROTOCOL_HASH"
        )
    try:
        return _run_tool(tool)
    except (OSError, subprocess.SubprocessError) as e:
        raise ProtocolHashUnavailable(f"running {tool} failed: {e}") from e


def protocol_hash() -> str:
    """SOLVANE_PROTOCOL_HASH when set, else what the tool of the module or build prints."""
    explicit = os.environ.get("SOLVANE_PROTOCOL_HASH")
    if explicit:
        return explicit
    env = os.environ
    return _hash_from_build(
        env.get("SOLVANE_PROTOCOL_HASH_TOOL"),
        env.get("SOLVANE_BUILD_DIR", "") + os.pathsep + env.get("PYTHONPATH", ""),
        env.get("PATH", ""),
        tuple(sys.path),
    )
