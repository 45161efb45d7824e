"""``python -m velmora``: the command line."""

from velmora.cli import main

raise SystemExit(main())
