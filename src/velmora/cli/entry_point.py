"""The entry point of the command line: parse the options, set the settings, run the command, report
an error."""

from __future__ import annotations

import argparse
import gc
import os
import sys
import traceback
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, TextIO

from velmora.cli.errors import RunTracker, error_line
from velmora.cli.folders import migration_files, migration_folders, numbered_files
from velmora.cli.output import discard_output
from velmora.cli.parser import PROG, apply_settings, build_parser
from velmora.cli.paths import show
from velmora.migration.collector import freeze_survivors

if TYPE_CHECKING:
    from velmora_data.locks import RunTransaction


def main(argv: Sequence[str] | None = None, out: TextIO | None = None) -> int:
    """Run the command line; returns the exit status."""
    out = out or sys.stdout
    args = build_parser().parse_args(argv)
    tracker = RunTracker()
    handler: Callable[[argparse.Namespace, TextIO, RunTracker], int] = args.handler
    run_before = _last_locked_run()
    files_before: list[Path] | None = None
    try:
        cwd = os.getcwd()
        if cwd not in sys.path:
            sys.path.insert(0, cwd)
        apply_settings(args)
        # Every command but the one that renumbers them refuses files that share a number.
        for folder in migration_folders():
            if getattr(args, "merge", False):
                tracker.known_files.update(path for _, path in numbered_files(folder.path))
            else:
                tracker.listed[folder.path] = migration_files(folder.path)
        # Kept as listed: a set of them is made only if the run is stopped (hashing a thousand
        # paths costs more than listing them).
        files_before = tracker.all_known_files()
        return handler(args, out, tracker)
    except BrokenPipeError as error:
        if tracker.raised_in_migration_code(error) is not None:
            # A data step's own pipe (a program it writes to, or its prints once the reader has
            # gone): its run failed and was rolled back, as for any other error it raises.
            return _report_error(error, args, tracker)
        # The reader went away (``velmora showmigrations | head -1``): what it took was all it
        # wanted, so the command ends quietly; later writes to the standard output go nowhere.
        if out is sys.stdout:
            discard_output()
        return 0
    except (KeyboardInterrupt, SystemExit) as ended:
        # An interrupt, or code the run loaded (a data step) ending the process: reported by what
        # was kept, which is what the user needs to know.
        return _report_end(ended, tracker, run_before, files_before)
    except Exception as error:
        return _report_error(error, args, tracker)


def _report_error(error: Exception, args: argparse.Namespace, tracker: RunTracker) -> int:
    if getattr(args, "traceback", False):
        traceback.print_exception(error)
    print(f"{PROG}: error: {error_line(error, tracker)}", file=sys.stderr)
    return 2


def _last_locked_run() -> RunTransaction | None:
    # The locks module is loaded by the commands that take the migration lock; before that no run
    # has taken it.
    locks = sys.modules.get("velmora_data.locks")
    return locks.last_run() if locks is not None else None


def _kept_migrations(run: RunTransaction | None) -> bool:
    """Whether the run under the lock's transaction ``run`` committed migrations one by one."""
    runs = sys.modules.get("velmora_data.migration_runs")
    last = runs.last_per_migration_run() if runs is not None else None
    return last is not None and last.lock_scope is run and bool(last.kept)


def _written_since(files_before: list[Path] | None) -> list[Path]:
    if files_before is None:
        return []
    try:
        now = [path for folder in migration_folders() for path in migration_files(folder.path)]
    except Exception:
        return []
    before = set(files_before)
    return [path for path in now if path not in before]


def _report_end(
    ended: KeyboardInterrupt | SystemExit,
    tracker: RunTracker,
    run_before: RunTransaction | None,
    files_before: list[Path] | None,
) -> int:
    """Report a run ended by an interrupt or ``SystemExit`` by what it kept; returns the exit status."""
    written = _written_since(files_before)
    if written:
        for file in written:
            print(f"{PROG}: {show(file)} was written whole before the run was stopped; it is kept", file=sys.stderr)
        return 0
    run = _last_locked_run()
    began = run is not None and run is not run_before
    if began and run is not None and run.committed:
        print(f"{PROG}: the run had committed when it was stopped: what it did is kept", file=sys.stderr)
        return 0
    path = tracker.file_of(ended)
    where = f"{show(path)}: " if path is not None else ""
    kept = "; the run was rolled back, nothing of it is applied" if began else ""
    if began and _kept_migrations(run):
        kept = "; the migration it was at was rolled back, the ones committed before it are kept"
    if isinstance(ended, KeyboardInterrupt):
        print(f"{PROG}: {where}interrupted{kept}", file=sys.stderr)
        return 130
    call = "sys.exit()" if ended.code is None else f"sys.exit({ended.code!r})"
    print(f"{PROG}: error: {where}{call} was called during the run{kept}", file=sys.stderr)
    return 2


#: New containers between two young collections of the command line's process.
YOUNG_COLLECTION_THRESHOLD = 5000


def run() -> None:
    """The program ``velmora`` (and ``python -m velmora``): run the command line and exit with its status."""
    # What is alive now (the modules, their classes and functions) stays alive until the process
    # ends; frozen, the collector stops walking it again in every full collection of the run, which
    # replays thousands of migration files and so collects often. So does what survives each full
    # collection of the run (the run's records and schemas, kept to its end), so that a run of
    # 20,000 migrations costs per migration what one of 1,000 does; only an object that dies in a
    # reference cycle is kept, until the process ends with the command. The callback is the
    # managers' own, so they see that the program freezes already.
    gc.freeze()
    gc.callbacks.append(freeze_survivors)
    # A young collection comes after 5,000 new containers rather than 700: a command builds the
    # values of big files and schemas by the hundred thousand, and each early collection walks
    # them while they are still being filled (the update of a schema of megabytes spent 22 ms
    # collecting with the default, 11 ms so).
    gc.set_threshold(YOUNG_COLLECTION_THRESHOLD, *gc.get_threshold()[1:])
    raise SystemExit(main())
