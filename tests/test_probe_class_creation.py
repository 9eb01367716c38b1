"""The class-creation protocol (bases and __mro_entries__, the metaclass, the prepared namespace, the metaclass
call) with inputs the module's own class statement never has, driven through the test-only `_probe` extension
built from the module's sources (tests/probe/setup_probe.py). GenericRule's own class statement:
test_generic_rule_class_statement.py."""
import gc
import sys
from abc import ABC, ABCMeta, abstractmethod

import pytest

import interpreter
from helpers import Pair, module_entries

_probe = pytest.importorskip("_probe", reason="build it with: python tests/probe/setup_probe.py build_ext --inplace")

PREFIX = ["__module__", "__qualname__", "__doc__"]
CONFLICT = ("metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
            "metaclasses of all its bases")


def raises_exactly(exc, message, call):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message
    return info.value


class Entry:
    """A base that is not a class; its __mro_entries__ answers what it was given and records its argument."""

    def __init__(self, result):
        self.result = result
        self.received = []

    def __mro_entries__(self, bases):
        self.received.append(bases)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class A:
    pass


class B:
    pass


class X:
    pass


class Y:
    pass


class ClassWithMroEntries:
    """A class is carried over as it is: its own __mro_entries__ is never asked for."""

    @classmethod
    def __mro_entries__(cls, bases):
        raise AssertionError("asked a class for __mro_entries__")


class LookupFails:
    def __init__(self, exc):
        self.exc = exc

    def __getattr__(self, name):
        raise self.exc


PLAIN_BASE = LookupFails(AttributeError("none"))

UPDATE_ROWS = [
    ("classes only", (A, ClassWithMroEntries), (A, ClassWithMroEntries)),
    ("replaced in place", (A, Entry((X, Y)), B), (A, X, Y, B)),
    ("first and last replaced", (Entry((X,)), A, Entry((Y, B))), (X, A, Y, B)),
    ("removed", (Entry(()),), ()),
    ("tuple subclass accepted", (Entry(Pair((X,))), A), (X, A)),
    ("no __mro_entries__", (5, PLAIN_BASE), (5, PLAIN_BASE)),
]


@pytest.mark.parametrize("bases, expected", [row[1:] for row in UPDATE_ROWS], ids=[row[0] for row in UPDATE_ROWS])
def test_update_bases(bases, expected):
    updated = _probe.update_bases(bases)
    assert updated == expected
    changed = any(isinstance(b, Entry) for b in bases)
    assert (updated is bases) is not changed
    for base in bases:
        if isinstance(base, Entry):
            assert len(base.received) == 1 and base.received[0] is bases  # the whole declared tuple


@pytest.mark.parametrize("bases, exc, message", [
    ((Entry([X]),), TypeError, "__mro_entries__ must return a tuple"),
    ((A, Entry(X)), TypeError, "__mro_entries__ must return a tuple"),
    ((Entry(ValueError("entries")),), ValueError, "entries"),
    ((LookupFails(KeyError("lookup")),), KeyError, "'lookup'"),
    ((Entry((X,)), LookupFails(KeyError("second"))), KeyError, "'second'"),
], ids=["list", "class", "raises", "lookup raises", "second lookup raises"])
def test_update_bases_failures(bases, exc, message):
    raises_exactly(exc, message, lambda: _probe.update_bases(bases))
    raises_exactly(exc, message, lambda: _probe.build_class(bases, "C"))


class M1(type):
    pass


class M2(type):
    pass


class M1Sub(M1):
    pass


A1, A1Sub, A2 = M1("A1", (), {}), M1Sub("A1Sub", (), {}), M2("A2", (), {})


@pytest.mark.parametrize("bases, expected", [
    ((), type),
    ((object,), type),
    ((A1,), M1),
    ((A1, object), M1),
    ((object, A1), M1),
    ((A1, A1Sub), M1Sub),
    ((A1Sub, A1), M1Sub),
    ((ABC,), ABCMeta),
    ((5,), int),
    ((A1, A2), TypeError),
    ((A1Sub, A2, A1), TypeError),
    ((object, 5), TypeError),
])
def test_calculate_metaclass(bases, expected):
    if expected is TypeError:
        raises_exactly(TypeError, CONFLICT, lambda: _probe.calculate_metaclass(bases))
        raises_exactly(TypeError, CONFLICT, lambda: _probe.build_class(bases, "C"))
    else:
        assert _probe.calculate_metaclass(bases) is expected


def test_class_from_class_bases():
    bases = (A, ClassWithMroEntries)
    cls, before = _probe.build_class(bases, "Plain", {"x": 1}, "Outer.Plain", "some.module", "the doc")
    assert before == PREFIX
    assert cls.__bases__ is bases
    assert "__orig_bases__" not in cls.__dict__
    assert (cls.__name__, cls.__qualname__, cls.__module__, cls.__doc__) == ("Plain", "Outer.Plain",
                                                                             "some.module", "the doc")
    assert list(cls.__dict__)[:3] == ["__module__", "__doc__", "x"] and cls.x == 1  # type() takes __qualname__


def test_class_from_replaced_bases():
    entry = Entry((X, Y))
    declared = (A, entry)
    cls, before = _probe.build_class(declared, "Replaced", {"x": 1})
    assert before == PREFIX + ["__orig_bases__"]
    assert cls.__bases__ == (A, X, Y)
    assert cls.__orig_bases__ is declared
    assert entry.received == [declared]


def test_prepared_namespace_entries():
    ns = _probe.prepare_namespace(type, (object,), "N", "Outer.N", "some.module", None)
    assert type(ns) is dict
    assert list(ns.items()) == [("__module__", "some.module"), ("__qualname__", "Outer.N"), ("__doc__", None)]


def test_abstract_base_class():
    def abstract(self):
        pass

    def concrete(self):
        return 1

    cls, _ = _probe.build_class((ABC,), "Rule", {"f": abstractmethod(abstract), "g": concrete})
    assert type(cls) is ABCMeta
    assert cls.__abstractmethods__ == frozenset({"f"})
    raises_exactly(TypeError, interpreter.abstract_instantiation("Rule", ["f"]), cls)


class RecordingDict(dict):
    def __init__(self):
        super().__init__()
        self.log = []

    def __setitem__(self, key, value):
        self.log.append(key)
        super().__setitem__(key, value)


class RecordingMapping:
    """A namespace that is not a dictionary at all."""

    def __init__(self):
        self.data = {}
        self.log = []

    def __setitem__(self, key, value):
        self.log.append(key)
        self.data[key] = value

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)


def recording_metaclass(namespace_type):
    """A metaclass recording its __prepare__ and its calls, and a class made with it."""

    class Meta(type):
        prepared = []
        calls = []

        @classmethod
        def __prepare__(mcls, *args, **kwargs):
            ns = namespace_type()
            mcls.prepared.append((args, kwargs, ns))
            return ns

        def __new__(mcls, *args, **kwargs):
            mcls.calls.append((args, kwargs))
            name, bases, ns = args
            return super().__new__(mcls, name, bases, dict(ns.data) if hasattr(ns, "data") else dict(ns))

        def __init__(cls, *args, **kwargs):
            super().__init__(*args[:3])

    base = Meta("Base", (), {})
    del Meta.prepared[:], Meta.calls[:]
    return Meta, base


@pytest.mark.parametrize("namespace_type", [RecordingDict, RecordingMapping])
def test_custom_prepare_receives_every_entry_by_item_assignment(namespace_type):
    meta, base = recording_metaclass(namespace_type)
    declared = (Entry((base,)),)
    cls, before = _probe.build_class(declared, "Custom", {"a": 1, "b": 2}, "Custom", "some.module", "doc")
    [(args, kwargs, ns)] = meta.prepared
    assert args == ("Custom", (base,)) and kwargs == {}  # the updated bases, no keywords
    assert before == PREFIX + ["__orig_bases__"]
    assert ns.log == PREFIX + ["__orig_bases__", "a", "b"]
    [(call_args, call_kwargs)] = meta.calls
    assert call_kwargs == {} and len(call_args) == 3
    assert call_args[0] == "Custom" and call_args[1] == (base,) and call_args[2] is ns
    assert type(cls) is meta and cls.a == 1 and cls.__orig_bases__ is declared


class FakeMeta:
    """Not a type: what a base of this kind gets called with, as a metaclass."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs


def test_non_class_base_without_entries_supplies_the_metaclass():
    fake = FakeMeta()
    declared = (fake,)
    made, before = _probe.build_class(declared, "Fake", {"a": 1}, "Fake", "some.module", "doc")
    assert type(made) is FakeMeta
    name, bases, ns = made.args
    assert made.kwargs == {} and name == "Fake" and bases is declared
    assert before == PREFIX
    assert list(ns.items()) == [("__module__", "some.module"), ("__qualname__", "Fake"), ("__doc__", "doc"),
                                ("a", 1)]


def prepare_lookup_raises(exc):
    class MetaMeta(type):
        def __getattribute__(cls, name):
            if name == "__prepare__":
                raise exc
            return super().__getattribute__(name)

    class Meta(type, metaclass=MetaMeta):
        pass

    return Meta("Base", (), {})


def meta_with(**members):
    return type("Meta", (type,), members)("Base", (), {})


def failing_prepare(mcls, name, bases):
    raise ValueError("prepare")


def failing_new(mcls, name, bases, ns):
    if name == "Failing":
        raise ValueError("metaclass call")
    return type.__new__(mcls, name, bases, ns)


class RejectingDict(dict):
    def __init__(self, rejected):
        super().__init__()
        self.rejected = rejected

    def __setitem__(self, key, value):
        if key == self.rejected:
            raise KeyError("rejected " + key)
        super().__setitem__(key, value)


def rejecting(key):
    return meta_with(__prepare__=classmethod(lambda mcls, name, bases: RejectingDict(key)))


FAILURE_ROWS = [
    ("__prepare__ raises", lambda: meta_with(__prepare__=classmethod(failing_prepare)), ValueError, "prepare",
     False),
    ("__prepare__ lookup raises", lambda: prepare_lookup_raises(KeyError("lookup")), KeyError, "'lookup'", False),
    ("__prepare__ not a mapping", lambda: meta_with(__prepare__=classmethod(lambda mcls, name, bases: 5)),
     TypeError, "'int' object does not support item assignment", False),
    ("__module__ rejected", lambda: rejecting("__module__"), KeyError, "'rejected __module__'", False),
    ("__doc__ rejected", lambda: rejecting("__doc__"), KeyError, "'rejected __doc__'", False),
    ("metaclass call raises", lambda: meta_with(__new__=failing_new), ValueError, "metaclass call", False),
    ("body entry rejected", lambda: rejecting("body_entry"), KeyError, "'rejected body_entry'", True),
    # Bases replaced through __mro_entries__: the declared ones are stored as __orig_bases__ before the body.
    ("__orig_bases__ rejected", lambda: Entry((rejecting("__orig_bases__"),)), KeyError,
     "'rejected __orig_bases__'", False),
]


@pytest.mark.parametrize("make_base, exc, message, in_body", [row[1:] for row in FAILURE_ROWS],
                         ids=[row[0] for row in FAILURE_ROWS])
def test_class_statement_failures(make_base, exc, message, in_body):
    base = make_base()
    error = raises_exactly(exc, message, lambda: _probe.build_class((base,), "Failing", {"body_entry": 1}))
    assert _probe.last_failed_in_body() is in_body
    # Only the body reports for itself; failures outside it are left to the class statement's caller.
    assert module_entries(error) == ([("probe.class_body", 7)] if in_body else [])


def test_prepare_lookup_attribute_error_means_a_plain_dict():
    cls, before = _probe.build_class((prepare_lookup_raises(AttributeError("none")),), "Plain", {"a": 1})
    assert before == PREFIX and cls.a == 1


class Replacing:
    def __mro_entries__(self, bases):
        return (A1,)


@pytest.mark.skipif(interpreter.FREE_THREADED, reason=interpreter.DEFERRED_REFCOUNTS)
def test_class_statement_keeps_no_references():
    entry = Replacing()
    declared, conflicting = (entry, object), (A1, A2)

    def build():
        _probe.build_class(declared, "Leak", {"a": 1})
        with pytest.raises(TypeError):
            _probe.build_class(conflicting, "Conflict", {"a": 1})

    objects = (declared, conflicting, entry, A1, A2, M1)
    build()
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(30):
        build()
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before
