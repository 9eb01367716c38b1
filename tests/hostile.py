"""Hostile stand-ins: objects that are not what the module expects where it expects them, or that fail where
such objects never do. Truth values and comparisons that raise or lie, a lookup that fails after the
membership test said yes, iterables that raise midway, never end or end with a subclass of StopIteration,
keyword names that equal every name or none, frames whose `loc` is anything but a frame's.

The rules these objects are handed to are the fixtures of each test file; the stand-ins are shared. Where
tests want another exception from the same stand-in, it is an argument: the table of odd inputs raises
KeyError by default, which a lookup of the module's could take for its own "not found", and the leak paths
raise Boom, which nothing else raises, so that a path's outcome shows that it took the route meant.
"""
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
