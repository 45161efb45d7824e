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


def plan(
    manager: FileMigrationExecutorManager,
    target: int | None,
    module_type: ModuleTypes | None,
    *,
    fake: bool,
    executor: UnchangingExecutor | None = None,
) -> list[MigrationResult]:
    """The results ``manager.execute(target, module_type, fake=fake)`` would return, reverts and
    applies in the order the run takes them, found by running the manager's own algorithm;
    ``executor`` (an ``UnchangingExecutor``) is told the class operations the run would make."""
    manager_class = type(manager)

    class Planner(manager_class):  # type: ignore[valid-type, misc]
        # The run's algorithm without its transaction: nothing is written, so none is needed.
        _apply = manager_class._apply.__wrapped__

    planner = Planner(
        manager.app_loader, executor or UnchangingExecutor(), RememberingStore(applied_migrations(manager.store))
    )
    # Data steps are user code: a plan names them and never runs them.
    return planner.execute(target, module_type, fake=fake, skip_data_migrations=True)
