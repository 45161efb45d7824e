"""The cyclic garbage collector over a migration run.

A run keeps what it reads (the store's records, the loaders' records, the registry of class
schemas) to its end, and makes many short-lived objects besides, so the collector runs full
collections often, and each walks everything the run has kept so far: a run of 20,000 migrations
would spend more per migration than one of 1,000. ``SurvivorFreeze`` freezes what survives each
full collection while a run goes on, so the next one walks only what was made since, and unfreezes
it all when the run ends: the host program's collector is then as it was, its objects in the
oldest generation. It does nothing where the collector is off or where the host froze objects of
its own (which unfreezing would release), and while ``freeze_survivors`` is installed already
(another run's, or the program's own).
"""

from __future__ import annotations

import gc
from typing import Any


class SurvivorFreeze:
    """Freezes the survivors of each full collection until ``end``."""

    __slots__ = ("_active",)

    def __init__(self) -> None:
        # The freeze count is checked last: it walks every frozen object.
        self._active = gc.isenabled() and freeze_survivors not in gc.callbacks and gc.get_freeze_count() == 0
        if self._active:
            gc.callbacks.append(freeze_survivors)

    def end(self) -> None:
        """Stop freezing, and unfreeze what this run froze; a second call does nothing."""
        if not self._active:
            return
        self._active = False
        if freeze_survivors in gc.callbacks:
            gc.callbacks.remove(freeze_survivors)
        gc.unfreeze()


def freeze_survivors(phase: str, info: dict[str, Any]) -> None:
    """A collector callback: freezes what survives each full collection (right after one,
    everything the collector still tracks is alive). A program that installs it for its whole
    run (the command line does) is seen as freezing already."""
    if phase == "stop" and info["generation"] == 2:
        gc.freeze()
