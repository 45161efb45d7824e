"""The ``migrate`` command: apply and revert migrations, or print the plan of doing so."""

from __future__ import annotations

import argparse
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import TextIO

from velmora.cli.components import build_manager
from velmora.cli.describe import describe_operation
from velmora.cli.errors import RunTracker
from velmora.cli.folders import module_label
from velmora.cli.migration_class import file_operations
from velmora.cli.plan import plan
from velmora.cli.reconcile import follow_files
from velmora.migration.data_classes import MigrationDirection, MigrationFile, MigrationResult, ModuleTypes

#: Runs longer than this many migrations get a ``[n/total]`` counter on each line.
PROGRESS_THRESHOLD = 20


def _numbered(lines: Sequence[str]) -> Iterator[str]:
    if len(lines) <= PROGRESS_THRESHOLD:
        yield from lines
        return
    width = len(str(len(lines)))
    for index, line in enumerate(lines, start=1):
        yield f"[{index:>{width}}/{len(lines)}] {line}"


def _migration_name(record: MigrationFile) -> str:
    return f"{module_label(record.type, record.module)} {Path(record.path).stem}"


def command_migrate(args: argparse.Namespace, out: TextIO, tracker: RunTracker) -> int:
    from velmora_data.locks import migration_lock

    module_type = ModuleTypes[args.module.upper()] if args.module else None
    manager = build_manager(tracker)
    if args.plan:
        follow_files(manager.store.store, out, write=False)
        steps = plan(manager, args.number, module_type)
        if not steps:
            print("No planned migration operations.", file=out)
            return 0
        print("Planned operations:", file=out)
        for step in steps:
            verb = "Apply" if step.direction == MigrationDirection.FORWARD else "Revert"
            print(f"  {verb} {_migration_name(step.migration)}", file=out)
            backward = step.direction == MigrationDirection.BACKWARD
            operations = file_operations(step.migration)
            for operation in reversed(operations) if backward else operations:
                print(f"      - {describe_operation(operation, backward=backward)}", file=out)
        return 0

    with migration_lock():
        follow_files(manager.store.store, out, write=True)
        results: list[MigrationResult] = manager.execute(
            args.number, module_type, fake=args.fake, skip_data_migrations=args.skip_data
        )
    if not results:
        print("No migrations to apply.", file=out)
        return 0
    faked_type = module_type if module_type in (ModuleTypes.CORE, ModuleTypes.CONTRIB) else ModuleTypes.APP
    lines = []
    for result in results:
        verb = "Applying" if result.direction == MigrationDirection.FORWARD else "Reverting"
        outcome = "FAKED" if args.fake and result.migration.type == faked_type else "OK"
        lines.append(f"{verb} {_migration_name(result.migration)}... {outcome}")
    for line in _numbered(lines):
        print(line, file=out)
    return 0
