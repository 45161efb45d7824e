"""The cyclic garbage collector over a migration run.

A run keeps what it reads (the store's records, the loaders' records, the registry of class
schemas) to its end, and makes many short-lived objects besides, so the collector would run full
collections often, and each walks everything the run has kept so far and all of the host
program's objects: a run of 20,000 migrations would spend more per migration than one of 1,000.
``FullCollectionPause`` holds the full collections off while a run goes on (young and middle
collections still free the run's short-lived cycles) and sets the collector back as it was when
the run ends. Only a cycle that survives two collections and dies during the run is kept, until
the next full collection after it.

It leaves the collector alone where it is off, and while ``freeze_survivors`` is installed (the
command line's process freezes what survives each full collection for its whole life instead).

Freezing each full collection's survivors instead would be right only where the host has frozen
nothing of its own (unfreezing at the end would release it), and Python 3.12 cannot tell: its
collector keeps immortal objects in the frozen generation, so the count of frozen objects is
never zero there.
"""

from __future__ import annotations

import gc
from typing import Any

#: The oldest generation's threshold while full collections are held off.
PAUSED_THRESHOLD = 2**31 - 1


class FullCollectionPause:
    """Holds the collector's full collections off until ``end``."""

    __slots__ = ("_before", "_paused")

    def __init__(self) -> None:
        self._before: tuple[int, ...] | None = None
        self._paused: tuple[int, ...] | None = None
        if gc.isenabled() and freeze_survivors not in gc.callbacks:
            self._before = gc.get_threshold()
            self._paused = (*self._before[:2], PAUSED_THRESHOLD)
            gc.set_threshold(*self._paused)

    def end(self) -> None:
        """Set the thresholds back, unless someone changed them during the run; a second call does
        nothing."""
        before, paused = self._before, self._paused
        self._before = self._paused = None
        if before is not None and gc.get_threshold() == paused:
            gc.set_threshold(*before)


def freeze_survivors(phase: str, info: dict[str, Any]) -> None:
    """A collector callback: freezes what survives each full collection (right after one,
    everything the collector still tracks is alive). A program that installs it for its whole
    run (the command line does) is seen as managing the collector itself."""
    if phase == "stop" and info["generation"] == 2:
        gc.freeze()
