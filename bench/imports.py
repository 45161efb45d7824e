"""What importing the four extension modules adds to importing Black and pydantic.

Usage: ``python bench/imports.py RUNS`` prints one JSON object. Every measurement is a fresh
interpreter; the kinds of run take turns.

- ``in_process``: one interpreter times ``import black, pydantic``, then the import of the four
  modules on top, with ``time.perf_counter``; the share added is the second over the first.
- ``after_model``: the same, but with one pydantic model class defined between the two steps,
  which loads pydantic's model machinery (``import pydantic`` alone defers it): what the four
  modules add beyond what any pydantic model costs.
- ``wall``: whole-process wall time of ``python -c "import black, pydantic"`` and of the same with
  the four modules, beside ``python -c pass``.
- ``importtime``: from one ``-X importtime`` run, the modules that the four bring in beyond
  Black and pydantic, with their own (self) import times, largest first.
"""

from __future__ import annotations

import json
import subprocess
import sys
import time

PYTHON = sys.executable
MODULES = [
    "velmora.migration.revision_catalog",
    "velmora.migration.revision_scribe",
    "velmora.migration.revision_runner",
    "velmora.migration.revision_planner",
]
BASE = "import black, pydantic"
FOUR = "import " + ", ".join(MODULES)

TIMED = f"""
import time
started = time.perf_counter()
{BASE}
based = time.perf_counter()
{FOUR}
done = time.perf_counter()
print(based - started, done - based)
"""


TIMED_AFTER_MODEL = f"""
import time
started = time.perf_counter()
{BASE}
based = time.perf_counter()
class _Probe(pydantic.BaseModel):
    value: int
modelled = time.perf_counter()
{FOUR}
done = time.perf_counter()
print(modelled - based, done - modelled)
"""


def wall(code: str) -> float:
    started = time.perf_counter()
    subprocess.run([PYTHON, "-c", code], check=True)
    return time.perf_counter() - started


def in_process(code: str = TIMED) -> tuple[float, float]:
    output = subprocess.run([PYTHON, "-c", code], check=True, capture_output=True, text=True).stdout
    first, second = (float(value) for value in output.split())
    return first, second


def importtime_added() -> list[tuple[str, int]]:
    """The modules imported after Black and pydantic, with their self times in microseconds."""
    code = f"{BASE}\nimport sys\nprint('--four--', file=sys.stderr, flush=True)\n{FOUR}"
    stderr = subprocess.run([PYTHON, "-X", "importtime", "-c", code], check=True, capture_output=True, text=True).stderr
    after = stderr.split("--four--", 1)[1]
    rows = []
    for line in after.splitlines():
        if not line.startswith("import time:") or "self [us]" in line:
            continue
        self_us, _cumulative, name = (part.strip() for part in line[len("import time:") :].split("|"))
        rows.append((name.strip(), int(self_us)))
    return sorted(rows, key=lambda row: row[1], reverse=True)


def main(argv: list[str]) -> None:
    runs = int(argv[0])
    base_times: list[float] = []
    added_times: list[float] = []
    after_model: dict[str, list[float]] = {"model": [], "added": []}
    walls: dict[str, list[float]] = {"python": [], "base": [], "base_and_four": []}
    in_process()  # warm the file system cache and the bytecode caches
    for _ in range(runs):
        base, added = in_process()
        base_times.append(base)
        added_times.append(added)
        model, added = in_process(TIMED_AFTER_MODEL)
        after_model["model"].append(model)
        after_model["added"].append(added)
        walls["python"].append(wall("pass"))
        walls["base"].append(wall(BASE))
        walls["base_and_four"].append(wall(f"{BASE}; {FOUR}"))
    print(
        json.dumps(
            {
                "runs": runs,
                "in_process": {"base": base_times, "added": added_times},
                "after_model": after_model,
                "wall": walls,
                "importtime": importtime_added()[:15],
            }
        )
    )


if __name__ == "__main__":
    main(sys.argv[1:])
