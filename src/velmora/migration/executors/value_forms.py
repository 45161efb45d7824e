"""The canonical text of values, and the one rule of conversions between column kinds.

Both back ends keep a property's values in one of five value classes (see ``column_kinds``):
``text`` (string and untyped properties), ``integer``, ``number``, ``boolean`` and ``json``
(object, array and properties of several types). A change of a column's class converts each
stored value exactly or refuses the change, by the same rule on SQLite and PostgreSQL (the
guide's conversion table):

- The text of a number is PostgreSQL's ``float8`` output (``extra_float_digits`` 1, the
  default): the shortest digits that read back as the same double, fixed-point for decimal
  exponents from -4 to 14 (``0.0001``, ``123456789012345``), otherwise ``1e-07``,
  ``1.5e+20``; ``Infinity``, ``-Infinity``, ``NaN``.
  Text becomes a negative zero nowhere (``'-0'`` would need to be ``'0'``): SQLite keeps no
  sign of zero.
- The text of a boolean is ``true`` or ``false``.
- The text of a JSON value is PostgreSQL's ``jsonb`` text: ``", "`` and ``": "`` between the
  items, an object's keys shortest first then by their UTF-8 bytes (the last of duplicate keys
  wins), numbers as ``numeric`` writes them (no exponent, the digits after the point as
  written: ``1.50`` stays, ``1e2`` is ``100``, ``-0`` is ``0``), strings with only ``"``,
  ``\\``, and control characters escaped (``\\n``, ``\\u001f``).
- Text becomes an integer, a number or a JSON value only when it is that value's text as above
  (``'12'``, not ``'007'``, ``' 12'``, ``'+12'`` or ``'12.0'``); a boolean from ``true`` or
  ``false`` in any case, ``1`` or ``0``.
- An integer becomes a number only when the double holds it exactly; a number an integer only
  when it is whole and within the 64-bit range; a JSON value an integer or a number only when
  it is a number whose text is the new value's JSON text (``1.0`` is no integer: ``1`` is).
- A boolean column holds only true and false (1 and 0 on SQLite); it takes the integers 0 and 1
  (integer, number and JSON numbers written ``0`` and ``1``), and JSON ``true``/``false``.

``convert`` is the rule itself, on values as SQLite stores them (booleans as 0 and 1, JSON as
its text); SQLite runs it on its connection, and PostgreSQL's SQL is checked against it by the
tests. ``refusal`` says why a value is refused and which form would pass.
"""

from __future__ import annotations

import json
import math
import re
from decimal import Decimal, InvalidOperation
from typing import Any

TEXT = "text"
INTEGER = "integer"
NUMBER = "number"
BOOLEAN = "boolean"
JSON_VALUE = "json"
CLASSES = (TEXT, INTEGER, NUMBER, BOOLEAN, JSON_VALUE)

#: The value class of each column kind of ``column_kinds``.
VALUE_CLASSES = {
    "string": TEXT,
    "untyped": TEXT,
    "integer": INTEGER,
    "number": NUMBER,
    "boolean": BOOLEAN,
    "object": JSON_VALUE,
    "array": JSON_VALUE,
    "json": JSON_VALUE,
}

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

#: How far from the point jsonb's numbers reach (PostgreSQL's numeric: 131072 digits before it).
_NUMERIC_DIGITS = 131072

_WHOLE_TEXT = re.compile(r"-?[0-9]+\Z")


class Refused(ValueError):
    """A value that a conversion would not keep exactly; the message says why, and the form that
    would pass where there is one."""


# Numbers ---------------------------------------------------------------------------------------


def number_text(value: float) -> str:
    """The text of a double, as PostgreSQL's ``float8`` output writes it."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "Infinity" if value > 0 else "-Infinity"
    if value == 0:
        return "-0" if math.copysign(1.0, value) < 0 else "0"
    # repr gives the shortest digits that read back as the same double, as PostgreSQL does.
    sign, digit_tuple, exponent = Decimal(repr(value)).as_tuple()
    assert isinstance(exponent, int)
    digits = "".join(map(str, digit_tuple)).rstrip("0")
    exponent += len(digit_tuple) - len(digits)
    decimal_exponent = exponent + len(digits) - 1
    if -4 <= decimal_exponent < 15:
        if exponent >= 0:
            text = digits + "0" * exponent
        elif decimal_exponent >= 0:
            text = digits[: decimal_exponent + 1] + "." + digits[decimal_exponent + 1 :]
        else:
            text = "0." + "0" * (-decimal_exponent - 1) + digits
    else:
        mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        text = f"{mantissa}e{'-' if decimal_exponent < 0 else '+'}{abs(decimal_exponent):02d}"
    return ("-" if sign else "") + text


def _decimal(text: str) -> Decimal | None:
    """The number that ``text`` writes (blanks, a sign, an exponent allowed), or None."""
    try:
        number = Decimal(text.strip())
    except (InvalidOperation, ValueError):
        return None
    return number if "_" not in text else None


# JSON ------------------------------------------------------------------------------------------


class _NotJson(ValueError):
    pass


def _refuse_constant(name: str) -> Any:
    raise _NotJson(f"{name} is no JSON number")


def _pairs(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    # The last of duplicate keys wins, as in jsonb.
    return dict(pairs)


_DECODER = json.JSONDecoder(
    parse_float=Decimal, parse_int=Decimal, parse_constant=_refuse_constant, object_pairs_hook=_pairs
)


def parse_json(text: str) -> Any:
    """The JSON value of ``text`` (numbers as ``Decimal``); ``ValueError`` when it is no JSON that
    both back ends keep (``\\u0000`` and lone surrogates are refused, as by ``jsonb``)."""
    try:
        value = _DECODER.decode(text)
    except RecursionError:
        raise _NotJson("too deeply nested") from None
    return value


def json_text(value: Any) -> str:
    """The canonical text (``jsonb``'s) of a JSON value as ``parse_json`` gives it; plain ints and
    floats are taken too (a float as the number its ``number_text`` writes)."""
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise _NotJson(f"{number_text(value)} is no JSON number")
        value = Decimal(number_text(value))
    if isinstance(value, Decimal):
        if abs(value.adjusted()) > _NUMERIC_DIGITS:
            raise _NotJson("a number beyond the digits of jsonb")
        text = format(value, "f")
        return text[1:] if text.startswith("-") and value == 0 else text
    if isinstance(value, str):
        return _json_string(value)
    if isinstance(value, list):
        return "[" + ", ".join(json_text(item) for item in value) + "]"
    if isinstance(value, dict):
        # jsonb's order: shorter keys first, then by their bytes.
        encoded = {key: key.encode("utf-8", "surrogatepass") for key in value}
        keys = sorted(value, key=lambda key: (len(encoded[key]), encoded[key]))
        return "{" + ", ".join(f"{_json_string(key)}: {json_text(value[key])}" for key in keys) + "}"
    raise TypeError(f"not a JSON value: {value!r}")


_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _json_string(text: str) -> str:
    if "\x00" in text:
        raise _NotJson("\\u0000 is a character that jsonb cannot hold")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise _NotJson("a lone surrogate (\\ud800 to \\udfff) is no character") from None
    out = []
    for character in text:
        escaped = _ESCAPES.get(character)
        if escaped is None and character < " ":
            escaped = f"\\u{ord(character):04x}"
        out.append(escaped or character)
    return '"' + "".join(out) + '"'


def canonical_json(text: str) -> str | None:
    """The canonical text of the JSON value that ``text`` parses to, or None for no JSON."""
    try:
        return json_text(parse_json(text))
    except ValueError:
        return None


def boolean_text(value: object) -> str:
    return "true" if value else "false"


# The rule --------------------------------------------------------------------------------------


def stored_class(value: object, column_class: str) -> str:
    """The class of a value as SQLite stores it in a column of ``column_class``: a column's
    affinity does not stop every other value (text in an INTEGER column), which is then taken for
    what it is."""
    if isinstance(value, str):
        return JSON_VALUE if column_class == JSON_VALUE else TEXT
    if isinstance(value, bool):
        return BOOLEAN
    if isinstance(value, int):
        return BOOLEAN if column_class == BOOLEAN and value in (0, 1) else INTEGER
    if isinstance(value, float):
        return NUMBER
    raise Refused(f"{value!r} is a value of no column kind")


def convert(value: Any, source: str, target: str) -> Any:
    """``value`` of a column of class ``source`` as a value of class ``target``, in the form SQLite
    stores it (text; int; float; 0 or 1; the JSON text); ``Refused`` when it would not come back
    exactly (see the module's rule)."""
    source = stored_class(value, source)
    if source == target:
        if source == JSON_VALUE:
            canonical = canonical_json(value)
            if canonical is None:
                raise Refused(f"{value!r} is no JSON text")
            return canonical
        return int(value) if source == BOOLEAN else value
    if source == JSON_VALUE:
        canonical = canonical_json(value)
        if canonical is None:
            # No JSON at all, in SQLite's TEXT: what it is, text.
            source = TEXT
        else:
            return _from_json(value, parse_json(value), canonical, target)
    if source == TEXT:
        return _from_text(value, target)
    if source == INTEGER:
        if target == TEXT:
            return str(value)
        if target == NUMBER:
            if not INT64_MIN <= value <= INT64_MAX:
                raise Refused(f"{value} is beyond the 64-bit integers")
            number = float(value)
            if int(number) != value:
                raise Refused(f"a double cannot hold {value} exactly (the nearest is {int(number)})")
            return number
        if target == BOOLEAN:
            if value not in (0, 1):
                raise Refused(f"{value} is neither 0 nor 1")
            return value
        return str(value)
    if source == NUMBER:
        if target == TEXT:
            return number_text(value)
        if target == INTEGER:
            return _whole(value)
        if target == BOOLEAN:
            if value not in (0, 1):
                raise Refused(f"{number_text(value)} is neither 0 nor 1")
            return int(value)
        if not math.isfinite(value):
            raise Refused(f"{number_text(value)} is no JSON number")
        return json_text(value)
    # A boolean.
    if target == TEXT:
        return boolean_text(value)
    if target == INTEGER:
        return int(value)
    if target == NUMBER:
        return float(value)
    return boolean_text(value)


def _whole(value: float) -> int:
    if not math.isfinite(value) or value != math.trunc(value):
        raise Refused(f"{number_text(value)} is no whole number")
    if not INT64_MIN <= value < 2.0**63:
        raise Refused(f"{number_text(value)} is beyond the 64-bit integers")
    return int(value)


def _would_need(text: str, form: str) -> Refused:
    return Refused(f"{text!r} would need to be {form!r}")


def _from_text(text: str, target: str) -> Any:
    if target == BOOLEAN:
        if text.lower() in ("true", "1"):
            return 1
        if text.lower() in ("false", "0"):
            return 0
        raise Refused(f"{text!r} is none of true, false (in any case), 1 and 0")
    if target == JSON_VALUE:
        canonical = canonical_json(text)
        if canonical is None:
            raise Refused(f"{text!r} is no JSON text")
        if canonical != text:
            raise _would_need(text, canonical)
        return text
    number = _decimal(text)
    if target == INTEGER:
        whole = _WHOLE_TEXT.match(text) and len(text) <= 20
        if whole and INT64_MIN <= int(text) <= INT64_MAX and str(int(text)) == text:
            return int(text)
        if number is None or not number.is_finite() or number != number.to_integral_value():
            raise Refused(f"{text!r} is no integer")
        if not INT64_MIN <= number <= INT64_MAX:
            raise Refused(f"{text!r} is beyond the 64-bit integers")
        raise _would_need(text, str(int(number)))
    # A number.
    if text in ("Infinity", "-Infinity"):
        return float(text)
    if number is None or number.is_nan():
        raise Refused(f"{text!r} is no number" if number is None else "NaN is no number a column keeps")
    double = float(number)
    # A negative zero is zero: SQLite's REAL does not keep its sign.
    double = 0.0 if double == 0 else double
    canonical = number_text(double)
    if canonical == text:
        return double
    if math.isinf(double) and number.is_finite():
        raise Refused(f"{text!r} is beyond the range of a double")
    # Every text that reads as this double would need to be its text.
    raise _would_need(text, canonical)


def _from_json(text: str, value: Any, canonical: str, target: str) -> Any:
    shown = canonical
    if target == TEXT:
        return canonical
    if target == BOOLEAN:
        if value is True or value is False:
            return int(value)
        if canonical in ("0", "1"):
            return int(canonical)
        raise Refused(f"{shown!r} is none of true, false, 0 and 1")
    if not isinstance(value, Decimal):
        raise Refused(f"{shown!r} is no JSON number")
    if target == INTEGER:
        if value != value.to_integral_value():
            raise Refused(f"{shown!r} is no whole number")
        if not INT64_MIN <= value <= INT64_MAX:
            raise Refused(f"{shown!r} is beyond the 64-bit integers")
        if _WHOLE_TEXT.match(canonical):
            return int(canonical)
        raise _would_need(shown, str(int(value)))
    # A number: the double's JSON text must be the value's.
    if abs(value) > Decimal("1.8e308"):
        raise Refused(f"{shown!r} is beyond the range of a double")
    double = float(value)
    if value != 0 and double == 0:
        raise Refused(f"{shown!r} is too small for a double")
    back = json_text(double)
    if back == canonical:
        return double
    if Decimal(back) == value:
        raise _would_need(shown, back)
    raise Refused(f"a double cannot hold {shown} exactly (the nearest is {back!r})")


def kept(value: Any, source: str, target: str) -> bool:
    try:
        convert(value, source, target)
    except Refused:
        return False
    return True


def refusal(value: Any, source: str, target: str) -> str:
    """Why ``value`` would not survive the change from ``source`` to ``target``: the form that
    would pass, where there is one."""
    try:
        convert(value, source, target)
    except Refused as refused:
        return str(refused)
    return "it would not come back exactly"
