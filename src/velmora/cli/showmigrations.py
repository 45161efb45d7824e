"""The ``showmigrations`` command: list the migrations and whether they are applied."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import TextIO

from velmora.cli.components import build_manager
from velmora.cli.errors import RunTracker
from velmora.cli.folders import migration_folders, module_label
from velmora.cli.reconcile import reconcile, warn_edited
from velmora.cli.records import applied_migrations, is_applied, loader_module, manager_loaders, module_records


def command_showmigrations(args: argparse.Namespace, out: TextIO, tracker: RunTracker) -> int:
    manager = build_manager(tracker)
    # Listed as they are: records that are no file of this checkout are shown, not refused.
    reconciliation = reconcile(applied_migrations(manager.store.store), migration_folders())
    warn_edited(reconciliation)
    for module_type, loader in manager_loaders(manager):
        print(module_label(module_type, loader_module(loader)), file=out)
        records = module_records(reconciliation.records, module_type, loader)
        listed = list(loader)
        for record in listed:
            mark = "X" if is_applied(record, records) else " "
            print(f" [{mark}] {Path(record.path).stem}", file=out)
        by_number = {record.number: record for record in listed}
        for entry in module_records(reconciliation.unmatched, module_type, loader):
            other = by_number.get(entry.number)
            where = f"{Path(other.path).stem} has its number" if other is not None else "its file is gone"
            print(f" [X] {Path(entry.path).stem} (applied, but {where})", file=out)
        if not listed and not records:
            print(" (no migrations)", file=out)
    return 0
