"""Which class and property names may become table and column names, and how they reach SQL.

A name is used as it is, always as a quoted identifier (``"server-name"``, ``"O""Brien"``), so
hyphens, blanks, dots, quotes, reserved words and any other character a database can hold are
names like the others, and no name can change what a statement does. A name is refused only
where a database cannot hold it: one that is empty or holds a NUL character (neither database
takes those), one longer than PostgreSQL keeps (it would cut the name short), two names of one
class that SQLite would take for the same column, and a class name that would be a table the
database or the migrations keep for themselves (``velmora_migrations``, ``sqlite_...``,
``pg_...``).

SQLite compares names ignoring the case of the letters A to Z only (``Ä`` and ``ä`` are two
names to it); ``fold`` gives the form names are compared in. Both executors refuse alike, so
that one set of migration files migrates either database.

Every class table has a primary key column, named ``id`` unless a property's name folds to
``id``: then it is the first of ``_id``, ``__id``, ... that no property's name folds to
(``key_column``). A property named ``id``, ``Id`` or ``ID`` is so an ordinary column holding
its own values, and every table whose class has no such property keeps its ``id`` key.
"""

from __future__ import annotations

from collections.abc import Iterable

from velmora.migration.file_migration_store import TABLE_NAME as STORE_TABLE_NAME

#: The start of the name of a table under construction while a class table is rebuilt.
REBUILD_PREFIX = "_velmora_rebuild_"

#: SQLite keeps names starting so for its own tables.
SQLITE_PREFIX = "sqlite_"

#: PostgreSQL's catalog tables and views are named so, and its catalog comes first wherever a
#: statement names a table: a table of such a name would be made, but never reached again.
POSTGRES_PREFIX = "pg_"

#: The most bytes (in UTF-8) of a name that PostgreSQL keeps.
POSTGRES_NAME_BYTES = 63

#: The name of a class table's primary key column where no property takes it.
KEY_COLUMN = "id"

_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def fold(name: str) -> str:
    """``name`` as SQLite compares names: the letters A to Z in lower case, all else unchanged."""
    # In a name of ASCII characters only, the letters A to Z are all that ``lower`` changes; it
    # is many times faster than a translation table, and makemigrations folds every name it checks.
    return name.lower() if name.isascii() else name.translate(_ASCII_LOWER)


def key_column(property_names: Iterable[str]) -> str:
    """The name of the primary key column of a class table whose properties are ``property_names``:
    ``id``, or the first of ``_id``, ``__id``, ... that no property's name folds to."""
    taken = {fold(name) for name in property_names}
    name = KEY_COLUMN
    while name in taken:
        name = "_" + name
    return name


def quote(name: str) -> str:
    """``name`` as a quoted identifier: in double quotes, each double quote in it doubled."""
    return '"' + name.replace('"', '""') + '"'


def check_name(name: object, what: str) -> str:
    """Return ``name`` if a database can hold it as a table or column name, else raise ``ValueError``
    naming ``what`` (``"class name"``, ``"class 'Book': property name"``)."""
    if not isinstance(name, str):
        raise ValueError(f"{what} {name!r} is not a string")
    if not name:
        raise ValueError(f"{what} is empty; a table or column name needs at least one character")
    if "\x00" in name:
        raise ValueError(f"{what} {name!r} holds a NUL character, which no table or column name can hold")
    try:
        name.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(
            f"{what} {name!r} holds a lone surrogate {name[error.start]!r}, which is no character"
        ) from None
    return name


def check_table_name(class_name: object) -> str:
    """Return the table name of the class ``class_name`` (the name itself), refusing one that a
    database cannot hold or that would be a table kept for the database or the migrations."""
    name = check_name(class_name, "class name")
    folded = fold(name)
    if folded == STORE_TABLE_NAME:
        raise ValueError(
            f"class name {name!r} would be the table {STORE_TABLE_NAME}, where the applied migrations are "
            "recorded (table names ignore case)"
        )
    if folded.startswith(SQLITE_PREFIX):
        raise ValueError(f"class name {name!r}: SQLite keeps the names starting with {SQLITE_PREFIX!r} for itself")
    if folded.startswith(POSTGRES_PREFIX):
        raise ValueError(
            f"class name {name!r}: PostgreSQL keeps the names starting with {POSTGRES_PREFIX!r} for its catalog, "
            "which statements naming such a table would reach instead"
        )
    if folded.startswith(REBUILD_PREFIX):
        raise ValueError(
            f"class name {name!r}: the names starting with {REBUILD_PREFIX!r} are kept for tables being rebuilt"
        )
    return name


def check_postgres_length(name: str, what: str) -> str:
    """Return ``name`` if PostgreSQL keeps it whole, else raise ``ValueError`` naming ``what``."""
    size = len(name.encode("utf-8"))
    if size > POSTGRES_NAME_BYTES:
        raise ValueError(
            f"{what} {name!r} is {size} bytes long in UTF-8; PostgreSQL keeps at most {POSTGRES_NAME_BYTES} "
            "bytes of a name and would cut it short"
        )
    return name
