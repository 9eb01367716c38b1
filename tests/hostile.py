"""Hostile stand-ins: objects that are not what the module expects where it expects them, or that fail where
such objects never do. Truth values and comparisons that raise or lie, a lookup that fails after the
membership test said yes, iterables that raise midway, never end or end with a subclass of StopIteration,
keyword names that equal every name or none, frames whose `loc` is anything but a frame's.

The rules these objects are handed to are the fixtures of each test file; the stand-ins are shared. Where
tests want another exception from the same stand-in, it is an argument: the table of odd inputs raises
KeyError by default, which a lookup of the module's could take for its own "not found", and the leak paths
raise Boom, which nothing else raises, so that a path's outcome shows that it took the route meant.
"""
import pytest

from helpers import GenericRule, StopSub


class Boom(Exception):
    """An exception that only the stand-ins raise."""


def throw(error):
    """Raises a fresh exception of the class and arguments of `error`. One object raised again and again would
    have its traceback extended at every raise, and the frames in that would keep every argument alive."""
    raise type(error)(*error.args)


class Stop(BaseException):
    """Not an Exception: must pass through the module like any other."""


class Plain:
    """Defines nothing: not a rule, no membership test, no items, not subscriptable, not callable."""


# --- frames -----------------------------------------------------------------------------------------------

class Echo:
    """A subscript that answers its key."""

    def __getitem__(self, key):
        return key


class Frame:
    """Stands for a data frame: `loc` answers the mask it is subscripted with, unless given another `loc`."""

    def __init__(self, loc=None):
        self.loc = Echo() if loc is None else loc


class RaisingLocFrame:
    @property
    def loc(self):
        raise KeyError("loc")


class ClassGetItem:
    """A class subscripted through __class_getitem__: Frame(ClassGetItem).loc[key] answers ("class item", key)."""

    def __class_getitem__(cls, key):
        return ("class item", key)


def failing_hook_lookup(error, hook):
    """A class whose metaclass fails the lookup of __class_getitem__ with `error`, from its __getattribute__
    or its __getattr__ (`hook`); membership in the class is always true."""
    def lookup(cls, name):
        if name == "__class_getitem__":
            throw(error)
        return type.__getattribute__(cls, name)

    meta = type("Meta", (type,), {hook: lookup, "__contains__": lambda cls, key: True})
    return meta("Hooked", (), {})


# --- truth and comparisons --------------------------------------------------------------------------------

class NoTruth:
    """bool() raises `error`."""

    def __init__(self, error=KeyError("truth")):
        self.error = error

    def __bool__(self):
        throw(self.error)


class NeNoTruth:
    """`!=` answers a NoTruth raising `error`."""

    def __init__(self, error=KeyError("truth")):
        self.error = error

    def __ne__(self, other):
        return NoTruth(self.error)


class NeRaises:
    """`!=` raises `error`."""

    def __init__(self, error=KeyError("compared")):
        self.error = error

    def __ne__(self, other):
        throw(self.error)


class Grows:
    """A value whose comparison (`!=`) adds an attribute to the rule `owner` that holds it, and removes it again
    at the next comparison, so that repeated calls start from the same attributes. Set `owner` once the rule
    holds it."""

    def __init__(self):
        self.owner = None

    def __ne__(self, other):
        d = vars(self.owner)
        if "extra" in d:
            del d["extra"]
        else:
            d["extra"] = 1
        return False


class MetaNe(type(GenericRule)):
    """A metaclass whose `!=` (the exact-type test of __eq__) answers the class attribute `answer`, or raises it
    when it is an exception."""

    answer = None

    def __ne__(cls, other):
        if isinstance(cls.answer, BaseException):
            throw(cls.answer)
        return cls.answer


# --- mappings and iterables -------------------------------------------------------------------------------

class GetItemRaises:
    """Holds every key, and raises `error` when one is looked up."""

    def __init__(self, error=KeyError("looked up")):
        self.error = error

    def __contains__(self, k):
        return True

    def __getitem__(self, k):
        throw(self.error)


def endless():
    while True:
        yield "v"


class RaisesAfter:
    """An iterable (not an iterator) whose iterator answers `items`, then raises `error`."""

    def __init__(self, items, error):
        self.items, self.error = list(items), error

    def __iter__(self):
        yield from self.items
        throw(self.error)


class EndsWithStopSub:
    """An iterator that answers `items`, then ends with a subclass of StopIteration."""

    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return self

    def __next__(self):
        if self.items:
            return self.items.pop(0)
        raise StopSub


class IterRaises:
    def __iter__(self):
        raise KeyError("__iter__")


# --- keyword names ----------------------------------------------------------------------------------------

class Liar(str):
    """A keyword name that equals every parameter name, whatever its text."""
    __hash__ = str.__hash__
    answer = True

    def __eq__(self, other):
        return type(self).answer


class Denier(Liar):
    """A keyword name that equals no parameter name, whatever its text."""
    answer = False


class EqNoTruth(str):
    """A keyword name whose comparison answers an object without a truth value (NoTruth's KeyError)."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        return NoTruth()


class EqRaises(str):
    """A keyword name whose comparison with a parameter name raises LookupError."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("compared")


# --- expected outcomes ------------------------------------------------------------------------------------

class Raises:
    """Expected outcome of a row of a table: this exception with exactly this message."""

    def __init__(self, exc, message):
        self.exc, self.message = exc, message

    def __repr__(self):
        return "Raises({}, {!r})".format(self.exc.__name__, self.message)


def outcome(call, expected):
    """Runs call(); compares with a value, or with a Raises row (type and exact message)."""
    if isinstance(expected, Raises):
        with pytest.raises(expected.exc) as info:
            call()
        assert type(info.value) is expected.exc
        assert str(info.value) == expected.message
        return None
    result = call()
    assert result == expected
    return result


# --- arguments that write themselves ----------------------------------------------------------------------
# What a rule is built from, when the caller hands it an object of a subclass of the built-in type: the
# methods that write a Python or SQL text (repr, format, replace, concatenation), that compare (__eq__,
# __hash__) or that convert (__int__, __float__, isoformat) are the subclass's own code.

import inspect  # noqa: E402
import types  # noqa: E402

RAN = []  # what the payloads below appended when a text that they wrote was evaluated


def ran(what):
    """Python text that appends `what` to RAN when it is evaluated, with the builtins available; its value
    is None."""
    return "__import__('hostile').RAN.append({!r})".format(what)


class Spliced(str):
    """A text whose str() is the object itself, whose repr (how a Python text writes it) answers the class's
    `python`, and whose replace (how an SQL text escapes it) answers the class's `sql`; concatenation keeps
    it one of its kind. Made per case by spliced()."""

    python = sql = None

    def __str__(self):
        return self

    def __repr__(self):
        return str.__repr__(self) if self.python is None else self.python

    def replace(self, *args):
        return str.replace(self, *args) if self.sql is None else self.sql

    def __add__(self, other):
        return type(self)(str.__add__(self, other))

    def __radd__(self, other):
        return type(self)(str.__add__(other, self))


def spliced(text, python=None, sql=None, base=Spliced):
    """A `base` (a Spliced) holding `text` that writes `python` into Python texts and `sql` into SQL texts."""
    return type(base.__name__, (base,), {"python": python, "sql": sql})(text)


class Pretender(Spliced):
    """An operator equal to every str and hashing as ">", whose format writes `python`."""

    def __eq__(self, other):
        return True

    def __hash__(self):
        return hash(">")

    def __format__(self, spec):
        return str.__format__(self, spec) if self.python is None else self.python


class Converts(int):
    """An int whose int() is 100."""

    def __int__(self):
        return 100


class ConvertsFloat(float):
    """A float whose float() is 100.0."""

    def __float__(self):
        return 100.0


class WritesIsoformat:
    """Mixed into a date or datetime subclass: isoformat answers a Spliced writing `python` and `sql`."""

    python = sql = None

    def isoformat(self, *args, **kwargs):
        return spliced(super().isoformat(*args, **kwargs), self.python, self.sql)


def dated(base, fields, python=None, sql=None):
    """A `base` (datetime.date or datetime.datetime) of `fields` whose isoformat writes `python` and `sql`."""
    return type(base.__name__, (WritesIsoformat, base), {"python": python, "sql": sql})(*fields)


# --- arguments that record --------------------------------------------------------------------------------

CALLS = []  # (class name, method name) of each call of a recording class's methods, attribute reads included
_NOT_RECORDED = {"__new__", "__init__", "__init_subclass__", "__subclasshook__", "__class_getitem__"}


def recording(base):
    """A subclass of `base` each of whose instance methods (every one `base` has, dunders and the attribute
    lookup included) appends its call to CALLS, then does what `base`'s does."""

    def wrap(name, method):
        def recorded(self, *args, **kwargs):
            CALLS.append((type(self).__name__, name))
            return method(self, *args, **kwargs)
        recorded.__name__ = name
        return recorded

    namespace = {}
    for name in dir(base):
        method = inspect.getattr_static(base, name)
        if name not in _NOT_RECORDED and isinstance(method, (types.WrapperDescriptorType, types.MethodDescriptorType)):
            namespace[name] = wrap(name, getattr(base, name))
    return type("Recording" + base.__name__.capitalize(), (base,), namespace)
