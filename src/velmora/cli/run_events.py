"""What a migration run tells the command line as it goes: a migration starts or is done, an
operation starts, a module is finished, a table lock is waited for.

The executor manager runs on its own; the command line learns where it is from the steps it
replaces anyway (loading a migration file, asking whether one is applied, the store's save and
delete, registering a module's schemas), from the operations of the migrations it loads, which
an observer may take over (``RunObserver.run_operation``) to watch or to stand in for them, and
from the PostgreSQL executor, whose lock-wait listener the command line sets to the observer.
"""

from __future__ import annotations

from typing import Any

from velmora.migration import migrations
from velmora.migration.data_classes import MigrationDirection, MigrationFile

FORWARD = MigrationDirection.FORWARD
BACKWARD = MigrationDirection.BACKWARD


class RunObserver:
    """Told of a run's progress; every method does nothing here."""

    #: Whether the observer is told of each operation (the migration's operations are then
    #: wrapped, see ``observed_migration_class``).
    watches_operations = False
    #: The run's database executor, given by the manager that tells this observer: one that
    #: buffers class changes (``TableChangeBuffer``) says which migration's changes are still to
    #: be carried out, and which one's failed.
    executor: Any = None

    def migration_started(self, record: MigrationFile, direction: MigrationDirection) -> None:
        """``record`` is about to be applied (``FORWARD``) or reverted (``BACKWARD``)."""

    def migration_done(self, record: MigrationFile, direction: MigrationDirection) -> None:
        """``record`` was recorded as applied or reverted (its transaction is still open)."""

    def migration_loaded(self, operations: list[Any]) -> None:
        """A migration of a pass was loaded with ``operations`` (only when ``watches_operations``).

        The forward pass loads every selected migration, so it may turn out to be applied
        already; one that is applied or reverted is the last loaded when it is done."""

    def module_done(self) -> None:
        """A module's passes are over; its executor registers its schemas next."""

    def table_lock_waiting(self, wait: Any) -> None:
        """An attempt to lock a table timed out and the executor tries again
        (``wait``: a ``velmora_data.table_lock_waits.TableLockWait``, naming the table and who
        holds it)."""

    def run_operation(self, operation: Any, executor: Any, direction: MigrationDirection) -> None:
        """Run one operation of a migration being applied or reverted."""
        if direction == FORWARD:
            operation.forward(executor)
        else:
            operation.backward(executor)


class ObservedOperation:
    """A migration's operation, run through the observer."""

    def __init__(self, operation: Any, observer: RunObserver) -> None:
        self.operation = operation
        self.observer = observer

    def forward(self, executor: Any) -> None:
        self.observer.run_operation(self.operation, executor, FORWARD)

    def backward(self, executor: Any) -> None:
        self.observer.run_operation(self.operation, executor, BACKWARD)

    def forward_schema(self, executor: Any) -> None:
        # Bringing the registry forward past an applied migration is no step of the run's.
        self.operation.forward_schema(executor)


class ObservedDataStep(ObservedOperation, migrations.MigrateData):
    """A data step, run through the observer; still a data step to the manager, which flushes the
    executor before it and skips it with ``--skip-data``."""

    def __init__(self, operation: migrations.MigrateData, observer: RunObserver) -> None:
        ObservedOperation.__init__(self, operation, observer)
        self.forward_func = operation.forward_func
        self.backward_func = operation.backward_func


class ObservedMigration:
    """A migration instance whose operations run through the observer."""

    def __init__(self, operations: list[Any]) -> None:
        self.operations = operations


def observed_migration_class(migration_class: Any, observer: RunObserver) -> Any:
    """What the manager calls for an instance of ``migration_class``: the instance's operations,
    each run through ``observer``."""

    def instantiate() -> ObservedMigration:
        listed = list(migration_class().operations)
        observer.migration_loaded(listed)
        operations: list[Any] = []
        for operation in listed:
            if isinstance(operation, migrations.MigrateData):
                operations.append(ObservedDataStep(operation, observer))
            else:
                operations.append(ObservedOperation(operation, observer))
        return ObservedMigration(operations)

    return instantiate
