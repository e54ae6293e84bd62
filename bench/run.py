#!/usr/bin/env python3
"""The benchmark: the codec beside memcpy, the round trip of this library beside a pure-Python
client and the floor of its design, memory per pending call, one large training call (lists,
arrays and NumPy arrays beside the pure-Python client: time, the event loop's longest stall,
peak memory), the protocol hash and the module import, all measured in one run on one machine
and judged as ratios against the targets.

    .venv/bin/python bench/run.py [--build build/dev] [--out bench/results.json] [--smoke]

Needs the build's benchmark programs (CMake option SOLVANE_BUILD_BENCH, on in scripts/setup's
build). Prints one table and writes it, with every raw figure, as JSON. --smoke runs each
measurement briefly (seconds in all) and prints one line: a check that nothing has rotted,
whose figures mean little.
"""

from __future__ import annotations

import argparse
import datetime
import importlib.util
import json
import os
import platform
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from measure import RESULT_MARK  # noqa: E402

# Round trips are measured in `rounds` rounds, each client in turn, and each figure is the median
# over rounds: a burst of load from elsewhere on the machine then skews one round, not a ratio.
FULL = dict(tokens=1_000_000, min_time=0.5, repetitions=5, rounds=3, probe=10_000, floor=10_000, sequential=10_000,
            concurrent=10_000, batches=3, memory=100_000, imports=7, train_tokens=1_000_000, train_calls=5,
            plain_train_calls=2, train_rounds=7)
SMOKE = dict(tokens=20_000, min_time=0.01, repetitions=1, rounds=1, probe=200, floor=200, sequential=200,
             concurrent=1_000, batches=1, memory=2_000, imports=1, train_tokens=20_000, train_calls=1,
             plain_train_calls=1, train_rounds=1)
CONCURRENT_TARGET, LATENCY_TARGET, CODEC_TARGET, MEMORY_TARGET, HASH_TARGET_MS = 3.0, 2.0, 10.0, 2048, 10.0
TRAIN_SPEEDUP_TARGET = 10.0
# The training call's longest event-loop stall with list inputs, as a multiple of the
# calibration (the interpreter building array('f') from the same two lists, timed in the same
# process), before number arguments were read from buffers and large requests encoded off the
# loop's thread: from 0.55 to 0.71 (once 1.44) in nine processes on the 8-core development
# machine, quiet or loaded (26-61 ms of stall against 40-81 ms of calibration; each a median
# of 5 calls); their median is the figure. The target is half of it.
STALL_RATIO_BEFORE = 0.63


class Bench:
    def __init__(self, build: Path, sizes: dict):
        self.build = build
        self.sizes = sizes
        self.env = dict(os.environ)
        self.env["PYTHONPATH"] = os.pathsep.join([str(build / "python"), str(HERE)])
        self.env.setdefault("BREVANTO_LOGGING_LEVEL", "warn")

    def tool(self, name: str) -> str:
        path = self.build / name
        if not path.exists():
            sys.exit(f"bench: {path} is missing; build with -DSOLVANE_BUILD_BENCH=ON (scripts/setup does)")
        return str(path)

    def measure(self, *args: object) -> dict:
        """One measurement in a fresh interpreter (bench/measure.py)."""
        out = subprocess.run([sys.executable, str(HERE / "measure.py"), *map(str, args)], env=self.env,
                             capture_output=True, text=True, timeout=900)
        for line in out.stdout.splitlines():
            if line.startswith(RESULT_MARK):
                return json.loads(line[len(RESULT_MARK):])
        sys.exit(f"bench: measure.py {' '.join(map(str, args))} failed:\n{out.stdout[-2000:]}{out.stderr[-2000:]}")

    def codec(self) -> dict:
        s = self.sizes
        args = [self.tool("solvane_bench_codec"), "--benchmark_format=json", f"--tokens={s['tokens']}",
                f"--benchmark_min_time={s['min_time']}"]
        if s["repetitions"] > 1:
            args += [f"--benchmark_repetitions={s['repetitions']}", "--benchmark_report_aggregates_only=true"]
        out = subprocess.run(args, capture_output=True, text=True, check=True, timeout=900)
        report = json.loads(out.stdout)
        by_name = {}
        for b in report["benchmarks"]:
            if b.get("aggregate_name", "median") != "median":
                continue
            name = b.get("run_name", b["name"])
            by_name[name] = {"bytes_per_s": b.get("bytes_per_second"), "ms": _ms(b["real_time"], b["time_unit"])}
        ctx = report["context"]
        by_name["bytes"] = {"request": int(ctx["request_bytes"]), "reply": int(ctx["reply_bytes"])}
        return by_name

    def train(self) -> dict:
        """One train_ppo call on a thread of train_tokens tokens, per kind of input, and the
        pure-Python client sending the same requests."""
        s = self.sizes
        kinds = ["list", "array"] + (["numpy"] if importlib.util.find_spec("numpy") else [])
        out = {}
        with self.service("--train-tokens", str(s["train_tokens"])) as service:
            for kind in kinds:
                out[kind] = self.measure("train", "library", service.address, s["train_tokens"], s["train_calls"], kind)
            out["plain"] = self.measure("train", "plain", service.address, s["train_tokens"], s["plain_train_calls"],
                                        "list")
            out["side_by_side_ms"] = self.measure("train-side-by-side", service.address, s["train_tokens"],
                                                  s["train_rounds"], ",".join(kinds))
        return out

    def service(self, *options: str) -> "Service":
        return Service([self.tool("solvane_bench_service"), "serve", *options])

    def run(self) -> dict:
        s = self.sizes
        results = {"codec": self.codec()}
        rounds = []
        with self.service() as service:
            for _ in range(s["rounds"]):
                probe = subprocess.run([self.tool("solvane_bench_service"), "probe", service.port, str(s["probe"])],
                                       capture_output=True, text=True, check=True, timeout=900)
                one = {"loopback": json.loads(probe.stdout),
                       "floor": self.measure("floor", s["floor"], s["concurrent"], s["batches"])}
                for client in ("library", "plain"):
                    one[client] = self.measure(client, service.address, s["sequential"], s["concurrent"], s["batches"])
                rounds.append(one)
        for name in rounds[0]:
            results[name] = median_of([r[name] for r in rounds])
        results["rounds"] = rounds
        with self.service("--hold-tokenize", str(s["memory"])) as service:
            results["memory"] = {c: self.measure("memory", c, service.address, s["memory"])
                                 for c in ("library", "plain", "asyncio")}
        results["train"] = self.train()
        imports = [self.measure("import")["seconds"] for _ in range(s["imports"])]
        results["import_ms"] = statistics.median(imports) * 1e3
        return results


class Service:
    """The benchmark service as a process of its own, for the length of a `with`."""

    def __init__(self, argv: list[str]):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            self.proc.kill()
            sys.exit(f"bench: the service did not start ({line})")
        self.port = line[1]
        self.address = f"ws://127.0.0.1:{self.port}"

    def __enter__(self) -> "Service":
        return self

    def __exit__(self, *exc) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=30)


def median_of(values: list) -> object:
    """Figure by figure, the median of several results of one shape."""
    if isinstance(values[0], dict):
        return {k: median_of([v[k] for v in values]) for k in values[0]}
    return statistics.median(values)


def _ms(value: float, unit: str) -> float:
    return value * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[unit]


# --- the table ---------------------------------------------------------------------------


def table(r: dict) -> tuple[list[list[str]], list[dict]]:
    rows: list[list[str]] = []
    c = r["codec"]
    gbs = lambda bps: f"{bps / 1e9:.2f} GB/s"  # noqa: E731
    codec_ratios = {}
    for message, cases in (("request", ("encode_train_request", "decode_train_request")),
                           ("reply", ("encode_reply", "decode_reply"))):
        copy = c[f"memcpy/{'train_request' if message == 'request' else 'reply'}"]["bytes_per_s"]
        for case in cases:
            bps = c[f"codec/{case}"]["bytes_per_s"]
            codec_ratios[case] = copy / bps
            rows.append([f"codec: {case.replace('_', ' ')}", gbs(bps), f"memcpy {copy / bps:.1f}x faster"])
        rows.append([f"memcpy, {c['bytes'][message]:,} bytes", gbs(copy), "same run"])

    def latency(x: dict) -> str:
        return f"median {x['median_us']:.0f} us, p99 {x['p99_us']:.0f} us"

    lib, plain = r["library"], r["plain"]
    for name, x in (("library", lib), ("pure Python", plain)):
        seq, conc = x["sequential"], x["concurrent"]
        rows.append([f"{name}: sequential tokenize", f"{seq['calls_per_s']:,.0f} calls/s", latency(seq)])
        rows.append([f"{name}: {conc['at_once']:,} at once", f"{conc['calls_per_s']:,.0f} calls/s", latency(conc)])
    conc_ratio = lib["concurrent"]["calls_per_s"] / plain["concurrent"]["calls_per_s"]
    rows.append(["library / pure Python, at once", f"{conc_ratio:.2f}x", "calls per second"])
    rows.append(["loopback round trip (C++ client)", f"{r['loopback']['median_us']:.0f} us", latency(r["loopback"])])
    floor_seq, floor_conc = r["floor"]["sequential"], r["floor"]["concurrent"]
    rows.append(["floor: call_soon_threadsafe, one call", f"{floor_seq['median_us']:.0f} us", latency(floor_seq)])
    rows.append([f"floor: {floor_conc['at_once']:,} at once", f"{floor_conc['calls_per_s']:,.0f} calls/s",
                 f"{floor_conc['calls_per_s'] / plain['concurrent']['calls_per_s']:.2f}x pure Python: the most any client "
                 "of this design can reach"])
    for name, m in r["memory"].items():
        label = {"library": "library", "plain": "pure Python", "asyncio": "asyncio alone"}[name]
        rows.append([f"memory per pending call: {label}", f"{m['bytes_per_call']:,.0f} B", f"{m['calls']:,} in flight"])
    train, tokens = r["train"], r.get("train_tokens", 0)
    mb = lambda b: f"{b / 2**20:.1f} MB"  # noqa: E731
    for kind, label in (("list", "lists"), ("array", "array('f')"), ("numpy", "NumPy float32")):
        if kind in train:
            t = train[kind]
            rows.append([f"train_ppo, {tokens:,} tokens: {label}", f"{t['ms']:.1f} ms",
                         f"longest loop stall {t['stall_ms']:.1f} ms, peak memory {mb(t['peak_bytes'])}"])
    plain_train = train["plain"]
    rows.append([f"train_ppo, {tokens:,} tokens: pure Python", f"{plain_train['ms']:.0f} ms",
                 f"longest loop stall {plain_train['stall_ms']:.0f} ms, peak memory {mb(plain_train['peak_bytes'])}"])
    side = train["side_by_side_ms"]
    rows.append(["train_ppo side by side, one process", " / ".join(f"{side[k]:.1f}" for k in side) + " ms",
                 " / ".join(side) + ", taking turns on one connection"])
    calibration = train["list"]["calibration_ms"]
    rows.append(["calibration: array('f') of the two lists", f"{calibration:.1f} ms", "same process as the list call"])
    hash_ms = c["hash/compute_protocol_version_hash"]["ms"]
    rows.append(["protocol hash", f"{hash_ms:.2f} ms", "per computation"])
    rows.append(["module import", f"{r['import_ms']:.1f} ms", "fresh interpreter"])

    bound = LATENCY_TARGET * (floor_seq["median_us"] + r["loopback"]["median_us"])
    slowest_array = max((k for k in ("array", "numpy") if k in side), key=lambda k: side[k])
    train_speedup = plain_train["ms"] / train["list"]["ms"]
    stall_ratio = train["list"]["stall_ms"] / calibration
    worst_codec = max(codec_ratios, key=codec_ratios.get)
    targets = [
        _target("throughput at once >= 3x pure Python", conc_ratio, CONCURRENT_TARGET, f"{conc_ratio:.2f}x", ">="),
        _target("sequential median <= 2x (floor + loopback)", lib["sequential"]["median_us"], bound,
                f"{lib['sequential']['median_us']:.0f} us vs {bound:.0f} us", "<="),
        _target("codec within 10x of memcpy", codec_ratios[worst_codec], CODEC_TARGET,
                f"{codec_ratios[worst_codec]:.1f}x ({worst_codec.replace('_', ' ')})", "<="),
        _target("memory per pending call < 2 KiB", r["memory"]["library"]["bytes_per_call"], MEMORY_TARGET,
                f"{r['memory']['library']['bytes_per_call']:,.0f} B", "<"),
        _target("protocol hash < 10 ms", hash_ms, HASH_TARGET_MS, f"{hash_ms:.2f} ms", "<"),
        _target("train call: array inputs no slower than lists", side[slowest_array], side["list"],
                f"{side[slowest_array]:.1f} ms ({slowest_array}) vs {side['list']:.1f} ms, side by side", "<="),
        _target("train call >= 10x pure Python", train_speedup, TRAIN_SPEEDUP_TARGET, f"{train_speedup:.1f}x", ">="),
        _target("train call's loop stall <= half of before", stall_ratio, STALL_RATIO_BEFORE / 2,
                f"{stall_ratio:.2f} of calibration vs {STALL_RATIO_BEFORE:.2f} before "
                f"({train['list']['stall_ms']:.1f} ms, calibration {calibration:.1f} ms)", "<="),
    ]
    return rows, targets


def _target(name: str, value: float, bound: float, shown: str, op: str) -> dict:
    met = {">=": value >= bound, "<=": value <= bound, "<": value < bound}[op]
    return {"target": name, "measured": shown, "value": value, "bound": bound, "met": met}


def render(rows: list[list[str]], targets: list[dict]) -> str:
    lines = []
    w0 = max(len(r[0]) for r in rows)
    w1 = max(len(r[1]) for r in rows)
    lines.append(f"{'measure':<{w0}}  {'value':>{w1}}  detail")
    lines += [f"{a:<{w0}}  {b:>{w1}}  {c}" for a, b, c in rows]
    lines.append("")
    t0 = max(len(t["target"]) for t in targets)
    lines.append(f"{'target':<{t0}}  met  measured")
    lines += [f"{t['target']:<{t0}}  {'yes' if t['met'] else 'NO ':<3}  {t['measured']}" for t in targets]
    return "\n".join(lines)


def machine() -> dict:
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    return {"cpu": cpu, "cores": os.cpu_count(), "load_average": os.getloadavg(), "python": platform.python_version()}


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.environ.get("SOLVANE_BUILD_DIR", "build/dev"), help="the build directory")
    p.add_argument("--out", default=str(HERE / "results.json"), help="where to write the JSON table")
    p.add_argument("--smoke", action="store_true", help="a few seconds of each measurement")
    args = p.parse_args()
    build = Path(args.build)
    build = build if build.is_absolute() else ROOT / build
    sizes = SMOKE if args.smoke else FULL

    before = machine()
    results = Bench(build, sizes).run()
    results["train_tokens"] = sizes["train_tokens"]
    rows, targets = table(results)
    doc = {"when": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"), "smoke": args.smoke,
           "machine": before, "load_average_after": os.getloadavg(), "sizes": sizes, "rows": rows,
           "targets": targets, "results": results}
    Path(args.out).write_text(json.dumps(doc, indent=2) + "\n")
    met = sum(t["met"] for t in targets)
    if args.smoke:
        print(f"bench: smoke ok, {len(rows)} rows, {met}/{len(targets)} targets met at smoke sizes ({args.out})")
    else:
        print(render(rows, targets))
        print(f"\n{met}/{len(targets)} targets met; written to {args.out}")


if __name__ == "__main__":
    main()
