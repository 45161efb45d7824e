"""``sqlmigrate NUMBER`` and ``migrate --sql``: print the SQL a run executes, from a run that is
rolled back (see ``sql_listing``)."""

from __future__ import annotations

import argparse
import io
import sys
from pathlib import Path
from typing import TYPE_CHECKING, TextIO

from velmora.cli.components import build_manager
from velmora.cli.errors import RunTracker
from velmora.cli.parser import PROG
from velmora.cli.reconcile import follow_files
from velmora.cli.sql_listing import SqlListing, begin_statement, recording
from velmora.cli.working_folder import check_working_folder
from velmora.migration.data_classes import ModuleTypes

if TYPE_CHECKING:
    from velmora.migration.revision_runner import FileMigrationExecutorManager


class _RollBack(Exception):
    """Ends the listed run's transaction by rolling it back."""


def list_run_sql(
    tracker: RunTracker,
    target: int | None,
    module_type: ModuleTypes | None,
    *,
    fake: bool = False,
    skip_data: bool = False,
    faked_type: ModuleTypes | None = None,
    state_target: int | None = None,
) -> SqlListing:
    """Run ``execute(target, module_type)`` for real under the migration lock, recording its
    statements, and roll it back; returns the listing.

    With ``state_target``, a first run (not listed, its data steps not run) brings the database
    to ``execute(state_target, module_type)`` in the same transaction: the state the listed run
    starts from.
    """
    from velmora_data.database import close_connection, get_backend
    from velmora_data.locks import migration_lock
    from velmora_data.migration_runs import every_run_in_one_transaction

    listing = SqlListing(faked_type=faked_type if fake else None, skip_data=skip_data)
    # The listing stands in for every data step (watches_operations), so none runs.
    assert listing.watches_operations
    database = _new_sqlite_file()
    heading = f"-- The SQL of the run on {get_backend().label}; it was rolled back, nothing is kept"
    begin = f"{begin_statement()};"
    try:
        # The listing is rolled back: its runs commit nothing, whatever the transaction mode.
        with every_run_in_one_transaction(), migration_lock():
            renumbered = io.StringIO()
            if state_target is not None:
                follow_files(build_manager(tracker).store.store, renumbered, write=True)
                build_manager(tracker).execute(state_target, module_type, skip_data_migrations=True)
            manager = build_manager(tracker, listing)
            with recording(listing):
                if state_target is None:
                    # As migrate does first: the store's records follow renumbered files.
                    follow_files(manager.store.store, renumbered, write=True)
                    for line in renumbered.getvalue().splitlines():
                        listing.note(line)
                manager.execute(target, module_type, fake=fake, skip_data_migrations=False)
            raise _RollBack
    except _RollBack:
        pass
    except Exception:
        if listing.data_steps_not_run:
            # A migration may need what a data step before it changes ("clean the values, then
            # retype"): the run fails here where migrate, which runs the step, may not.
            count = listing.data_steps_not_run
            print(
                f"{PROG}: note: the listing runs no data step, and {count} data step{'s' if count > 1 else ''} "
                "before the failure did not run: migrate runs them, and may not fail here",
                file=sys.stderr,
            )
        raise
    finally:
        if database is not None:
            # Connecting made the file; the run left nothing in it.
            close_connection()
            _remove_sqlite_file(database)
    listing.lines[:0] = [heading, begin]
    listing.lines.append("COMMIT;")
    return listing


def _new_sqlite_file() -> Path | None:
    """The SQLite database file when it does not exist yet (the run's connection will make it)."""
    from velmora_data.database import get_backend

    backend = get_backend()
    path = getattr(backend, "path", None) if backend.dialect == "sqlite" else None
    return None if path is None or Path(path).exists() else Path(path)


def _remove_sqlite_file(path: Path) -> None:
    for leftover in (path, path.with_name(path.name + "-journal")):
        leftover.unlink(missing_ok=True)


def print_listing(listing: SqlListing, out: TextIO) -> None:
    if not listing.migrations:
        print("-- No migrations to apply.", file=out)
        return
    for line in listing.lines:
        print(line, file=out)


def migrate_sql(args: argparse.Namespace, out: TextIO, tracker: RunTracker, module_type: ModuleTypes | None) -> int:
    """``migrate --sql``: the SQL of the run ``migrate`` would make with the same arguments."""
    faked_type = module_type if module_type in (ModuleTypes.CORE, ModuleTypes.CONTRIB) else ModuleTypes.APP
    listing = list_run_sql(
        tracker, args.number, module_type, fake=args.fake, skip_data=args.skip_data, faked_type=faked_type
    )
    print_listing(listing, out)
    return 0


def command_sqlmigrate(args: argparse.Namespace, out: TextIO, tracker: RunTracker) -> int:
    """``sqlmigrate NUMBER [--module ...] [--backwards]``: the SQL of applying or reverting that one
    migration, applied or not, on the state the migrations before it leave."""
    from velmora.cli.migrate import check_target

    check_working_folder()
    module_type = ModuleTypes[args.module.upper()] if args.module else ModuleTypes.APP
    manager = build_manager(tracker)
    check_target(manager, args.number, module_type)
    before = _target_before(manager, args.number, module_type)
    if args.backwards:
        listing = list_run_sql(tracker, before, module_type, state_target=args.number)
    else:
        listing = list_run_sql(tracker, args.number, module_type, state_target=before)
    print_listing(listing, out)
    return 0


def _target_before(manager: FileMigrationExecutorManager, number: int, module_type: ModuleTypes) -> int:
    """The target that keeps the migrations before ``number`` of the module applied, and none after.

    A target keeps the migrations numbered up to it; a target of 0 keeps migration 0 only where
    there is one (else it keeps the applied ones as they are), so before the first migration the
    target is zero (-1), which reverts them all.
    """
    if number > 1:
        return number - 1
    loaders = list(manager.contrib_loaders) if module_type == ModuleTypes.CONTRIB else (
        [manager.core_loader] if module_type == ModuleTypes.CORE else [manager.app_loader]
    )
    has_zero = any(record.number == 0 for loader in loaders for record in loader)
    return 0 if number == 1 and has_zero else -1
