"""Telling the files of a directory listing apart, as ``Path.is_file`` would, mostly without a stat."""

from __future__ import annotations

import os
from pathlib import Path


class ListedFileTypes:
    """Answers ``path.is_file()`` for the entries of one ``os.scandir`` listing.

    The listing tells what an entry that is not a symbolic link is, so most entries need no stat.
    Where ``Path.is_file`` would differ, the file system is asked as it asks: for a symbolic link
    (its target may be missing, a loop, or out of reach) and for the first entry asked about,
    since a stat of an entry fails alike for every entry of a folder that cannot be searched, and
    this one stat raises that error where the stat of each entry would have raised it first.
    """

    def __init__(self) -> None:
        self._searchable = False

    def answered_from_listing(self, entry: os.DirEntry[str]) -> bool:
        """Whether the listing answers for ``entry``, so that asking about it cannot fail as a stat can."""
        return self._searchable and not entry.is_symlink()

    def is_file(self, entry: os.DirEntry[str], path: Path) -> bool:
        """``path.is_file()`` for ``entry`` of the listing, ``path`` being the folder's child of its name."""
        if self.answered_from_listing(entry):
            return entry.is_file(follow_symlinks=False)
        found = path.is_file()
        self._searchable = True
        return found
