"""Where the time of one in-process case goes, beside the load floor, from py-spy samples.

Usage: ``python bench/attribute_samples.py CASE [N] [RUNS]`` (CASE is a case of ``inprocess.py``, such as
``make_migrations`` or ``migrate_state_first``; N defaults to 1,000, RUNS to 5). It records
``inprocess.py N RUNS floor_load,...,CASE`` with py-spy (``pip install py-spy``; it needs the
permission to trace a child process) and prints, for the case and for the load floor, the share of
samples and the milliseconds per run under each first Python frame that the extension modules
call (time spent in C, such as compile, eval and the extension modules' own code, shows as
"(C: ...)"), largest first; then the lines of the framework's own Python files that hold most
samples, with their callers.
"""

from __future__ import annotations

import collections
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
# Cases that need an earlier case of the same run.
NEEDS = {"migrate_state_applied": "migrate_state_first", "migrate_sqlite_applied": "migrate_sqlite_first"}
MIGRATION_BODY = re.compile(r"\((?:.*/)?\d{4,}_\w+\.py:\d+\)")
VELMORA_FILE = re.compile(r"[( /]velmora(?:_\w+)?/")
SKIPPED = ("transaction.<locals>.wrapper", "contextlib.py", "transactions.py")


def frame_name(frame: str) -> str:
    return re.sub(r" \((?:.*/)?([\w.]+\.py):\d+\)", r" (\1)", frame)


def attribute(raw: Path, root: str) -> tuple[int, collections.Counter[str], collections.Counter[str]]:
    first: collections.Counter[str] = collections.Counter()
    lines: collections.Counter[str] = collections.Counter()
    total = 0
    for line in raw.read_text().splitlines():
        stack, _, count_text = line.rpartition(" ")
        frames = stack.split(";")
        start = next((index for index, frame in enumerate(frames) if frame.startswith(root + " (")), None)
        if start is None:
            continue
        count = int(count_text)
        total += count
        below = [frame for frame in frames[start + 1 :] if not any(skip in frame for skip in SKIPPED)]
        if not below:
            key = "(C: compile, eval and the extension modules' own code)"
        elif MIGRATION_BODY.search(below[0]):
            key = "migration file bodies (executed by eval)"
        else:
            key = frame_name(below[0])
        first[key] += count
        framework = [frame for frame in below if VELMORA_FILE.search(frame) and not MIGRATION_BODY.search(frame)]
        if framework:
            lines[" < ".join(frame_name(frame) for frame in reversed(framework[-3:]))] += count
    return total, first, lines


def main(argv: list[str]) -> None:
    case = argv[0]
    count = int(argv[1]) if len(argv) > 1 else 1000
    runs = int(argv[2]) if len(argv) > 2 else 5
    py_spy = shutil.which("py-spy") or str(Path(sys.executable).with_name("py-spy"))
    cases = ",".join(["floor_load", *([NEEDS[case]] if case in NEEDS else []), case])
    with tempfile.TemporaryDirectory() as scratch:
        raw = Path(scratch) / "samples.txt"
        command = [
            py_spy,
            "record",
            "-r",
            "1000",
            "-f",
            "raw",
            "-o",
            str(raw),
            "--",
            sys.executable,
            str(HERE / "inprocess.py"),
            str(count),
            str(runs),
            cases,
        ]
        output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        # py-spy prints its own lines to the same stream: the JSON is the line that starts a dict.
        result = next(line for line in output.splitlines() if line.startswith("{"))
        medians = {name: sorted(values)[len(values) // 2] for name, values in json.loads(result)["times"].items()}
        roots = {"floor_load": "load_twice"}
        if case.startswith("migrate_"):
            roots[case] = "Bench.migrate"
        else:
            roots[case] = f"Bench.{case}"
        for name in ("floor_load", case):
            total, first, lines = attribute(raw, roots[name])
            per_run = medians[name] * 1000
            print(f"== {name}: median {per_run:.1f} ms, {total} samples")
            for key, samples in first.most_common(14):
                print(f"{samples / total:6.1%} {samples / total * per_run:8.1f} ms  {key}")
            if name == case:
                print("-- framework lines")
                for key, samples in lines.most_common(12):
                    print(f"{samples / total:6.1%} {samples / total * per_run:8.1f} ms  {key}")


if __name__ == "__main__":
    main(sys.argv[1:])
