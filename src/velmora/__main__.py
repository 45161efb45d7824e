"""``python -m velmora``: the command line."""

from velmora.cli import run

run()
