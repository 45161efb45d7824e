"""The ``migrate`` command: apply and revert migrations, or print the plan of doing so."""

from __future__ import annotations

import argparse
import io
from pathlib import Path
from typing import TYPE_CHECKING, TextIO

from velmora.cli.components import build_manager
from velmora.cli.describe import describe_operation, dropped_data
from velmora.cli.errors import CommandError, RunTracker
from velmora.cli.lock_capacity import check_lock_capacity
from velmora.cli.migration_class import file_operations
from velmora.cli.plan import plan
from velmora.cli.progress import QUIET, Progress, migration_name
from velmora.cli.reconcile import follow_files
from velmora.cli.sqlmigrate import migrate_sql
from velmora.cli.working_folder import check_working_folder
from velmora.configs.main import settings
from velmora.migration import migrations
from velmora.migration.data_classes import MigrationDirection, MigrationFile, MigrationResult, ModuleTypes

if TYPE_CHECKING:
    from velmora.migration.revision_runner import FileMigrationExecutorManager


def command_migrate(args: argparse.Namespace, out: TextIO, tracker: RunTracker) -> int:
    from velmora_data.database import get_backend
    from velmora_data.locks import last_run, migration_lock
    from velmora_data.migration_runs import PER_RUN, last_per_migration_run

    module_type = ModuleTypes[args.module.upper()] if args.module else None
    faked_type = module_type if module_type in (ModuleTypes.CORE, ModuleTypes.CONTRIB) else ModuleTypes.APP
    if args.plan or args.check:
        manager = build_manager(tracker)
        check_target(manager, args.number, module_type)
        if args.check:
            return _check(manager, args, module_type, out)
        follow_files(manager.store.store, out, write=False)
        steps = plan(manager, args.number, module_type, fake=args.fake)
        print_plan(steps, out, faked_type if args.fake else None, args.skip_data)
        return 0

    check_working_folder()
    if args.sql:
        return migrate_sql(args, out, tracker, module_type)
    progress = Progress(
        out, verbosity=args.verbosity, faked_type=faked_type if args.fake else None, skip_data=args.skip_data
    )
    manager = build_manager(tracker, progress)
    check_target(manager, args.number, module_type)
    if settings.transaction == PER_RUN and get_backend().dialect == "postgresql":
        # Planned by a manager of its own, which reports nothing.
        check_lock_capacity(build_manager(RunTracker()), args.number, module_type, fake=args.fake)
    run = None
    runs_before = last_per_migration_run()
    try:
        with migration_lock():
            run = last_run()
            # The folders' files as the run listed them at its start, before its loaders listed
            # them too: the records are matched with the files the run loads.
            reconciliation = follow_files(
                manager.store.store,
                progress if args.verbosity > QUIET else io.StringIO(),
                write=True,
                listed=tracker.listed,
            )
            if reconciliation.records:
                # The store now says what these records say (their moves are written), and under the
                # lock nothing changes it before the run fetches: the run takes them as they are.
                manager.store.reconciled = reconciliation.records
                manager.store.sources = reconciliation.sources
            manager.execute(args.number, module_type, fake=args.fake, skip_data_migrations=args.skip_data)
    except BaseException as error:
        migration_run = last_per_migration_run()
        if migration_run is runs_before or migration_run is None or not migration_run.kept:
            progress.failed(error, committed=run is not None and run.committed)
            raise
        # Committed migration by migration: what is kept is told instead of a rollback.
        kept = kept_line(migration_run.kept, progress.current[0] if progress.current else None)
        progress.failed(error, committed=True)
        if args.verbosity > QUIET:
            progress.write(kept + "\n")
        raise
    progress.committed()
    return 0


def kept_line(kept: list[object], rolled_back: MigrationFile | None) -> str:
    """What a per-migration run that failed keeps: ``kept`` are the store's notes of the migrations
    it committed, ``(record, "applied" or "reverted")``; ``rolled_back`` the one it was at."""
    groups: dict[str, list[str]] = {}
    for record, what in kept:  # type: ignore[misc]
        groups.setdefault(what, []).append(migration_name(record))
    parts = [f"{what} and kept: {', '.join(names)}" for what, names in groups.items()]
    parts.append(f"rolled back: {migration_name(rolled_back) if rolled_back is not None else 'nothing'}")
    line = "; ".join(parts)
    return line[0].upper() + line[1:] + "."


def _check(
    manager: FileMigrationExecutorManager, args: argparse.Namespace, module_type: ModuleTypes | None, out: TextIO
) -> int:
    """``migrate --check``: what a run would revert and apply, touching nothing; status 1 when anything."""
    follow_files(manager.store.store, out, write=False)
    steps = plan(manager, args.number, module_type, fake=args.fake)
    if not steps:
        print("No migrations to apply.", file=out)
        return 0
    print("Pending migrations:", file=out)
    for step in steps:
        verb = "Apply" if step.direction == MigrationDirection.FORWARD else "Revert"
        print(f"  {verb} {migration_name(step.migration)}", file=out)
    return 1


def print_plan(steps: list[MigrationResult], out: TextIO, faked_type: ModuleTypes | None, skip_data: bool) -> None:
    """Print the plan: each migration, and what applying or reverting it does (nothing, when faked;
    data steps not run, with ``--skip-data``)."""
    if not steps:
        print("No planned migration operations.", file=out)
        return
    print("Planned operations:", file=out)
    for step in steps:
        backward = step.direction == MigrationDirection.BACKWARD
        faked = step.migration.type == faked_type
        note = f" (faked: recorded as {'reverted' if backward else 'applied'}, nothing runs)" if faked else ""
        print(f"  {'Revert' if backward else 'Apply'} {migration_name(step.migration)}{note}", file=out)
        operations = file_operations(step.migration)
        for operation in reversed(operations) if backward else operations:
            if faked:
                mark = " (not run: --fake)"
            elif skip_data and isinstance(operation, migrations.MigrateData):
                mark = " (not run: --skip-data)"
            else:
                mark = ""
            print(f"      - {describe_operation(operation, backward=backward)}{mark}", file=out)
            if not faked:
                for dropped in dropped_data(operation, backward=backward):
                    print(f"        ! drops {dropped}", file=out)


def check_target(manager: FileMigrationExecutorManager, number: int | None, module_type: ModuleTypes | None) -> None:
    """Refuse a target number that no migration of the chosen module has, naming the last there is.

    ``zero`` (-1) and no number are always targets; negative numbers are refused by the parser.
    """
    if number is None or number < 0:
        return
    if module_type == ModuleTypes.CORE:
        loaders = [manager.core_loader]
    elif module_type == ModuleTypes.CONTRIB:
        loaders = list(manager.contrib_loaders)
    else:
        loaders = [manager.app_loader]
    records = [record for loader in loaders for record in loader]
    if any(record.number == number for record in records):
        return
    module = (module_type or ModuleTypes.APP).value.lower()
    if not loaders:
        raise ValueError(f"no contrib package is configured, so no contrib migration is numbered {number}")
    folder = loaders[0]._migrations_path
    if not records:
        problem = f"no {module} migration is numbered {number}: there are none; only zero is a target"
    else:
        last = max(records, key=lambda record: record.number)
        problem = (
            f"no {module} migration is numbered {number}; the last is {last.number} ({Path(last.path).stem}), "
            "and zero reverts them all"
        )
    raise CommandError(folder, problem)
