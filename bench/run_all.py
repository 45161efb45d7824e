"""Run every benchmark, judge the targets and write the tables.

Usage: ``python bench/run_all.py [--quick] [--cpu CPU] [--runs R] [--no-readme] [--render-only]``

Each part runs in fresh interpreters of its own (``inprocess.py`` once per application size,
``whole_process.py``, ``imports.py``, ``memory.py``); this script collects their JSON, takes the
medians, writes ``bench/results.json`` and replaces the results section of ``bench/README.md``
with the tables, and prints them. ``--quick`` runs only N = 100 and 1,000, three runs each, and
smaller memory measures, for development; it leaves the README alone. ``--cpu`` pins every
measured process to one CPU with ``taskset``.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time
from collections.abc import Sequence
from importlib import metadata
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
PYTHON = sys.executable
README = HERE / "README.md"
RESULTS = HERE / "results.json"
BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"

#: The largest ratio to the floor that meets the target.
FLOOR_LIMIT = 1.05
#: The largest ratio of the per-migration cost at 20,000 to that at 1,000.
SCALE_LIMIT = 1.10
#: How many times faster than Django the whole-process commands must be.
DJANGO_MAKE_LIMIT = 6.0
DJANGO_MIGRATE_LIMIT = 15.0
#: The largest ratio of a whole-process command with nothing to do to its floor.
PROCESS_FLOOR_LIMIT = 1.25
#: Whole-process commands with nothing to do, and their floors (``process_floor.py``).
PROCESS_FLOORS = {
    "migrate_applied": "`migrate`, everything applied",
    "makemigrations_unchanged": "`makemigrations`, no change",
}
#: The largest share that importing the four modules may add to importing Black and pydantic.
IMPORT_LIMIT = 0.10


def run_json(script: str, arguments: Sequence[object], cpu: int | None) -> dict[str, Any]:
    command = [PYTHON, str(HERE / script), *map(str, arguments)]
    if cpu is not None and shutil.which("taskset"):
        command = ["taskset", "-c", str(cpu), *command]
    print("+", " ".join(command), file=sys.stderr, flush=True)
    started = time.perf_counter()
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    print(f"  {time.perf_counter() - started:.0f} s", file=sys.stderr, flush=True)
    return json.loads(output.strip().splitlines()[-1])


def installed_source() -> str:
    """What bench/run installed the measured package from, as it noted beside the interpreter."""
    note = Path(sys.prefix) / "velmora-source"
    return note.read_text().strip() if note.exists() else "unknown"


def median(values: Sequence[float]) -> float:
    return statistics.median(values)


def machine() -> dict[str, str]:
    cpu = "unknown"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    memory = "unknown"
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            memory = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    load = " ".join(f"{value:.2f}" for value in os.getloadavg())
    versions = {}
    for package in ("django", "black", "pydantic"):
        try:
            versions[package] = metadata.version(package)
        except metadata.PackageNotFoundError:
            versions[package] = "not installed"
    return {
        "nproc": str(os.cpu_count()),
        "cpu": cpu,
        "memory": memory,
        "python": platform.python_version(),
        "load_before": load,
        **versions,
    }


# --- Judging -------------------------------------------------------------------------------------

FLOORS: dict[str, tuple[str, ...]] = {
    "make_migrations": ("floor_load", "floor_black"),
    "migrate_state_first": ("floor_load", "floor_store_insert"),
    "migrate_state_applied": ("floor_load", "floor_store_fetch"),
    "migrate_sqlite_first": ("floor_load", "floor_store_insert", "floor_ddl"),
    "migrate_sqlite_applied": ("floor_load", "floor_store_fetch"),
}
# The same floor work as FLOORS gives, in the order the managers run it (the SQL between the loads).
IN_ORDER_FLOORS: dict[str, str] = {
    "migrate_state_first": "floor_in_order_store",
    "migrate_sqlite_first": "floor_in_order_sqlite",
}
LABELS = {
    "make_migrations": "make_migrations, one new class",
    "migrate_state_first": "first migrate, state executor",
    "migrate_state_applied": "migrate, all applied (state)",
    "migrate_sqlite_first": "first migrate, SQLite executor",
    "migrate_sqlite_applied": "migrate, all applied (SQLite)",
}


def summarise_inprocess(result: dict[str, Any]) -> dict[str, Any]:
    medians = {name: median(values) for name, values in result["times"].items()}
    rows = {}
    for case, parts in FLOORS.items():
        floor = sum(medians[part] for part in parts)
        rows[case] = {
            "median": medians[case],
            "floor": floor,
            "ratio": medians[case] / floor,
            "ratio_load_only": medians[case] / medians["floor_load"],
            "per_migration_us": medians[case] / result["files"] * 1e6,
            # The system's own cost: what the run takes beyond its floor, per migration file.
            "over_floor_per_migration_us": (medians[case] - floor) / result["files"] * 1e6,
            "ratio_in_order": (
                medians[case] / medians[IN_ORDER_FLOORS[case]] if IN_ORDER_FLOORS.get(case) in medians else None
            ),
        }
    return {
        "n": result["n"],
        "files": result["files"],
        "medians": medians,
        "rows": rows,
        "fast_path": result["fast_path"],
        "sample_checked": result["sample_checked"],
        "runs": result["runs"],
    }


#: Cases whose cost per migration is judged above SQLite's bare table creation.
BARE_DDL_CASES = ("migrate_sqlite_first",)


def own_cost_per_migration(size: dict[str, Any] | None, case: str) -> float | None:
    """A case's time per migration file in µs; above the bare DDL for the cases into SQLite."""
    if not size or case not in size.get("rows", {}):
        return None
    median_seconds = size["rows"][case]["median"]
    if case in BARE_DDL_CASES:
        median_seconds -= size["medians"]["floor_ddl"]
    return median_seconds / size["files"] * 1e6


def verdict(met: bool | None) -> str:
    return "not run" if met is None else ("MET" if met else "MISSED")


def judge(summary: dict[str, Any]) -> list[dict[str, str]]:
    targets: list[dict[str, str]] = []
    inprocess = summary["inprocess"]
    for case in FLOORS:
        for n in ("1000", "20000"):
            row = inprocess.get(n, {}).get("rows", {}).get(case)
            ratio = row["ratio"] if row else None
            targets.append(
                {
                    "target": f"{LABELS[case]}, N = {int(n):,}: time / floor",
                    "required": f"<= {FLOOR_LIMIT:.2f}",
                    "measured": f"{ratio:.3f}" if ratio is not None else "-",
                    "verdict": verdict(None if ratio is None else ratio <= FLOOR_LIMIT),
                }
            )
    for case in ("migrate_state_first", "migrate_sqlite_first", "migrate_state_applied", "migrate_sqlite_applied"):
        small, large = (own_cost_per_migration(inprocess.get(n), case) for n in ("1000", "20000"))
        ratio = large / small if small and large else None
        # Into SQLite, what SQLite's own table creation costs as the tables grow is not ours.
        own = " (our own cost above SQLite's bare DDL)" if case in BARE_DDL_CASES else ""
        targets.append(
            {
                "target": f"{LABELS[case]}: cost per migration{own}, N = 20,000 / N = 1,000",
                "required": f"<= {SCALE_LIMIT:.2f}",
                "measured": f"{ratio:.3f}" if ratio is not None else "-",
                "verdict": verdict(None if ratio is None else ratio <= SCALE_LIMIT),
            }
        )
    process = summary["whole_process"].get("1000")
    for command, limit in (("makemigrations", DJANGO_MAKE_LIMIT), ("migrate", DJANGO_MIGRATE_LIMIT)):
        for cache, key in (("warm", f"velmora_{command}"), ("cold", f"velmora_{command}_cold")):
            speedup = process[f"django_{command}"] / process[key] if process and key in process else None
            targets.append(
                {
                    "target": f"whole process `{command}`, N = 1,000, {cache} cache: Django's time / velmora's",
                    "required": f">= {limit:.1f}" if cache == "warm" else "reported",
                    "measured": f"{speedup:.2f}" if speedup is not None else "-",
                    "verdict": (
                        verdict(None if speedup is None else speedup >= limit) if cache == "warm" else "REPORTED"
                    ),
                }
            )
    for name, label in PROCESS_FLOORS.items():
        measured = process is not None and f"floor_{name}" in process
        ratio = process[f"velmora_{name}"] / process[f"floor_{name}"] if measured else None
        targets.append(
            {
                "target": f"whole process {label}, N = 1,000: time / floor",
                "required": f"<= {PROCESS_FLOOR_LIMIT:.2f}",
                "measured": f"{ratio:.3f}" if ratio is not None else "-",
                "verdict": verdict(None if ratio is None else ratio <= PROCESS_FLOOR_LIMIT),
            }
        )
    imports = summary["imports"]
    targets.append(
        {
            "target": "importing the four modules, added to importing Black and pydantic",
            "required": f"<= {IMPORT_LIMIT:.0%}",
            "measured": f"{imports['share']:.1%}",
            "verdict": verdict(imports["share"] <= IMPORT_LIMIT),
        }
    )
    memory = summary["memory"]
    targets.append(
        {
            "target": f"peak memory of make_migrations, N = {memory['n']:,}",
            "required": "reported",
            "measured": f"tracemalloc peak {mib(memory['peak']['tracemalloc_peak'])}, "
            f"ru_maxrss {mib(memory['peak']['ru_maxrss'])}",
            "verdict": "REPORTED",
        }
    )
    for name, growth in memory["growth_summary"].items():
        targets.append(
            {
                "target": f"no growth over {memory['generations']:,} runs in one process: {name}",
                "required": "objects and traced memory flat",
                "measured": f"{growth['objects']:+d} objects, {growth['traced']:+,d} B traced, "
                f"{growth['rss'] / 1024:+,.0f} KiB RSS",
                "verdict": verdict(growth["flat"]),
            }
        )
    return targets


def summarise_memory(result: dict[str, Any]) -> dict[str, Any]:
    growth_summary = {}
    for name, points in result["growth"].items():
        first_key, last_key = sorted(points, key=int)
        first, last = points[first_key], points[last_key]
        repetitions = int(last_key) - int(first_key)
        objects = last["objects"] - first["objects"]
        traced = last["traced"] - first["traced"]
        growth_summary[name] = {
            "objects": objects,
            "traced": traced,
            "rss": last["rss"] - first["rss"],
            # A leak of one object (some tens of bytes) per run grows the count by `repetitions`
            # and the traced memory by far more than 32 bytes a run; bounded caches that fill up
            # early stay well below both.
            "flat": objects < repetitions // 2 and traced < 32 * repetitions,
        }
    return {**result, "growth_summary": growth_summary}


# --- Tables --------------------------------------------------------------------------------------


def mib(value: float) -> str:
    return f"{value / 1024 / 1024:.1f} MiB"


def seconds(value: float) -> str:
    return f"{value * 1000:.1f} ms" if value < 1 else f"{value:.2f} s"


def table(header: Sequence[str], rows: Sequence[Sequence[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines


def render(summary: dict[str, Any]) -> str:
    info = summary["machine"]
    out = [
        f"Measured {summary['date']} with `{summary['command']}`, velmora installed from {summary['source']}"
        + (f", pinned to CPU {summary['cpu']}" if summary["cpu"] is not None else "")
        + f"; load average before the run {info['load_before']}, after {summary['load_after']}; "
        f"the whole set took {summary['total_seconds'] / 60:.0f} minutes.",
        "",
        f"Machine: {info['nproc']} CPUs ({info['cpu']}), {info['memory']} of memory. "
        f"Python {info['python']}, Django {info['django']}, black {info['black']}, pydantic {info['pydantic']}.",
        "",
        "### Targets",
        "",
    ]
    out += table(
        ["target", "required", "measured", "verdict"],
        [[t["target"], t["required"], t["measured"], f"**{t['verdict']}**"] for t in summary["targets"]],
    )
    out += ["", "### In process (medians)", ""]
    rows = []
    for n, part in sorted(summary["inprocess"].items(), key=lambda item: int(item[0])):
        for case, row in part["rows"].items():
            rows.append(
                [
                    f"{int(n):,}",
                    LABELS[case],
                    seconds(row["median"]),
                    seconds(row["floor"]),
                    f"{row['ratio']:.3f}",
                    f"{row['ratio_load_only']:.3f}",
                    f"{row['ratio_in_order']:.3f}" if row.get("ratio_in_order") else "-",
                    f"{row['per_migration_us']:.0f}",
                    f"{row['over_floor_per_migration_us']:.0f}",
                ]
            )
    out += table(
        [
            "N",
            "work",
            "median",
            "floor",
            "/ floor",
            "/ load floor",
            "/ in-order floor",
            "µs per migration",
            "µs over floor per migration",
        ],
        rows,
    )
    out += ["", "Floors and parts (medians):", ""]
    parts = [
        "floor_load",
        "floor_black",
        "floor_store_insert",
        "floor_store_fetch",
        "floor_ddl",
        "floor_in_order_store",
        "floor_in_order_sqlite",
        "compare",
    ]
    sizes = sorted(summary["inprocess"], key=int)
    out += table(
        ["part"] + [f"N = {int(n):,}" for n in sizes],
        [[part] + [seconds(summary["inprocess"][n]["medians"][part]) for n in sizes] for part in parts],
    )
    out += [
        "",
        "Framework calls made for each migration besides loading its file (`bench/breakdown.py`, "
        "N = 1,000, each timed alone in a tight loop, so lower bounds of their cost within a run), µs:",
        "",
    ]
    out += table(["call", "µs per migration"], [[name, f"{value:.1f}"] for name, value in summary["breakdown"].items()])
    initial = summary["initial"]
    black_share = initial["reformat_initial"] / initial["make_initial"]
    out += [
        "",
        f"make_migrations of {summary['initial_n']} new classes into an empty folder: "
        f"{seconds(initial['make_initial'])}; of that, Black (`FileMigrationWriter.reformat` of the rendered "
        f"text) {seconds(initial['reformat_initial'])} ({black_share:.0%}), rendering "
        f"{seconds(initial['render_initial'])}.",
        "",
        "### Whole process against Django (medians, wall time)",
        "",
    ]
    if summary.get("whole_process_measured"):
        out += [f"Measured again on {summary['whole_process_measured']}, with the same pinning.", ""]
    rows = []
    for n, part in sorted(summary["whole_process"].items(), key=lambda item: int(item[0])):
        for command in ("makemigrations", "migrate"):
            cold = part.get(f"velmora_{command}_cold")
            rows.append(
                [
                    f"{int(n):,}",
                    f"`{command}`",
                    seconds(part[f"velmora_{command}"]),
                    seconds(cold) if cold is not None else "-",
                    seconds(part[f"django_{command}"]),
                    f"{part[f'{command}_speedup']:.2f}x",
                    f"{part[f'django_{command}'] / cold:.2f}x" if cold is not None else "-",
                ]
            )
    out += table(
        ["N", "command", "velmora", "velmora, no cached code", "Django", "Django / velmora", "Django / velmora cold"],
        rows,
    )
    out += [
        "",
        "Whole process with nothing to do, against its floor (a fresh interpreter importing what the command "
        "imports and reading and executing each migration file twice from its cached code, `process_floor.py`):",
        "",
    ]
    rows = []
    for n, part in sorted(summary["whole_process"].items(), key=lambda item: int(item[0])):
        for name, label in PROCESS_FLOORS.items():
            if f"floor_{name}" in part:
                velmora, floor = part[f"velmora_{name}"], part[f"floor_{name}"]
                with_schemas = part.get(f"floor_{name}_schemas")
                rows.append(
                    [
                        f"{int(n):,}",
                        label,
                        seconds(velmora),
                        seconds(floor),
                        f"{velmora / floor:.3f}",
                        f"{velmora / with_schemas:.3f}" if with_schemas else "-",
                    ]
                )
    out += table(
        ["N", "command", "velmora", "floor", "/ floor", "/ floor with reading and parsing the schema files"], rows
    )
    imports = summary["imports"]
    out += [
        "",
        "### Import time (medians of fresh interpreters)",
        "",
        f"In process: `import black, pydantic` {seconds(imports['base'])}; the four modules on top "
        f"{seconds(imports['added'])} ({imports['share']:.1%}). Of those, pydantic's model machinery "
        f"(loaded on the first model class) is {seconds(imports['pydantic_model'])}; the four modules "
        f"after a pydantic model class exists add {seconds(imports['added_after_model'])} "
        f"({imports['added_after_model'] / imports['base']:.1%} of the base). Whole process: `python -c pass` "
        f"{seconds(imports['wall_python'])}, with Black and pydantic {seconds(imports['wall_base'])}, "
        f"with the four modules too {seconds(imports['wall_four'])}.",
        "",
        "Largest self import times brought in by the four modules (`-X importtime`, one run): "
        + ", ".join(f"{name} {us / 1000:.1f} ms" for name, us in imports["importtime"][:8])
        + ".",
        "",
        "### Memory",
        "",
    ]
    memory = summary["memory"]
    peak = memory["peak"]
    out.append(
        f"make_migrations at N = {memory['n']:,}: tracemalloc peak of the call {mib(peak['tracemalloc_peak'])}; "
        f"ru_maxrss {mib(peak['ru_maxrss'])}, resident before the call {mib(peak['rss_before'])}."
    )
    out.append("")
    rows = []
    for name, points in memory["growth"].items():
        for index, point in sorted(points.items(), key=lambda item: int(item[0])):
            rows.append([name, index, mib(point["rss"]), f"{point['traced']:,} B", f"{point['objects']:,}"])
    out += table(["work", "after runs", "RSS", "traced", "gc objects"], rows)
    return "\n".join(out) + "\n"


def write_readme(text: str) -> None:
    readme = README.read_text()
    head, rest = readme.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    README.write_text(f"{head}{BEGIN}\n{text}{END}{tail}")


def measure_whole_process(runs: int, cpu: int | None) -> dict[str, Any]:
    whole: dict[str, Any] = {}
    for n in (100, 1000):
        measured = run_json("whole_process.py", [n, runs], cpu)
        part = {name: median(values) for name, values in measured["times"].items()}
        for command_name in ("makemigrations", "migrate"):
            part[f"{command_name}_speedup"] = part[f"django_{command_name}"] / part[f"velmora_{command_name}"]
        whole[str(n)] = part
    return whole


def remeasure_whole_process(runs: int, cpu: int | None) -> None:
    """Measure the whole-process commands again into bench/results.json, keeping its other parts."""
    summary = json.loads(RESULTS.read_text())
    summary["whole_process"] = measure_whole_process(runs, cpu)
    summary["whole_process_measured"] = f"{time.strftime('%Y-%m-%d %H:%M')}, {installed_source()}"
    summary["targets"] = judge(summary)
    RESULTS.write_text(json.dumps(summary, indent=1) + "\n")
    write_readme(render(summary))


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="N = 100 and 1,000 only, three runs each")
    parser.add_argument("--runs", type=int, help="runs per measurement (default 5, 3 with --quick)")
    parser.add_argument("--cpu", type=int, help="pin the measured processes to this CPU")
    parser.add_argument("--no-readme", action="store_true", help="do not rewrite the tables in bench/README.md")
    parser.add_argument(
        "--render-only", action="store_true", help="measure nothing: rewrite the tables from bench/results.json"
    )
    parser.add_argument(
        "--whole-process-only",
        action="store_true",
        help="measure only the whole-process commands again, into bench/results.json and the tables",
    )
    args = parser.parse_args(argv)
    if args.whole_process_only:
        remeasure_whole_process(args.runs or 5, args.cpu)
        return 0
    if args.render_only:
        summary = json.loads(RESULTS.read_text())
        summary["targets"] = judge(summary)
        RESULTS.write_text(json.dumps(summary, indent=1) + "\n")
        write_readme(render(summary))
        return 0
    runs = args.runs or (3 if args.quick else 5)
    sizes = [100, 1000] if args.quick else [100, 1000, 20000]
    command = "bash bench/run" + (" --quick" if args.quick else "")
    started = time.perf_counter()
    summary: dict[str, Any] = {
        "date": time.strftime("%Y-%m-%d %H:%M"),
        "command": command,
        "cpu": args.cpu,
        "runs": runs,
        "machine": machine(),
        "source": installed_source(),
    }

    summary["inprocess"] = {str(n): summarise_inprocess(run_json("inprocess.py", [n, runs], args.cpu)) for n in sizes}
    summary["initial_n"] = 500
    initial = run_json("inprocess.py", ["initial", 500, runs], args.cpu)
    summary["initial"] = {name: median(values) for name, values in initial["times"].items()}

    summary["whole_process"] = measure_whole_process(runs, args.cpu)

    breakdown = run_json("breakdown.py", [1000, runs], args.cpu)
    summary["breakdown"] = breakdown["per_migration_us"]

    imports = run_json("imports.py", [15 if args.quick else 41], args.cpu)
    base = median(imports["in_process"]["base"])
    added = median(imports["in_process"]["added"])
    summary["imports"] = {
        "base": base,
        "added": added,
        "share": added / base,
        "pydantic_model": median(imports["after_model"]["model"]),
        "added_after_model": median(imports["after_model"]["added"]),
        "wall_python": median(imports["wall"]["python"]),
        "wall_base": median(imports["wall"]["base"]),
        "wall_four": median(imports["wall"]["base_and_four"]),
        "importtime": imports["importtime"],
        "raw": imports,
    }

    memory_n, generations = (1000, 300) if args.quick else (20000, 1000)
    summary["memory"] = summarise_memory(run_json("memory.py", [memory_n, generations], args.cpu))
    summary["targets"] = judge(summary)
    summary["load_after"] = " ".join(f"{value:.2f}" for value in os.getloadavg())
    summary["total_seconds"] = time.perf_counter() - started

    text = render(summary)
    print(text)
    print(f"total {summary['total_seconds']:.0f} s", file=sys.stderr)
    if not args.quick:
        RESULTS.write_text(json.dumps(summary, indent=1) + "\n")
        if not args.no_readme:
            write_readme(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
