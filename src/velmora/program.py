"""The program ``velmora`` (the installed script and ``python -m velmora``): the command line,
imported with the cyclic collector paused."""

import gc


def run() -> None:
    """Import the command line and run it; exits with its status."""
    # What importing the command line makes (its modules with their classes and functions, and
    # pydantic's) lives as long as the process: collecting while the imports run only walks it
    # again and again, some 40 young and 4 older collections, a twentieth of a start-up. Frozen
    # once they are done, no collection of the run walks it at all.
    collecting = gc.isenabled()
    gc.disable()
    try:
        from velmora.cli.entry_point import run as run_command_line
    finally:
        gc.freeze()
        if collecting:
            gc.enable()
    run_command_line()
