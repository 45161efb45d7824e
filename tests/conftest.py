"""Shared fixtures: every test runs against its own framework database."""

from collections.abc import Iterator
from pathlib import Path
from typing import NoReturn

import pytest
from support.backends import Database

from velmora.configs.main import settings
from velmora_data.database import close_connection


@pytest.fixture(autouse=True)
def database_path(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """Point the settings at a database in ``tmp_path`` and drop the cached connection around the test."""
    path = tmp_path / "velmora.sqlite3"
    close_connection()
    monkeypatch.setattr(settings, "database_path", path)
    # A database URL from the environment would take the tests to that server.
    monkeypatch.setattr(settings, "database_url", None)
    yield path
    close_connection()


@pytest.fixture(scope="session")
def postgres_url() -> str:
    """The PostgreSQL server of the tests, named by ``VELMORA_TEST_POSTGRES_URL``.

    Without one the PostgreSQL tests are skipped, saying why; under CI (``CI=true``) they fail
    instead, since CI sets a server up (``scripts/postgres-scratch``).
    """
    import os

    def missing(reason: str) -> NoReturn:
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail(f"CI runs the PostgreSQL tests, but {reason}", pytrace=False)
        pytest.skip(reason)

    url = os.environ.get("VELMORA_TEST_POSTGRES_URL", "").strip()
    if not url:
        missing(
            "VELMORA_TEST_POSTGRES_URL names no PostgreSQL server "
            '(eval "$(scripts/postgres-scratch start)" sets one up)'
        )
    try:
        import psycopg
    except ImportError:
        missing('psycopg is not installed (pip install ".[postgres]")')
    try:
        psycopg.connect(url, connect_timeout=10).close()
    except psycopg.Error as error:
        # A server was asked for, so its absence is a failure, not a reason to skip.
        pytest.fail(f"VELMORA_TEST_POSTGRES_URL: cannot connect: {error}", pytrace=False)
    return url


@pytest.fixture
def postgres_database(postgres_url: str, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """A schema of its own on the test server, for one test; returns the URL that works in it.

    The URL sets the session's ``search_path`` to the schema, and ``settings.database_url`` is
    that URL for the test; the schema is dropped afterwards.
    """
    import uuid
    from urllib.parse import parse_qsl, quote, urlencode, urlsplit

    import psycopg
    from psycopg import sql

    schema = f"velmora_test_{uuid.uuid4().hex[:12]}"
    parts = urlsplit(postgres_url)
    query = dict(parse_qsl(parts.query))
    query["options"] = f"{query.get('options', '')} -csearch_path={schema}".strip()
    url = parts._replace(query=urlencode(query, quote_via=quote)).geturl()
    with psycopg.connect(postgres_url, autocommit=True) as admin:
        admin.execute(sql.SQL("CREATE SCHEMA {}").format(sql.Identifier(schema)))
    close_connection()
    monkeypatch.setattr(settings, "database_url", url)
    try:
        yield url
    finally:
        close_connection()
        with psycopg.connect(postgres_url, autocommit=True) as admin:
            admin.execute(sql.SQL("DROP SCHEMA {} CASCADE").format(sql.Identifier(schema)))


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request: pytest.FixtureRequest, database_path: Path) -> Database:
    """The framework database of one test of the back-end suite, once per back end."""
    if request.param == "sqlite":
        return Database("sqlite", path=database_path)
    return Database("postgresql", url=request.getfixturevalue("postgres_database"))


@pytest.fixture
def other_database(database: Database, tmp_path: Path) -> Iterator[Database]:
    """A second database of the same kind: another machine's, or another branch's."""
    if database.dialect == "sqlite":
        yield Database("sqlite", path=tmp_path / "other.sqlite3")
        return
    import psycopg
    from psycopg import sql

    assert database.url is not None
    schema = database.url.rsplit("search_path%3D", 1)[1] + "_other"
    with psycopg.connect(database.url, autocommit=True) as admin:
        admin.execute(sql.SQL("CREATE SCHEMA {}").format(sql.Identifier(schema)))
    try:
        yield Database("postgresql", url=database.url + "_other")
    finally:
        with psycopg.connect(database.url, autocommit=True) as admin:
            admin.execute(sql.SQL("DROP SCHEMA {} CASCADE").format(sql.Identifier(schema)))
