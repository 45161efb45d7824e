"""The command's standard output once its reader has gone."""

from __future__ import annotations

import os
import sys


def discard_output() -> None:
    """Send what is still to be written to the standard output nowhere.

    The reader went away (``velmora showmigrations | head -1``): what it took was all it wanted.
    Python would otherwise fail flushing the rest when the process ends.
    """
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass  # stdout is no file descriptor (a caller's own stream): nothing to redirect
    finally:
        os.close(devnull)
