"""The one way names and values get into a rule's text.

A rule's pandas text is evaluated with ``eval``, the builtins available and ``df`` and ``pd`` bound, and its
SQL text is run by a database: a column name or a value spliced into either without these helpers can run
code or change the statement. Each language has one helper per kind of thing:

- pandas: ``pandas_column(df_name, name)`` (``df['name']``, the name as a Python string literal) and
  ``pandas_literal(value)`` (a literal that reads back as the same value);
- SQL: a ``Dialect`` per engine (``DUCKDB``, ``SPARK``; or by name, ``dialect("spark")``) with
  ``identifier(name)`` (a quoted identifier, embedded quotes doubled), ``literal(value)`` (finite numbers,
  strings, booleans, dates and timestamps as typed literals) and ``full_match(expression, pattern)``.

The checks (``check_column``, ``check_value``, ``check_pattern``) refuse, with ValueError or TypeError, what
cannot be rendered so that pandas and SQL read the same thing; rules call them when they are built.
"""
from __future__ import annotations

import datetime
import keyword
import math
import re
from typing import Any, Dict, List, Tuple, Union

import numpy as np
import pandas as pd

# The values a rule may compare a column with, once checked: plain built-in objects, so that their repr,
# equality and hash are the ordinary ones.
Value = Union[bool, int, float, str, datetime.date, datetime.datetime]

# The kinds of value; values of one rule (the ends of a range, the members of a set) are of one kind.
NUMBER, TEXT, BOOLEAN, TIME = "number", "text", "boolean", "date or timestamp"

INT64_MIN, INT64_MAX = -2 ** 63, 2 ** 63 - 1
# The whole days within the range of pandas' nanosecond timestamps.
EARLIEST, LATEST = datetime.datetime(1677, 9, 22), datetime.datetime(2262, 4, 11)


# --- names ----------------------------------------------------------------------------------------------

def _check_text(text: str, what: str) -> None:
    if "\0" in text:
        raise ValueError("{} {!r} holds a NUL character, which SQL text cannot carry".format(what, text))
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("{} {!r} is not valid Unicode (a lone surrogate)".format(what, text)) from None


def exact_str(value: object) -> str:
    """A str subclass as the plain str it holds, read by str's own method: no method of the subclass runs,
    now or when the text is written."""
    return str.__str__(value)


def check_column(name: object) -> str:
    """The column name as a plain str, or TypeError (not a str) or ValueError (empty, a NUL character or a
    lone surrogate: no SQL identifier can hold it)."""
    if not issubclass(type(name), str):
        raise TypeError("a column name must be a str, not {} ({!r})".format(type(name).__name__, name))
    text = exact_str(name)
    if not text:
        raise ValueError("a column name must not be empty")
    _check_text(text, "the column name")
    return text


def check_df_name(df_name: object) -> str:
    """The name a pandas text calls its frame by: a Python identifier that is not a keyword."""
    if type(df_name) is not str or not df_name.isidentifier() or keyword.iskeyword(df_name):
        raise ValueError("the frame's name must be a Python identifier, not {!r}".format(df_name))
    return df_name


class Column:
    """A reference to another column of the same row, as the value of Compare or a bound of Between:
    Compare("temp_max", ">=", Column("temp_min")). Compares and hashes by its name."""

    __slots__ = ("name",)
    name: str

    def __init__(self, name: str) -> None:
        object.__setattr__(self, "name", check_column(name))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("a Column does not change once built: make a new one")

    def __eq__(self, other: object) -> bool:
        if type(other) is not Column:
            return NotImplemented
        return self.name == other.name

    def __ne__(self, other: object) -> bool:
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    def __hash__(self) -> int:
        return hash((Column, self.name))

    def __repr__(self) -> str:
        return "Column({!r})".format(self.name)

    def __reduce__(self) -> Tuple[object, ...]:
        return (Column, (self.name,))


# The slot a Column keeps its name in: read through it, a subclass's `name` property is not asked.
_COLUMN_NAME = Column.__dict__["name"]


def exact_column(column: Column) -> Column:
    """A Column, or an instance of a subclass, as a plain Column of the name its slot holds, checked again:
    nothing of the subclass decides the name that is compared or how it is written."""
    try:
        name = _COLUMN_NAME.__get__(column, Column)
    except AttributeError:
        raise TypeError("{} has no column name: build it as Column(name)".format(type(column).__name__)) from None
    return Column(name)


# --- values ---------------------------------------------------------------------------------------------

def _numpy_scalar(kind: type) -> bool:
    """Whether `kind` is one of numpy's own scalar types (not a subclass of one, whose methods may say
    anything)."""
    try:
        return bool(np.dtype(kind).type is kind)
    except TypeError:
        return False


def _missing(value: object) -> ValueError:
    return ValueError("{!r} is a missing value, which no comparison holds for: use NotNull, or Not(NotNull(...)) "
                      "for the rows where a value is missing".format(value))


def _finite(real: float) -> float:
    if math.isnan(real):
        raise _missing(real)
    if not math.isfinite(real):
        raise ValueError("{!r} is not a finite number: it has no literal that pandas and SQL read alike"
                         .format(real))
    return real


def _int64(number: int) -> int:
    if not INT64_MIN <= number <= INT64_MAX:
        raise ValueError("{!r} is outside the 64-bit integer range".format(number))
    return number


# The fields of dates and timestamps, read by datetime's own descriptors: a subclass's properties of the
# same names are not asked.
_DATE_FIELDS = (datetime.date.year, datetime.date.month, datetime.date.day)
_TIME_FIELDS = _DATE_FIELDS + (datetime.datetime.hour, datetime.datetime.minute, datetime.datetime.second,
                               datetime.datetime.microsecond)


def _fields(value: object, fields: Tuple[Any, ...]) -> List[int]:
    return [field.__get__(value, type(value)) for field in fields]


def _in_range(value: datetime.datetime, shown: object) -> None:
    if not EARLIEST <= value <= LATEST:
        raise ValueError("{!r} is outside the range of pandas' timestamps".format(shown))


def _timestamp(value: object) -> datetime.datetime:
    """A naive timestamp (datetime.datetime, pandas.Timestamp or a subclass) as a plain datetime.datetime."""
    if datetime.datetime.tzinfo.__get__(value, type(value)) is not None:
        raise ValueError("{} has a time zone: only naive timestamps are supported".format(_shown(value)))
    if issubclass(type(value), pd.Timestamp) and pd.Timestamp.nanosecond.__get__(value, type(value)):
        raise ValueError("{} is finer than a microsecond, which SQL timestamps do not hold".format(_shown(value)))
    year, month, day, hour, minute, second, microsecond = _fields(value, _TIME_FIELDS)
    exact = datetime.datetime(year, month, day, hour, minute, second, microsecond)
    _in_range(exact, exact)
    return exact


def _shown(value: object) -> str:
    """The repr of a value of pandas' or the standard library's own type; a subclass is shown by its type's
    name alone (its repr is its own code)."""
    kind = type(value)
    if kind in (pd.Timestamp, datetime.datetime, datetime.date):
        return repr(value)
    return "a {} value".format(kind.__name__)


def check_value(value: object) -> Value:
    """The value as a plain built-in object that both languages can write, or ValueError / TypeError.

    Accepted: bool (and numpy's), int in the 64-bit range (and numpy's integers), finite float (and numpy's),
    str, datetime.date, and naive datetime.datetime / pandas.Timestamp / numpy.datetime64 to the microsecond
    within the range of pandas' timestamps. A subclass of int, float, str, date or datetime is read by the
    built-in type's own methods into the plain value it holds, so that nothing of the subclass decides what
    is compared or how it is written; subclasses of numpy's scalars, and durations, are refused. Missing
    values are refused: a comparison with one is never known to hold (NotNull is the rule about them)."""
    kind = type(value)
    if value is None or value is pd.NA or value is pd.NaT:
        raise _missing(value)
    if kind is bool or kind is np.bool_:
        return bool(value)
    if issubclass(kind, (np.timedelta64, datetime.timedelta)):
        raise TypeError("cannot compare a column with a duration ({}): supported are bool, int, float, str, "
                        "datetime.date and datetime.datetime".format(kind.__name__))
    if issubclass(kind, np.generic) and not _numpy_scalar(kind):
        raise TypeError("cannot compare a column with {}, a subclass of a numpy scalar type: give the plain value"
                        .format(kind.__name__))
    if issubclass(kind, int):
        return _int64(int.__index__(value))  # type: ignore[arg-type]
    if issubclass(kind, np.integer):
        return _int64(int(value))  # type: ignore[call-overload]
    if issubclass(kind, float):
        return _finite(float.__float__(value))  # type: ignore[arg-type]
    if issubclass(kind, np.floating):
        return _finite(float(value))  # type: ignore[arg-type]
    if issubclass(kind, str):
        text = exact_str(value)
        _check_text(text, "the text")
        return text
    if issubclass(kind, np.datetime64):
        if np.isnat(value):  # type: ignore[call-overload]
            raise _missing(value)
        value = pd.Timestamp(value)  # type: ignore[arg-type]
        kind = pd.Timestamp
    if issubclass(kind, datetime.datetime):
        return _timestamp(value)
    if issubclass(kind, datetime.date):
        exact = datetime.date(*_fields(value, _DATE_FIELDS))
        _in_range(datetime.datetime(exact.year, exact.month, exact.day), exact)
        return exact
    raise TypeError("cannot compare a column with {} ({!r}): supported are bool, int, float, str, "
                    "datetime.date and datetime.datetime".format(kind.__name__, value))


def value_kind(value: Value) -> str:
    """NUMBER, TEXT, BOOLEAN or TIME, for a value that check_value returned."""
    if isinstance(value, bool):
        return BOOLEAN
    if isinstance(value, (int, float)):
        return NUMBER
    if isinstance(value, str):
        return TEXT
    return TIME


# --- pandas -----------------------------------------------------------------------------------------------

def pandas_column(df_name: str, name: str) -> str:
    """``df['name']``: the column, the name written as a Python string literal (repr of a str reads back as
    that str, whatever it holds)."""
    return "{}[{!r}]".format(check_df_name(df_name), check_column(name))


def pandas_literal(value: object) -> str:
    """A Python literal, or a call of pd.Timestamp on one, that evaluates to the same value."""
    value = check_value(value)
    if isinstance(value, datetime.datetime):
        return "pd.Timestamp({!r})".format(value.isoformat())
    if isinstance(value, datetime.date):
        return "pd.Timestamp({!r})".format(value.isoformat())
    return repr(value)


# --- SQL --------------------------------------------------------------------------------------------------

class Dialect:
    """How one SQL engine writes names and values. A dialect of another engine overrides what differs: the
    identifier quote, the literals, the regular-expression match."""

    name = "sql"
    identifier_quote = '"'

    def identifier(self, name: str) -> str:
        """The column name as a quoted identifier, the quote character doubled inside."""
        q = self.identifier_quote
        return q + check_column(name).replace(q, q + q) + q

    def literal(self, value: object) -> str:
        value = check_value(value)
        if isinstance(value, bool):
            return self.boolean(value)
        if isinstance(value, int):
            return self.integer(value)
        if isinstance(value, float):
            return self.real(value)
        if isinstance(value, str):
            return self.string(value)
        if isinstance(value, datetime.datetime):
            return self.timestamp(value)
        return self.date(value)

    def boolean(self, value: bool) -> str:
        return "TRUE" if value else "FALSE"

    def integer(self, value: int) -> str:
        return str(value)

    def real(self, value: float) -> str:
        # repr is the shortest text that reads back as the same double; the exponent makes it a double
        # literal, where "0.1" would be a decimal.
        text = repr(value)
        return text if "e" in text else text + "e0"

    def string(self, value: str) -> str:
        return "'" + value.replace("'", "''") + "'"

    def date(self, value: datetime.date) -> str:
        return "DATE " + self.string(value.isoformat())

    def timestamp(self, value: datetime.datetime) -> str:
        return "TIMESTAMP " + self.string(value.isoformat(sep=" "))

    def full_match(self, expression: str, pattern: str) -> str:
        """True where the whole text of `expression` matches `pattern` (checked by check_pattern)."""
        raise NotImplementedError("{} has no regular-expression match".format(self.name))


class DuckDB(Dialect):
    name = "duckdb"

    def full_match(self, expression: str, pattern: str) -> str:
        return "regexp_full_match({}, {})".format(expression, self.string(check_pattern(pattern)))


class Spark(Dialect):
    """Spark SQL as its parser reads a statement by default.

    Identifiers go in backticks. String literals take backslash escapes (unless the session sets
    spark.sql.parser.escapedStringLiterals), so a backslash and a quote are escaped with a backslash: a
    doubled quote would close the literal and open another that older releases join to it ('it''s' reads
    as its). Before parsing, Spark replaces every ${...} in the statement's text with a configuration
    value, an environment variable or nothing (spark.sql.variable.substitute, on by default): a literal
    writes its $ as the escape \\u0024, and a name holding ${ is refused, since a backtick identifier has
    no escapes. Reals carry the D suffix of a double. Patterns run on Java's engine (RLIKE), anchored at
    both ends of the text."""

    name = "spark"
    identifier_quote = "`"

    def identifier(self, name: str) -> str:
        text = check_column(name)
        if "${" in text:
            raise ValueError("the column name {!r} holds '${{', which Spark's variable substitution would replace "
                             "in the SQL text".format(text))
        return super().identifier(text)

    def string(self, value: str) -> str:
        return "'" + value.replace("\\", "\\\\").replace("'", "\\'").replace("$", "\\u0024") + "'"

    def real(self, value: float) -> str:
        return repr(value) + "D"

    def full_match(self, expression: str, pattern: str) -> str:
        return "{} RLIKE {}".format(expression, self.string(java_pattern(pattern)))


DUCKDB = DuckDB()
SPARK = Spark()
DIALECTS: Dict[str, Dialect] = {DUCKDB.name: DUCKDB, SPARK.name: SPARK}


def dialect(which: Union[str, Dialect]) -> Dialect:
    """The dialect of that name (``"duckdb"``, ``"spark"``), or the Dialect given."""
    if isinstance(which, Dialect):
        return which
    try:
        return DIALECTS[which]
    except (KeyError, TypeError):
        raise ValueError("unknown SQL dialect {!r}; known: {}".format(which, ", ".join(sorted(DIALECTS)))) from None


def sql_identifier(name: str, sql_dialect: Union[str, Dialect] = "duckdb") -> str:
    return dialect(sql_dialect).identifier(name)


def sql_literal(value: object, sql_dialect: Union[str, Dialect] = "duckdb") -> str:
    return dialect(sql_dialect).literal(value)


# --- regular expressions --------------------------------------------------------------------------------

# What may follow a backslash: ASCII punctuation, and the letters of the control characters \t \n \v \f \r.
# Other letters and digits name classes or references, which the engines read differently or only one
# knows; _ is a word character to RE2.
_ESCAPABLE = set("!\"#$%&'()*+,-./:;<=>?@[\\]^`{|}~tnvfr")
_CONTROL = {"t": "\t", "n": "\n", "v": "\v", "f": "\f", "r": "\r"}
# RE2 refuses a repetition count above 1000; nested counts multiply.
_MAX_REPEAT = 1000
# ASCII digits only: re reads other decimal digits (a{\u0661}) as a count, other engines as text or an error.
_COUNT = re.compile(r"\{([0-9]+)(,([0-9]*))?\}")


# ^ and $ are refused as anchors: the match is of the whole value already, and Python's $ also matches
# before a final newline, RE2's only at the end.
class _PatternReader:
    """Reads a pattern by the grammar both engines share, refusing anything else:

        pattern     := branch ('|' branch)*
        branch      := (atom quantifier?)*
        atom        := literal | '.' | '\\' punctuation | class | '(' ('?:')? pattern ')'
        quantifier  := ('*' | '+' | '?' | '{m}' | '{m,}' | '{m,n}') '?'?
        class       := '[' '^'? item+ ']'   with items: a character, an escape, or a range a-b

    Each reading method answers the largest product of repetition counts along any path inside what it
    read (1 where there is none), which RE2 limits.
    """

    def __init__(self, pattern: str) -> None:
        self.text = pattern
        self.pos = 0

    def fail(self, why: str) -> ValueError:
        return ValueError("the pattern {!r} is outside the regular-expression syntax that Python and DuckDB read "
                          "alike: {} at position {}".format(self.text, why, self.pos))

    def peek(self, ahead: int = 0) -> str:
        return self.text[self.pos + ahead:self.pos + ahead + 1]

    def read(self) -> None:
        self.pattern()
        if self.pos < len(self.text):
            raise self.fail("an unmatched ')'")

    def pattern(self) -> int:
        weight = self.branch()
        while self.peek() == "|":
            self.pos += 1
            weight = max(weight, self.branch())
        return weight

    def branch(self) -> int:
        weight = 1
        while self.peek() not in ("", "|", ")"):
            weight = max(weight, self.quantifier(self.atom()))
        return weight

    def atom(self) -> int:
        c = self.peek()
        if c == "(":
            self.pos += 1
            if self.peek() == "?":
                if self.peek(1) != ":":
                    raise self.fail("a group extension '(?' other than '(?:'")
                self.pos += 2
            weight = self.pattern()
            if self.peek() != ")":
                raise self.fail("a '(' without its ')'")
            self.pos += 1
            return weight
        if c == "[":
            self.char_class()
        elif c == "\\":
            self.escape()
        elif c in ("^", "$"):
            raise self.fail("an anchor {!r} (the whole value is matched already)".format(c))
        elif c in ("*", "+", "?", "{"):
            raise self.fail("a repetition {!r} with nothing to repeat".format(c))
        elif c in ("]", "}"):
            raise self.fail("an unescaped {!r}".format(c))
        else:
            self.pos += 1  # a literal character, or '.'
        return 1

    def escape(self) -> str:
        escaped = self.peek(1)
        if escaped not in _ESCAPABLE or not escaped:
            raise self.fail("the escape '\\{}' (only ASCII punctuation and \\t \\n \\v \\f \\r are)".format(escaped))
        self.pos += 2
        return _CONTROL.get(escaped, escaped)

    def quantifier(self, weight: int) -> int:
        c = self.peek()
        if c in ("*", "+", "?"):
            self.pos += 1
        elif c == "{":
            m = _COUNT.match(self.text, self.pos)
            if not m:
                raise self.fail("a '{' that is not a repetition count {m}, {m,} or {m,n} (write '\\{' for the "
                                "character)")
            low = int(m.group(1))
            high = int(m.group(3)) if m.group(3) else low
            if high < low:
                raise self.fail("a repetition count whose maximum is below its minimum")
            weight *= max(high, 1)
            if weight > _MAX_REPEAT:
                raise self.fail("repetition counts that multiply to more than {}".format(_MAX_REPEAT))
            self.pos = m.end()
        else:
            return weight
        if self.peek() == "?":
            self.pos += 1  # lazy: both engines know it, and a whole match does not depend on it
        if self.peek() in ("*", "+", "?", "{"):
            raise self.fail("a repetition of a repetition")
        return weight

    def char_class(self) -> None:
        self.pos += 1
        if self.peek() == "^":
            self.pos += 1
        items = 0
        while True:
            c = self.peek()
            if c == "":
                raise self.fail("a '[' without its ']'")
            if c == "]":
                if not items:
                    raise self.fail("an empty class (write '\\]' for the character)")
                self.pos += 1
                return
            if c in "-&~|" and self.peek(1) == c:
                raise self.fail("a doubled {!r} inside a class (Python reads it as a set operation)".format(c))
            if c == "-" and items and self.peek(1) != "]":
                raise self.fail("a '-' inside a class that is neither first, last nor in a range (write '\\-')")
            low = self.class_char()
            if self.peek() == "-" and self.peek(1) not in ("]", ""):
                self.pos += 1
                high = self.class_char()
                if ord(high) < ord(low):
                    raise self.fail("a range whose end is below its start")
            items += 1

    def class_char(self) -> str:
        c = self.peek()
        if c == "\\":
            return self.escape()
        if c == "[":
            raise self.fail("a '[' inside a class (write '\\[')")
        self.pos += 1
        return c


def java_pattern(pattern: str) -> str:
    """`pattern` (checked by check_pattern) as Java's engine reads it with the same meaning, for a search
    that must match the whole text: in UNIX_LINES mode ('.' stops at a newline only, as in Python), between
    the start and the very end of the text (Java's $, like Python's, also matches before a final newline),
    and with \\v written as the one character it is to Python (to Java it is a class of vertical space)."""
    text = check_pattern(pattern)
    out = []
    i = 0
    while i < len(text):
        if text[i] == "\\":
            out.append("\\x0B" if text[i + 1] == "v" else text[i:i + 2])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "(?d)^(?:" + "".join(out) + ")\\z"


def check_pattern(pattern: object) -> str:
    """The pattern as a plain str when Python's re and DuckDB's engine read it alike; else ValueError
    (TypeError for a pattern that is no str)."""
    if not issubclass(type(pattern), str):
        raise TypeError("a pattern must be a str, not {}".format(type(pattern).__name__))
    text = exact_str(pattern)
    _check_text(text, "the pattern")
    _PatternReader(text).read()
    try:
        re.compile(text)
    except re.error as e:
        raise ValueError("the pattern {!r} is not a valid regular expression: {}".format(text, e)) from None
    return text
