"""The lines ``migrate`` prints while it runs.

Nothing a run does is kept until its one transaction commits, so a migration is "done" when it is
recorded as applied or reverted, and only the final line, printed after the commit, says "OK".
On a terminal each migration's line appears when it starts ("Applying app 0004_x... ") and gets
its outcome when it is done; elsewhere (a log, a pipe) each line is written whole when the
migration is done. Every line is flushed at once. ``-v`` adds a line for each operation as it
starts (a header line per migration first, so in a log too a long data step shows while it
runs); ``-q`` prints nothing but errors.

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
        self.current = (record, direction)
        if self.verbosity >= VERBOSE:
            self.write(self._heading(record, direction) + "\n")
        elif self.verbosity == NORMAL and self.terminal:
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
        if self.verbosity >= VERBOSE:
            self.write(f"  {outcome}\n")
        elif self.verbosity == NORMAL:
            if self.line_open:
                self.write(outcome + "\n")
            else:
                self.write(f"{self._heading(record, direction)} {outcome}\n")
        self.line_open = False

    def _outcome(self, record: MigrationFile) -> str:
        if self.faked_type is not None and record.type == self.faked_type:
            return "faked"
        if self.skip_data and any(isinstance(operation, migrations.MigrateData) for operation in self.loaded):
            return "done, data step skipped"
        return "done"

    # -- the end of the run -------------------------------------------------------------------

    def committed(self) -> None:
        """The run committed: the final line."""
        if self.verbosity == QUIET:
            return
        if not self.applied and not self.reverted:
            self.write("No migrations to apply.\n")
            return
        counts = [
            f"{count} {what}" for count, what in ((self.applied, "applied"), (self.reverted, "reverted")) if count
        ]
        self.write(f"OK, committed: {', '.join(counts)}\n")

    def failed(self, error: BaseException, committed: bool) -> None:
        """The run ended with ``error``: end the current migration's line, and say that what was
        done is rolled back (an interrupt is reported so by the command line)."""
        outcome = "interrupted" if isinstance(error, KeyboardInterrupt) else "failed"
        if self.current is not None and self.verbosity != QUIET:
            if self.line_open:
                self.write(outcome + "\n")
            elif self.verbosity >= VERBOSE:
                self.write(f"  {outcome}\n")
            else:
                self.write(f"{self._heading(*self.current)} {outcome}\n")
        self.line_open = False
        self.current = None
        if isinstance(error, Exception) and not committed and (self.applied or self.reverted):
            if self.verbosity == QUIET:
                return
            from velmora_data.transactions import TransactionEndedError

            if isinstance(error, TransactionEndedError):
                # What ran before the transaction was ended is committed, and nothing can undo it.
                self.write("Not rolled back: the run's transaction had been ended; what ran before may be kept.\n")
            else:
                self.write("Rolled back: nothing of this run is applied.\n")
