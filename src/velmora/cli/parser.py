"""The argument parser of the command line, and the settings that its options give."""

from __future__ import annotations

import argparse
import importlib
from collections.abc import Callable
from pathlib import Path
from typing import TextIO

from velmora.cli.errors import CommandError, RunTracker
from velmora.cli.progress import NORMAL, QUIET, VERBOSE
from velmora.cli.renames import RenameOption
from velmora.configs.main import TRANSACTION_MODES, settings

PROG = "velmora"

Handler = Callable[[argparse.Namespace, TextIO, RunTracker], int]


def command(module: str, name: str) -> Handler:
    """The command function ``name`` of the module ``module``, imported when the command runs: a
    command does not load the modules of the others."""

    def handler(args: argparse.Namespace, out: TextIO, tracker: RunTracker) -> int:
        function: Handler = getattr(importlib.import_module(module), name)
        return function(args, out, tracker)

    handler.__name__ = handler.__qualname__ = name
    return handler


def parse_target(text: str) -> int:
    """A migration number; ``zero`` (revert every migration of the module) is -1. Other negative
    numbers are refused."""
    if text.lower() == "zero":
        return -1
    try:
        number = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a migration number: {text!r} (give a number, or zero)") from None
    if number < -1:
        # Other tools read -2 as "two steps back"; here a target is the migration to stay at.
        raise argparse.ArgumentTypeError(
            f"{text}: a target is the number of the migration to stay at, or zero (-1) to revert them all; "
            "showmigrations lists the numbers"
        )
    return number


def parse_migration_number(text: str) -> int:
    """The number of a migration file (0 or more)."""
    try:
        number = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a migration number: {text!r}") from None
    if number < 0:
        raise argparse.ArgumentTypeError(f"{text}: a migration number is 0 or more; showmigrations lists them")
    return number


def parse_property_rename(text: str) -> RenameOption:
    """``Book.title=name``: the class, the old property name, the new one.

    Names may hold dots and equals signs themselves (``x.y``, ``a=b``), so every way to read the
    text as CLASS.OLD=NEW is kept, the first ``=`` and the first ``.`` first; the one that names a
    property this migration removes and one it adds is taken.
    """
    readings = tuple(
        (target[:dot], target[dot + 1 :], text[equals + 1 :])
        for equals in _positions(text, "=")
        for target in [text[:equals]]
        for dot in _positions(target, ".")
        if dot > 0 and dot < len(target) - 1 and equals < len(text) - 1
    )
    if not readings:
        raise argparse.ArgumentTypeError(f"{text!r}: give CLASS.OLD=NEW, as in Book.title=name")
    return RenameOption(f"--rename {text}", readings)


def parse_class_rename(text: str) -> RenameOption:
    """``Book=Volume``: the old class name, the new one (every way to read it, as for ``--rename``)."""
    readings = tuple(
        (text[:equals], text[equals + 1 :]) for equals in _positions(text, "=") if 0 < equals < len(text) - 1
    )
    if not readings:
        raise argparse.ArgumentTypeError(f"{text!r}: give OLD=NEW, as in Book=Volume")
    return RenameOption(f"--rename-class {text}", readings)


def _positions(text: str, char: str) -> list[int]:
    return [index for index, found in enumerate(text) if found == char]


def settings_options(*, contrib: bool = True) -> argparse.ArgumentParser:
    """The settings options every command takes; ``contrib`` adds ``--contrib`` (makemigrations has
    its own, naming the package whose migrations it makes)."""
    common = argparse.ArgumentParser(add_help=False)
    group = common.add_argument_group("settings")
    suppress = argparse.SUPPRESS
    group.add_argument(
        "--migrations",
        type=Path,
        metavar="PATH",
        default=suppress,
        help="the application's migrations folder (VELMORA_MIGRATIONS_ROOT_PATH; ./migrations)",
    )
    group.add_argument(
        "--models",
        type=Path,
        metavar="PATH",
        default=suppress,
        help="the folder of JSON class schemas, one file per class (VELMORA_MODELS_PATH; ./models)",
    )
    group.add_argument(
        "--database",
        type=Path,
        metavar="PATH",
        default=suppress,
        help="the SQLite database file (VELMORA_DATABASE; ./velmora.sqlite3)",
    )
    group.add_argument(
        "--database-url",
        metavar="URL",
        default=suppress,
        help="a postgresql:// URL of the database, used instead of the SQLite file (VELMORA_DATABASE_URL)",
    )
    if contrib:
        group.add_argument(
            "--contrib",
            action="append",
            metavar="NAME",
            default=suppress,
            help="a contrib package, in migration order; repeat for several (VELMORA_CONTRIBS)",
        )
    group.add_argument("--traceback", action="store_true", default=suppress, help="print the traceback of an error")
    return common


def build_parser() -> argparse.ArgumentParser:
    common = settings_options()
    parser = argparse.ArgumentParser(
        prog=PROG,
        parents=[common],
        # Abbreviated options are for the commands' parsers: here, the commands' own --data would
        # be taken for an abbreviation of --database or --database-url.
        allow_abbrev=False,
        description="Make migrations from the application's class schemas and migrate its database.",
    )
    parser.add_argument("--version", action=_VersionAction)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    make = commands.add_parser(
        "makemigrations",
        parents=[settings_options(contrib=False)],
        help="write a migration for the changed class schemas",
        description="Compare the class schemas with what the migrations describe and write one new migration.",
    )
    make.add_argument("--name", help="the name of the migration (default: derived from its first operation)")
    make.add_argument("--data", action="store_true", help="write an empty data migration to fill in")
    make.add_argument(
        "--check", action="store_true", help="write nothing; exit with status 1 when a migration is needed"
    )
    make.add_argument("--dry-run", action="store_true", help="print the migration instead of writing it")
    make.add_argument(
        "--rename",
        action="append",
        type=parse_property_rename,
        default=[],
        metavar="CLASS.OLD=NEW",
        help="the property OLD of CLASS was renamed to NEW: keep its values (repeatable; on a terminal, "
        "makemigrations asks)",
    )
    make.add_argument(
        "--rename-class",
        action="append",
        type=parse_class_rename,
        default=[],
        metavar="OLD=NEW",
        help="the class OLD was renamed to NEW: keep its table and rows (repeatable; on a terminal, "
        "makemigrations asks)",
    )
    make.add_argument(
        "--contrib",
        dest="contrib_package",
        metavar="NAME",
        help="make the migrations of the configured contrib package NAME from its models/ folder, into its "
        "migrations/ folder (give the packages to configure before the command, or in VELMORA_CONTRIBS)",
    )
    make.add_argument(
        "--merge",
        action="store_true",
        help="where migrations of two merged branches share a number, renumber the files from that number on in "
        "the order of their numbers, then names, so each branch keeps its order; databases that applied one "
        "follow it on their next migrate",
    )
    make.set_defaults(handler=command("velmora.cli.makemigrations", "command_makemigrations"))

    migrate = commands.add_parser(
        "migrate",
        parents=[common],
        help="apply and revert migrations",
        description="Apply the core, contrib and application migrations up to NUMBER and revert applied "
        "ones above it, in one transaction (or one per migration: --transaction). NUMBER applies to the "
        "module chosen with --module (the application by default); the modules before it are brought fully "
        "up to date. Migration NUMBER itself stays applied: 'zero' (or -1) reverts every migration of the module.",
    )
    migrate.add_argument(
        "number",
        nargs="?",
        type=parse_target,
        metavar="NUMBER",
        help="the last migration to have applied; zero reverts them all (default: the newest)",
    )
    migrate.add_argument(
        "--module", choices=["core", "contrib", "app"], help="the module NUMBER refers to (default: app)"
    )
    migrate.add_argument(
        "--fake",
        action="store_true",
        help="record the chosen module's migrations as applied or reverted without running them",
    )
    migrate.add_argument("--skip-data", action="store_true", help="do not run data migrations")
    migrate.add_argument(
        "--transaction",
        choices=TRANSACTION_MODES,
        default=argparse.SUPPRESS,
        help="per-run: the whole run commits or rolls back as one; per-migration: each migration commits with "
        "its record, so its locks are released and a failure keeps the migrations before it (default: "
        "VELMORA_TRANSACTION, else per-run)",
    )
    what_runs = migrate.add_mutually_exclusive_group()
    what_runs.add_argument(
        "--plan", action="store_true", help="print what would be reverted and applied; run nothing"
    )
    what_runs.add_argument(
        "--check",
        action="store_true",
        help="run nothing; list what would be reverted and applied, and exit with status 1 when there is any",
    )
    what_runs.add_argument(
        "--sql",
        action="store_true",
        help="print the SQL the run would execute on the configured database, from a run that is rolled back; "
        "data steps are named, not run",
    )
    loudness = migrate.add_mutually_exclusive_group()
    loudness.add_argument(
        "-v",
        "--verbose",
        dest="verbosity",
        action="store_const",
        const=VERBOSE,
        default=NORMAL,
        help="also print each operation as it starts",
    )
    loudness.add_argument(
        "-q", "--quiet", dest="verbosity", action="store_const", const=QUIET, help="print nothing but errors"
    )
    migrate.set_defaults(handler=command("velmora.cli.migrate", "command_migrate"))

    sqlmigrate = commands.add_parser(
        "sqlmigrate",
        parents=[common],
        help="print the SQL of one migration",
        description="Print the SQL that applying (or, with --backwards, reverting) migration NUMBER executes on "
        "the configured database, whether it is applied or not. The migration runs for real on the state the "
        "migrations before it leave, in a transaction that is always rolled back: nothing is kept. Data steps "
        "are named, not run.",
    )
    sqlmigrate.add_argument("number", type=parse_migration_number, metavar="NUMBER", help="the migration's number")
    sqlmigrate.add_argument(
        "--module", choices=["core", "contrib", "app"], help="the module NUMBER refers to (default: app)"
    )
    sqlmigrate.add_argument("--backwards", action="store_true", help="the SQL of reverting it")
    sqlmigrate.set_defaults(handler=command("velmora.cli.sqlmigrate", "command_sqlmigrate"))

    show_parser = commands.add_parser(
        "showmigrations",
        parents=[common],
        help="list the migrations and whether they are applied",
        description="List every core, contrib and application migration, [X] when applied.",
    )
    show_parser.set_defaults(handler=command("velmora.cli.showmigrations", "command_showmigrations"))
    return parser


class _VersionAction(argparse.Action):
    """``--version``: prints the installed package's version and exits. The version is looked up
    only then: reading the package's metadata costs every command tens of milliseconds."""

    def __init__(self, option_strings: list[str], dest: str = argparse.SUPPRESS) -> None:
        super().__init__(
            option_strings, dest, nargs=0, default=argparse.SUPPRESS, help="print the program's version and exit"
        )

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: object,
        option_string: str | None = None,
    ) -> None:
        print(f"{PROG} {_version()}")
        parser.exit()


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("velmora")
    except PackageNotFoundError:
        return "unknown"


def apply_settings(args: argparse.Namespace) -> None:
    """Set the settings given as options, before anything reads them."""
    if "migrations" in args:
        settings.migrations_root_path = args.migrations
    if "models" in args:
        settings.models_path = args.models
    if "database" in args:
        settings.database_path = args.database
    if "database_url" in args:
        settings.database_url = args.database_url or None
    if "contrib" in args:
        settings.CONTRIBS = list(args.contrib)
    if "transaction" in args:
        settings.transaction = args.transaction
    if not settings.database_url:
        # A database is made where it is asked for, but not with folders nobody asked for.
        database = Path(settings.database_path)
        if not database.absolute().parent.is_dir():
            raise CommandError(
                database, "the folder of the database does not exist: make it first, or give another --database"
            )
