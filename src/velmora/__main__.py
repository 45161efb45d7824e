"""``python -m velmora``: the command line."""

from velmora.program import run

run()
