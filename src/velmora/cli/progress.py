"""The lines ``migrate`` prints while it runs.

Nothing a run does is kept until its one transaction commits, so a migration is "done" when it is
recorded as applied or reverted and its class changes are made, and only the final line, printed
after the commit, says "OK". A revert's changes are carried out with the module's other reverts
after its pass, so its line waits for them: a revert whose change fails there is "failed". On a
terminal each migration's line appears when it starts ("Applying app 0004_x... ") and gets its
outcome when it is done (a line that may have to wait is written whole instead); elsewhere (a
log, a pipe) each line is written whole when the migration is done. A failed run says what is
rolled back. Every line is flushed at once. ``-v`` adds a line for each operation as it
starts (a header line per migration first, so in a log too a long data step shows while it
runs); ``-q`` prints nothing but errors. A schema statement that timed out waiting for a table
lock and is tried again gets a line naming the table and the sessions that hold it.

A reader that goes away (``velmora migrate | head -1``) does not stop the run: output is dropped
from then on and the run commits as it would have.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any, TextIO

from velmora.cli.describe import describe_operation
from velmora.cli.folders import module_label
from velmora.cli.output import discard_output
from velmora.cli.run_events import BACKWARD, FORWARD, RunObserver
from velmora.migration import migrations
from velmora.migration.data_classes import MigrationDirection, MigrationFile, ModuleTypes

QUIET, NORMAL, VERBOSE = 0, 1, 2


def migration_name(record: MigrationFile) -> str:
    """``app 0004_x``, ``contrib lending 0001_y``."""
    return f"{module_label(record.type, record.module)} {Path(record.path).stem}"


def is_terminal(out: TextIO) -> bool:
    try:
        return out.isatty()
    except (AttributeError, ValueError):
        return False


class Progress(RunObserver):
    """Prints the run's progress to ``out``.

    ``faked_type`` is the module type whose migrations ``--fake`` records without running them;
    ``skip_data`` is ``--skip-data``.
    """

    def __init__(
        self,
        out: TextIO,
        *,
        verbosity: int = NORMAL,
        terminal: bool | None = None,
        faked_type: ModuleTypes | None = None,
        skip_data: bool = False,
    ) -> None:
        self.out = out
        self.verbosity = verbosity
        self.terminal = is_terminal(out) if terminal is None else terminal
        self.faked_type = faked_type
        self.skip_data = skip_data
        # The operations are watched to tell a skipped data step, and to show each with -v.
        self.watches_operations = verbosity >= VERBOSE or skip_data
        self.closed = False
        self.current: tuple[MigrationFile, MigrationDirection] | None = None
        #: Whether the current migration's line is on the terminal, waiting for its outcome.
        self.line_open = False
        self.loaded: list[Any] = []
        self.applied = 0
        self.reverted = 0
        #: Whether a migration of the run has started.
        self.started = False
        #: The migrations done whose lines wait, in order, for their class changes (or for an
        #: earlier line that waits): each with its direction and outcome.
        self.held: list[tuple[MigrationFile, MigrationDirection, str]] = []

    # -- writing ------------------------------------------------------------------------------

    def write(self, text: str) -> None:
        """Write and flush ``text``; once the reader has gone, nothing."""
        if self.closed:
            return
        try:
            self.out.write(text)
            self.out.flush()
        except BrokenPipeError:
            self.closed = True
            if self.out is sys.stdout:
                discard_output()

    def flush(self) -> None:
        """Every write is flushed already (so lines can be printed to a ``Progress``)."""

    def _heading(self, record: MigrationFile, direction: MigrationDirection) -> str:
        verb = "Applying" if direction == FORWARD else "Reverting"
        return f"{verb} {migration_name(record)}..."

    # -- the run's events ---------------------------------------------------------------------

    def migration_started(self, record: MigrationFile, direction: MigrationDirection) -> None:
        self._write_held()
        self.current = (record, direction)
        self.started = True
        if self.verbosity >= VERBOSE:
            self.write(self._heading(record, direction) + "\n")
        elif self.verbosity == NORMAL and self.terminal and not self.held and not self._may_wait(direction):
            self.write(self._heading(record, direction) + " ")
            self.line_open = True

    def migration_loaded(self, operations: list[Any]) -> None:
        self.loaded = operations

    def run_operation(self, operation: Any, executor: Any, direction: MigrationDirection) -> None:
        if self.verbosity >= VERBOSE:
            self.write(f"  - {describe_operation(operation, backward=direction == BACKWARD)}\n")
        super().run_operation(operation, executor, direction)

    def migration_done(self, record: MigrationFile, direction: MigrationDirection) -> None:
        if direction == FORWARD:
            self.applied += 1
        else:
            self.reverted += 1
        outcome = self._outcome(record)
        self.current = None
        self._write_held()
        if not self.line_open and (self.held or self._waits(record)):
            self.held.append((record, direction, outcome))
            return
        if self.verbosity >= VERBOSE:
            self.write(f"  {outcome}\n")
        elif self.verbosity == NORMAL:
            if self.line_open:
                self.write(outcome + "\n")
            else:
                self.write(f"{self._heading(record, direction)} {outcome}\n")
        self.line_open = False

    def table_lock_waiting(self, wait: Any) -> None:
        if self.verbosity == QUIET:
            return
        if self.line_open:
            # The migration's line gets its outcome written whole once it is done.
            self.write("\n")
            self.line_open = False
        self.write(f"  {wait}\n")

    def module_done(self) -> None:
        self._write_held()

    def _buffered(self) -> list[Any]:
        # The class changes the executor (a ``TableChangeBuffer``) still holds, each with its origin.
        return list(getattr(self.executor, "_buffer", None) or ())

    def _may_wait(self, direction: MigrationDirection) -> bool:
        """Whether a migration's line may have to wait for its class changes: a revert's, with an
        executor that buffers them."""
        return direction == BACKWARD and hasattr(self.executor, "_buffer")

    def _waits(self, record: MigrationFile) -> bool:
        return any(change.origin == record for change in self._buffered())

    def _write_held(self) -> None:
        """Write the lines of the held migrations whose class changes are made, in order."""
        while self.held and not self._waits(self.held[0][0]):
            self._write_whole(*self.held.pop(0))

    def _write_whole(self, record: MigrationFile, direction: MigrationDirection, outcome: str) -> None:
        if self.verbosity >= VERBOSE:
            self.write(f"  {self._heading(record, direction)} {outcome}\n")
        elif self.verbosity == NORMAL:
            self.write(f"{self._heading(record, direction)} {outcome}\n")

    def _outcome(self, record: MigrationFile) -> str:
        if self.faked_type is not None and record.type == self.faked_type:
            return "faked"
        if self.skip_data and any(isinstance(operation, migrations.MigrateData) for operation in self.loaded):
            return "done, data step skipped"
        return "done"

    # -- the end of the run -------------------------------------------------------------------

    def committed(self) -> None:
        """The run committed: the final line."""
        self._write_held()
        if self.verbosity == QUIET:
            return
        if not self.applied and not self.reverted:
            self.write("No migrations to apply.\n")
            return
        counts = [
            f"{count} {what}" for count, what in ((self.applied, "applied"), (self.reverted, "reverted")) if count
        ]
        self.write(f"OK, committed: {', '.join(counts)}\n")

    def _held_failed(self, outcome: str) -> bool:
        """After a failure, write the held lines up to the migration whose class change failed,
        that one ending with ``outcome``; tells whether one of them failed. The changes before
        it were made (and are rolled back with the run); those after it never ran, nor did the
        changes of held migrations when the failure came from elsewhere: their lines are left out."""
        failed_change = getattr(self.executor, "change_in_progress", None)
        origin = getattr(failed_change, "origin", None)
        held, self.held = self.held, []
        if origin is None or all(record != origin for record, _, _ in held):
            return False
        for record, direction, done in held:
            if record == origin:
                self._write_whole(record, direction, outcome)
                return True
            self._write_whole(record, direction, done)
        return True

    def failed(self, error: BaseException, committed: bool) -> None:
        """The run ended with ``error``: end the current migration's line, and say that what was
        done is rolled back (an interrupt is reported so by the command line)."""
        outcome = "interrupted" if isinstance(error, KeyboardInterrupt) else "failed"
        if self._held_failed(outcome):
            # A held migration's change failed while the current one ran: the current one did not.
            self.current = None
        if self.current is not None and self.verbosity != QUIET:
            if self.line_open:
                self.write(outcome + "\n")
            elif self.verbosity >= VERBOSE:
                self.write(f"  {outcome}\n")
            else:
                self.write(f"{self._heading(*self.current)} {outcome}\n")
        self.line_open = False
        self.current = None
        if isinstance(error, Exception) and not committed and (self.started or self.applied or self.reverted):
            if self.verbosity == QUIET:
                return
            from velmora_data.transactions import TransactionEndedError

            if isinstance(error, TransactionEndedError):
                # What ran before the transaction was ended is committed, and nothing can undo it.
                self.write("Not rolled back: the run's transaction had been ended; what ran before may be kept.\n")
            else:
                self.write("Rolled back: nothing of this run is applied.\n")
