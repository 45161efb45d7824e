"""Fills in the ISBN of the books the library knows, and clears it again when reverted.

A data step runs its statements with ``executor.execute(sql, params)``: ``?`` stands for each
parameter on SQLite and PostgreSQL alike, so this file migrates either database.
"""

from velmora.migration import migrations

KNOWN_ISBNS = [("Dune", "978-0-441-17271-9"), ("Children of Dune", "978-0-399-11697-6")]


def forward(executor):
    for title, isbn in KNOWN_ISBNS:
        executor.execute('UPDATE "Book" SET "isbn" = ? WHERE "title" = ? AND "isbn" IS NULL', (isbn, title))


def backward(executor):
    for title, isbn in KNOWN_ISBNS:
        executor.execute('UPDATE "Book" SET "isbn" = NULL WHERE "title" = ? AND "isbn" = ?', (title, isbn))


class Migration(migrations.Migration):
    operations = [migrations.MigrateData(forward, backward)]
