"""Reading a JSON text that must not repeat a key in any object.

``json.loads`` keeps the last of two equal keys and says nothing, so a schema file edited by
hand could lose a property without anyone noticing. The parse itself only notices that some
object repeats a key; where the repeated key stands is worked out again, from the text, only
then.
"""

from __future__ import annotations

import json
import re
from typing import Any


class DuplicateKeyError(ValueError):
    """An object of the text holds ``key`` twice; ``line`` is the line of the second one."""

    def __init__(self, key: str, line: int) -> None:
        super().__init__(
            f"line {line}: the key {key!r} appears twice in one object (the second would replace the first)"
        )
        self.key = key
        self.line = line


class _Repeated(Exception):
    pass


def _unique_object(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    result = dict(pairs)
    if len(result) != len(pairs):
        raise _Repeated
    return result


def loads(text: str) -> Any:
    """``json.loads(text)``, refusing an object that repeats a key with ``DuplicateKeyError``."""
    try:
        return json.loads(text, object_pairs_hook=_unique_object)
    except _Repeated:
        key, line = _first_repeated_key(text)
        raise DuplicateKeyError(key, line) from None


# The tokens that decide where a key stands: strings, and the brackets and colons outside them.
_TOKENS = re.compile(r'"(?:[^"\\]|\\.)*"|[{}\[\]:]')


def _first_repeated_key(text: str) -> tuple[str, int]:
    """The first key that repeats within one object of ``text`` (valid JSON), and its line."""
    # One set of keys per open object; None for an open array.
    open_containers: list[set[str] | None] = []
    pending: tuple[str, int] | None = None
    for match in _TOKENS.finditer(text):
        token = match.group()
        if token == ":":
            keys = open_containers[-1] if open_containers else None
            if pending is not None and keys is not None:
                key, start = pending
                if key in keys:
                    return key, text.count("\n", 0, start) + 1
                keys.add(key)
            pending = None
            continue
        pending = None
        if token == "{":
            open_containers.append(set())
        elif token == "[":
            open_containers.append(None)
        elif token in "}]":
            open_containers.pop()
        else:
            pending = (json.loads(token), match.start())
    raise AssertionError("a repeated key was reported but not found")  # pragma: no cover
