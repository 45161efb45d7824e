"""The ``showmigrations`` command: list the migrations and whether they are applied."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import TextIO

from velmora.cli.components import build_manager
from velmora.cli.errors import RunTracker
from velmora.cli.folders import module_label
from velmora.cli.records import applied_migrations, is_applied, loader_module, manager_loaders, module_records


def command_showmigrations(args: argparse.Namespace, out: TextIO, tracker: RunTracker) -> int:
    manager = build_manager(tracker)
    applied = applied_migrations(manager.store)
    for module_type, loader in manager_loaders(manager):
        print(module_label(module_type, loader_module(loader)), file=out)
        records = module_records(applied, module_type, loader)
        listed = list(loader)
        for record in listed:
            mark = "X" if is_applied(record, records) else " "
            print(f" [{mark}] {Path(record.path).stem}", file=out)
        numbers = {record.number for record in listed}
        for entry in records:
            if entry.number not in numbers:
                print(f" [X] {Path(entry.path).stem} (applied, but its file is gone)", file=out)
        if not listed and not records:
            print(" (no migrations)", file=out)
    return 0
