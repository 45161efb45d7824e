"""The entry point of the command line: parse the options, set the settings, run the command, report
an error."""

from __future__ import annotations

import argparse
import gc
import os
import sys
import traceback
from collections.abc import Callable, Sequence
from typing import TextIO

from velmora.cli.errors import RunTracker, error_line
from velmora.cli.folders import migration_files, migration_folders, numbered_files
from velmora.cli.parser import PROG, apply_settings, build_parser


def main(argv: Sequence[str] | None = None, out: TextIO | None = None) -> int:
    """Run the command line; returns the exit status."""
    out = out or sys.stdout
    args = build_parser().parse_args(argv)
    tracker = RunTracker()
    handler: Callable[[argparse.Namespace, TextIO, RunTracker], int] = args.handler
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
                tracker.known_files.update(migration_files(folder.path))
        return handler(args, out, tracker)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Exception as error:
        if getattr(args, "traceback", False):
            traceback.print_exc()
        print(f"{PROG}: error: {error_line(error, tracker)}", file=sys.stderr)
        return 2


def run() -> None:
    """The program ``velmora`` (and ``python -m velmora``): run the command line and exit with its status."""
    # What is alive now (the modules, their classes and functions) stays alive until the process
    # ends; frozen, the collector stops walking it again in every full collection of the run, which
    # replays thousands of migration files and so collects often.
    gc.freeze()
    raise SystemExit(main())
