"""Building the components a command runs with: the executor manager, its database executor, its store."""

from __future__ import annotations

from dataclasses import replace
from pathlib import Path
from typing import TYPE_CHECKING

from velmora.cli.compiled_code import last_source, reading_from
from velmora.cli.errors import RunTracker
from velmora.cli.folders import migration_folders
from velmora.cli.migration_class import load_migration_class
from velmora.cli.reconcile import reconcile
from velmora.cli.run_events import BACKWARD, FORWARD, RunObserver, observed_migration_class
from velmora.configs.main import settings
from velmora.migration import migrations
from velmora.migration.data_classes import MigrationFile, MigrationResult, ModuleTypes
from velmora.migration.file_migration_store import BaseMigrationStore, FileMigrationStore, hash_content

if TYPE_CHECKING:
    from velmora.migration.executors.base import BaseMigrationExecutor
    from velmora.migration.revision_catalog import MigrationsLoader
    from velmora.migration.revision_runner import FileMigrationExecutorManager


class TrackingStore(BaseMigrationStore):
    """The migration store, telling the tracker and the observer when a migration is done."""

    def __init__(self, store: BaseMigrationStore, tracker: RunTracker, observer: RunObserver | None = None) -> None:
        self.store = store
        self.tracker = tracker
        self.observer = observer
        #: The applied records handed to the run; the manager reverts exactly these objects.
        self.fetched: set[int] = set()
        self._fetched_records: list[MigrationFile] = []
        #: Records reconciled with this checkout just before the run, under the run's lock: the
        #: next fetch gives them instead of reading and reconciling the store a second time.
        self.reconciled: list[MigrationFile] | None = None
        #: The bytes the reconciling read of the records' files, for the replay's loads.
        self.sources: dict[str, bytes] = {}

    def fetch_migrations(self) -> list[MigrationFile]:
        reconciled, self.reconciled = self.reconciled, None
        if reconciled is not None:
            records = list(reconciled)
        else:
            # Each record as the file of this checkout that it is; a record that is no file here is
            # refused, so no migration is ever loaded from a path the database holds.
            reconciliation = reconcile(self.store.fetch_migrations(), migration_folders())
            reconciliation.check()
            records = reconciliation.records
            self.sources = reconciliation.sources
        # Kept alive with their identities, which tell a migration being reverted (the manager's
        # backward pass takes the store's records) from one of the loaders' files.
        self._fetched_records = records
        self.fetched = {id(record) for record in records}
        return records

    def save_migration(self, migration: MigrationFile) -> None:
        # A migration is saved right after it was loaded and applied: its record keeps the hash of
        # the content that was applied, from the bytes the load read, instead of reading it again.
        source = last_source(migration.path) if not migration.content_hash else None
        self.store.save_migration(
            replace(migration, content_hash=hash_content(source)) if source is not None else migration
        )
        self.tracker.current = None
        self.tracker.done = migration
        if self.observer is not None:
            self.observer.migration_done(migration, FORWARD)

    def delete_migration(self, migration: MigrationFile) -> None:
        self.store.delete_migration(migration)
        self.tracker.current = None
        self.tracker.done = migration
        if self.observer is not None:
            self.observer.migration_done(migration, BACKWARD)


def build_manager(tracker: RunTracker, observer: RunObserver | None = None) -> FileMigrationExecutorManager:
    """The executor manager over the application's migrations, the database's executor and the
    store; ``observer`` is told where the run is."""
    from velmora.migration.executors.table_changes import TableChangeBuffer
    from velmora.migration.revision_catalog import MigrationsLoader
    from velmora.migration.revision_runner import FileMigrationExecutorManager

    replaying = False

    class Manager(FileMigrationExecutorManager):
        # Every migration is loaded right before it is replayed, applied or reverted.
        @staticmethod
        def get_migration_class(migration: MigrationFile) -> type[migrations.Migration]:
            tracker.current = migration
            # The class changes its operations note come from it.
            if isinstance(executor, TableChangeBuffer):
                executor.change_origin = migration
            migration_class = load_migration_class(migration)
            if observer is None or replaying:
                return migration_class
            # The backward pass loads the store's own records, the forward pass the loaders'
            # files (each of which is then asked whether it is applied).
            if id(migration) in store.fetched:
                observer.migration_started(migration, BACKWARD)
            if observer.watches_operations:
                return observed_migration_class(migration_class, observer)  # type: ignore[no-any-return]
            return migration_class

        def _init_state_from_applied_migrations(
            self, migrations: list[MigrationFile], module_type: ModuleTypes
        ) -> None:
            nonlocal replaying
            replaying = True
            try:
                # The replay loads the applied files just hashed from the bytes that were hashed.
                with reading_from(store.sources):
                    super()._init_state_from_applied_migrations(migrations, module_type)
            finally:
                replaying = False

        def _is_migration_applied(self, migration: MigrationFile, module_type: ModuleTypes) -> bool:
            applied: bool = super()._is_migration_applied(migration, module_type)
            if observer is not None and not replaying and not applied:
                observer.migration_started(migration, FORWARD)
            return applied

        def _apply_migrations(
            self,
            loader: MigrationsLoader,
            module_type: ModuleTypes,
            migration_number: int | None = None,
            *,
            fake: bool = False,
            skip_data_migrations: bool = False,
        ) -> list[MigrationResult]:
            tracker.done = None
            return super()._apply_migrations(
                loader, module_type, migration_number, fake=fake, skip_data_migrations=skip_data_migrations
            )

        # Registering carries out the work that reverting buffered: a failure there is told by
        # the failed change's migration (RunTracker.file_of), else by the module's last migration
        # applied or reverted.
        def _register_schemas(self, executor: BaseMigrationExecutor) -> None:
            if tracker.done is not None:
                tracker.current = tracker.done
            if observer is not None:
                observer.module_done()
            super()._register_schemas(executor)
            tracker.current = None

    loader = MigrationsLoader(Path(settings.migrations_root_path), ModuleTypes.APP)
    store = TrackingStore(FileMigrationStore(), tracker, observer)
    executor = tracker.executor = database_executor(observer)
    if observer is not None:
        observer.executor = executor
    return Manager(loader, executor, store)


def database_executor(observer: RunObserver | None = None) -> BaseMigrationExecutor:
    """The executor of the database the settings choose: PostgreSQL's for a URL, else SQLite's;
    ``observer`` is told of its waits for table locks."""
    from velmora_data.database import get_backend

    if get_backend().dialect == "postgresql":
        from velmora.migration.executors.postgres_executor import PostgresMigrationExecutor

        listener = observer.table_lock_waiting if observer is not None else None
        return PostgresMigrationExecutor(lock_wait_listener=listener)
    from velmora.migration.executors.sqlite_executor import SQLiteMigrationExecutor

    return SQLiteMigrationExecutor()
