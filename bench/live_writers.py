"""An application's single-row writes and reads while ``velmora migrate`` changes its table, on
PostgreSQL at 1,000,000 rows.

Usage: ``python bench/live_writers.py [POSTGRES_URL] [--rows N] [--runs R] [--baseline S]``
(the URL defaults to ``VELMORA_TEST_POSTGRES_URL``; 1,000,000 rows, 1 run, 3 s). Each run makes
a database of its own on that server (dropped at the end) and an application whose class Book
has the properties title, year and notes, migrated through the command line and filled with N
rows. An application loop in a thread of its own (its own connection, autocommit) then
alternately inserts one row and selects one row by key, timing each statement, while four
changes are made one after the other, each with ``velmora makemigrations`` and then ``velmora
migrate`` as subprocesses:

1. add a property (isbn, a string);
2. drop a property (notes, which holds a value in every row);
3. rename a property (``--rename Book.year=published``);
4. rename the class (``--rename-class Book=Volume``).

Before each change the loop runs S seconds alone for its worst statement before the run; the
worst statement that overlapped the ``migrate`` is its worst during the run. The target: at
most 20 ms above the worst before. Once the class is renamed, the loop's statements on "Book"
fail with an undefined table, and the loop goes on with "Volume": the failed try and its retry
are timed as one statement, as the application would see them. With R runs, the medians over
the runs are printed too. The exit status is 0 whether the targets are met or not.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import urlsplit

import psycopg
from psycopg import sql

TARGET_MS = 20.0

PROPERTIES: dict[str, dict[str, str]] = {
    "title": {"type": "string"},
    "year": {"type": "integer"},
    "notes": {"type": "string"},
}


def database_url(base: str, name: str) -> str:
    """``base`` with its database replaced by ``name``; the host, user and options stay."""
    return urlsplit(base)._replace(path="/" + name).geturl()


@dataclass
class Change:
    label: str
    properties: dict[str, dict[str, str]]
    class_name: str
    arguments: list[str] = field(default_factory=list)


CHANGES = [
    Change("add a property", {**PROPERTIES, "isbn": {"type": "string"}}, "Book"),
    Change(
        "drop a property",
        {"title": {"type": "string"}, "year": {"type": "integer"}, "isbn": {"type": "string"}},
        "Book",
    ),
    Change(
        "rename a property",
        {"title": {"type": "string"}, "published": {"type": "integer"}, "isbn": {"type": "string"}},
        "Book",
        ["--rename", "Book.year=published"],
    ),
    Change(
        "rename the class",
        {"title": {"type": "string"}, "published": {"type": "integer"}, "isbn": {"type": "string"}},
        "Volume",
        ["--rename-class", "Book=Volume"],
    ),
]


class ApplicationLoop(threading.Thread):
    """Alternately inserts one row and selects one row by key, keeping (start, seconds) of each.

    Only the title and the key are touched, so every change leaves the loop's statements valid
    except the class rename, which moves the table: a statement that fails with an undefined
    table is tried again on the other name.
    """

    def __init__(self, url: str, rows: int) -> None:
        super().__init__(daemon=True)
        self.url = url
        self.rows = rows
        self.tables = ["Book", "Volume"]
        self.table = "Book"
        self.timings: list[tuple[float, float]] = []
        self.switches = 0
        self.errors: list[str] = []
        self.stop = threading.Event()

    def statement(self, connection: psycopg.Connection[tuple[object, ...]], write: bool, key: int) -> None:
        for _ in range(2):
            table = sql.Identifier(self.table)
            try:
                if write:
                    connection.execute(
                        sql.SQL("INSERT INTO {} ({}) VALUES (%s)").format(table, sql.Identifier("title")),
                        ("live writer",),
                    )
                else:
                    connection.execute(
                        sql.SQL("SELECT {} FROM {} WHERE {} = %s").format(
                            sql.Identifier("title"), table, sql.Identifier("id")
                        ),
                        (key,),
                    ).fetchall()
                return
            except psycopg.errors.UndefinedTable:
                # The rename committed between two statements: go on with the other name.
                self.table = self.tables[1 - self.tables.index(self.table)]
                self.switches += 1
        raise RuntimeError("neither Book nor Volume exists")

    def run(self) -> None:
        picker = random.Random(28)
        with psycopg.connect(self.url, autocommit=True, application_name="bench-live-writer") as connection:
            write = True
            while not self.stop.is_set():
                key = picker.randint(1, self.rows)
                started = time.perf_counter()
                try:
                    self.statement(connection, write, key)
                except Exception as error:  # noqa: BLE001 - a failed statement is a figure too
                    self.errors.append(f"{type(error).__name__}: {error}".strip())
                    if len(self.errors) > 100:
                        return
                self.timings.append((started, time.perf_counter() - started))
                write = not write

    def worst(self, begin: float, end: float) -> tuple[float, int]:
        """The longest statement that overlapped [begin, end], in ms, and how many did."""
        timings = list(self.timings)
        overlapping = [seconds for started, seconds in timings if started < end and started + seconds > begin]
        return (max(overlapping) * 1000 if overlapping else float("nan")), len(overlapping)


def write_model(root: Path, class_name: str, properties: dict[str, dict[str, str]]) -> None:
    for old in (root / "models").glob("*.json"):
        old.unlink()
    schema = {"title": class_name, "properties": properties}
    (root / "models" / f"{class_name}.json").write_text(json.dumps(schema, indent=2))


def final_state(url: str, renamed: bool) -> str:
    """The columns of the table at the end and how many of the filled rows kept their year."""
    table = "Volume" if renamed else "Book"
    with psycopg.connect(url, autocommit=True) as connection:
        columns = [
            name
            for (name,) in connection.execute(
                "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema()"
                " AND table_name = %s ORDER BY ordinal_position",
                (table,),
            )
        ]
        year = "published" if "published" in columns else "year"
        (kept,) = connection.execute(  # type: ignore[misc]
            sql.SQL("SELECT count({}) FROM {}").format(sql.Identifier(year), sql.Identifier(table))
        ).fetchone()
    return f"{table}({', '.join(columns)}), {kept:,} rows with a {year}"


def one_run(base: str, rows: int, baseline: float) -> list[dict[str, object]]:
    name = f"velmora_bench_live_{uuid.uuid4().hex[:8]}"
    with psycopg.connect(base, autocommit=True) as admin:
        admin.execute(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(name)))
    url = database_url(base, name)
    env = {key: value for key, value in os.environ.items() if not key.startswith("VELMORA_")}
    env["VELMORA_DATABASE_URL"] = url
    results: list[dict[str, object]] = []
    loop: ApplicationLoop | None = None
    try:
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            (root / "models").mkdir()

            def velmora(*args: str) -> tuple[subprocess.CompletedProcess[str], float]:
                started = time.perf_counter()
                completed = subprocess.run(
                    [sys.executable, "-m", "velmora", *args], cwd=root, env=env, capture_output=True, text=True
                )
                return completed, time.perf_counter() - started

            write_model(root, "Book", PROPERTIES)
            for args in (["makemigrations"], ["migrate"]):
                completed, _ = velmora(*args)
                if completed.returncode:
                    raise SystemExit(f"velmora {' '.join(args)} failed:\n{completed.stdout}{completed.stderr}")
            started = time.perf_counter()
            with psycopg.connect(url, autocommit=True) as connection:
                connection.execute(
                    sql.SQL(
                        "INSERT INTO {} ({}, {}, {}) SELECT 'Title ' || g, 1900 + g %% 125, 'Notes on book ' || g"
                        " FROM generate_series(1, %s) AS g"
                    ).format(*map(sql.Identifier, ("Book", "title", "year", "notes"))),
                    (rows,),
                )
                connection.execute(sql.SQL("VACUUM ANALYZE {}").format(sql.Identifier("Book")))
            print(f"  {rows:,} rows in {time.perf_counter() - started:.1f} s", flush=True)

            loop = ApplicationLoop(url, rows)
            loop.start()
            for change in CHANGES:
                before_begin = time.perf_counter()
                time.sleep(baseline)
                before, before_count = loop.worst(before_begin, time.perf_counter())
                write_model(root, change.class_name, change.properties)
                made, made_seconds = velmora("makemigrations", *change.arguments)
                begin = time.perf_counter()
                applied, migrate_seconds = velmora("migrate")
                during, during_count = loop.worst(begin, time.perf_counter())
                output = (made.stdout + made.stderr + applied.stdout + applied.stderr).strip()
                results.append(
                    {
                        "change": change.label,
                        "makemigrations_status": made.returncode,
                        "makemigrations_s": made_seconds,
                        "migrate_status": applied.returncode,
                        "migrate_s": migrate_seconds,
                        "before_ms": before,
                        "before_statements": before_count,
                        "during_ms": during,
                        "during_statements": during_count,
                        "output": output,
                    }
                )
                if made.returncode or applied.returncode:
                    # The later changes build on this one; stop the run and report it.
                    break
            # A last stretch so a switch of table name that comes late is still seen.
            time.sleep(0.5)
            loop.stop.set()
            loop.join()
            final = final_state(url, results[-1]["change"] == CHANGES[-1].label and not results[-1]["migrate_status"])
            for result in results:
                result["final"] = final
                result["switches"] = loop.switches
                result["loop_errors"] = loop.errors[:5]
    finally:
        if loop is not None:
            loop.stop.set()
            loop.join(timeout=10)
        with psycopg.connect(base, autocommit=True) as admin:
            admin.execute(sql.SQL("DROP DATABASE IF EXISTS {} WITH (FORCE)").format(sql.Identifier(name)))
    return results


def verdict(before: float, during: float) -> str:
    return "met" if during - before <= TARGET_MS else "MISSED"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("url", nargs="?", default=os.environ.get("VELMORA_TEST_POSTGRES_URL"))
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--baseline", type=float, default=3.0, help="seconds of the loop alone before each change")
    options = parser.parse_args()
    if not options.url:
        parser.error("give a PostgreSQL URL or set VELMORA_TEST_POSTGRES_URL")
    print(f"{options.rows:,} rows, {options.runs} run(s), "
          f"{options.baseline:g} s of baseline before each change", flush=True)
    runs: list[list[dict[str, object]]] = []
    for number in range(options.runs):
        print(f"run {number + 1}:", flush=True)
        results = one_run(options.url, options.rows, options.baseline)
        runs.append(results)
        for result in results:
            before, during = float(result["before_ms"]), float(result["during_ms"])  # type: ignore[arg-type]
            print(
                f"  {result['change']:<18} worst before {before:6.1f} ms ({result['before_statements']} statements), "
                f"during migrate {during:6.1f} ms ({result['during_statements']}), "
                f"{during - before:+.1f} ms against +{TARGET_MS:g}: {verdict(before, during)}; "
                f"makemigrations {result['makemigrations_s']:.2f} s, migrate {result['migrate_s']:.2f} s "
                f"(exit {result['makemigrations_status']}/{result['migrate_status']})",
                flush=True,
            )
            if result["makemigrations_status"] or result["migrate_status"]:
                for line in str(result["output"]).splitlines():
                    print("      " + line)
        if results:
            print(f"  loop: {results[-1]['switches']} switch(es) of table name, errors {results[-1]['loop_errors']}")
            print(f"  at the end: {results[-1]['final']}")
    if len(runs) > 1:
        print(f"medians over {len(runs)} runs:")
        for index, change in enumerate(CHANGES):
            measured = [run[index] for run in runs if len(run) > index]
            if not measured:
                continue
            before = statistics.median(float(r["before_ms"]) for r in measured)  # type: ignore[arg-type]
            during = statistics.median(float(r["during_ms"]) for r in measured)  # type: ignore[arg-type]
            migrate = statistics.median(float(r["migrate_s"]) for r in measured)  # type: ignore[arg-type]
            worst_gap = max(float(r["during_ms"]) - float(r["before_ms"]) for r in measured)  # type: ignore[arg-type]
            print(
                f"  {change.label:<18} worst before {before:6.1f} ms, during {during:6.1f} ms, "
                f"{during - before:+.1f} ms against +{TARGET_MS:g}: {verdict(before, during)} "
                f"(largest gap of a run {worst_gap:+.1f} ms); migrate {migrate:.2f} s"
            )


if __name__ == "__main__":
    main()
