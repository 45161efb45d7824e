"""The plan of ``migrate --plan``: the executor manager's own run, with collaborators that change
nothing.

The plan is what ``execute`` decides, not a second copy of its rules: the same manager class runs
the same selection, replay, reverts and applies, but its executor changes no table, its store
hands back the applied records and keeps nothing, data steps are not run, and no transaction is
opened (so a database that does not exist yet is not made).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from velmora.cli.records import applied_migrations
from velmora.migration.base_migration_schemas import MigrationSchemas
from velmora.migration.data_classes import MigrationFile, MigrationResult, ModuleTypes
from velmora.migration.executors.base import BaseMigrationExecutor
from velmora.migration.file_migration_store import BaseMigrationStore

if TYPE_CHECKING:
    from velmora.migration.revision_runner import FileMigrationExecutorManager


class UnchangingExecutor(BaseMigrationExecutor):
    """Takes every class operation and changes nothing; its registry follows the run."""

    def __init__(self) -> None:
        super().__init__(MigrationSchemas())

    def create_class(self, *args: Any, **kwargs: Any) -> None:
        pass

    def update_class(self, *args: Any, **kwargs: Any) -> None:
        pass

    def delete_class(self, *args: Any, **kwargs: Any) -> None:
        pass

    def rename_class(self, *args: Any, **kwargs: Any) -> None:
        pass

    def flush_buffer(self) -> None:
        pass


class RememberingStore(BaseMigrationStore):
    """Hands back the applied records it was given; saves and deletes nothing."""

    def __init__(self, applied: list[MigrationFile]) -> None:
        self.applied = applied

    def fetch_migrations(self) -> list[MigrationFile]:
        return list(self.applied)

    def save_migration(self, migration: MigrationFile) -> None:
        pass

    def delete_migration(self, migration: MigrationFile) -> None:
        pass


class _NoOperations:
    """A migration class that does nothing, standing in for one that need not be loaded."""

    operations: list[Any] = []


def plan(
    manager: FileMigrationExecutorManager,
    target: int | None,
    module_type: ModuleTypes | None,
    *,
    fake: bool,
    executor: UnchangingExecutor | None = None,
    operations_only: bool = False,
) -> list[MigrationResult]:
    """The results ``manager.execute(target, module_type, fake=fake)`` would return, reverts and
    applies in the order the run takes them, found by running the manager's own algorithm;
    ``executor`` (an ``UnchangingExecutor``) is told the class operations the run would make.
    With ``operations_only`` the registry is left behind (for a caller that needs only those
    operations): the applied migrations are neither replayed nor loaded to be brought forward."""
    manager_class = type(manager)
    store = RememberingStore(applied_migrations(manager.store))
    reverted = {id(record) for record in store.applied}

    class Planner(manager_class):  # type: ignore[valid-type, misc]
        # The run's algorithm without its transaction: nothing is written, so none is needed.
        _apply = manager_class._apply.__wrapped__
        if operations_only:

            def _init_state_from_applied_migrations(self, *args: Any, **kwargs: Any) -> None:
                pass

            def get_migration_class(self, migration: MigrationFile) -> Any:
                # The forward pass loads an applied migration (not one of the store's records,
                # which are loaded to be reverted) only to bring the registry past it.
                if id(migration) not in reverted and self._is_migration_applied(migration, migration.type):
                    return _NoOperations
                return manager_class.get_migration_class(migration)

    planner = Planner(manager.app_loader, executor or UnchangingExecutor(), store)
    # Data steps are user code: a plan names them and never runs them.
    return planner.execute(target, module_type, fake=fake, skip_data_migrations=True)
