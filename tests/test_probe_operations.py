"""Object operations (lookups, calls, subscription, unpacking, truth), driven through the test-only `_probe`
extension, which is built from the module's own sources (tests/probe/setup_probe.py). Also the calling
conventions of method objects that the module itself never uses, and the code-object cache behind traceback
entries."""
import builtins
import collections
import functools
import re
import sys
import textwrap
import types
from abc import ABC

import pytest

import interpreter
from helpers import TB_FILE as TRACEBACK_FILE, Pair, StopSub, run_python
from hostile import NoTruth, Plain, Raises, outcome, throw
from reentrancy import CollidingKey

_probe = pytest.importorskip("_probe", reason="build it with: python tests/probe/setup_probe.py build_ext --inplace")

MISSING = _probe.MISSING


def run_isolated(code):
    """The lines a fresh interpreter prints running `code`, which must exit 0."""
    proc = run_python("import sys\n" + textwrap.dedent(code), timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def assert_refcounts_stable(call, *objects, rounds=50):
    for _ in range(2):  # first-use caches settle
        try:
            call()
        except Exception:
            pass
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(rounds):
        try:
            call()
        except Exception:
            pass
    assert [sys.getrefcount(o) for o in objects] == before


# ---- module globals and builtins ------------------------------------------------------------------------

def test_module_global_follows_rebinding_and_deletion(monkeypatch):
    first, second = object(), object()
    monkeypatch.setattr(_probe, "g_rebound", first, raising=False)
    assert _probe.get_module_global("g_rebound") is first
    assert _probe.get_module_global("g_rebound") is first
    _probe.g_rebound = second
    del first  # a stale cached reference would now point at freed memory
    assert _probe.get_module_global("g_rebound") is second
    del _probe.g_rebound
    outcome(lambda: _probe.get_module_global("g_rebound"), Raises(NameError, "name 'g_rebound' is not defined"))
    monkeypatch.setattr(builtins, "g_rebound", "from builtins", raising=False)
    assert _probe.get_module_global("g_rebound") == "from builtins"
    _probe.g_rebound = "from module"
    assert _probe.get_module_global("g_rebound") == "from module"


def test_name_absent_when_cached_is_found_once_bound(monkeypatch):
    outcome(lambda: _probe.get_module_global("g_later"), Raises(NameError, "name 'g_later' is not defined"))
    monkeypatch.setattr(_probe, "g_later", 3, raising=False)
    assert _probe.get_module_global("g_later") == 3


def test_builtin_only_name_is_never_cached(monkeypatch):
    monkeypatch.setattr(builtins, "g_builtin_only", "first", raising=False)
    assert _probe.get_module_global("g_builtin_only") == "first"
    builtins.g_builtin_only = "second"  # the module dictionary is unchanged
    assert _probe.get_module_global("g_builtin_only") == "second"
    assert _probe.global_cache("g_builtin_only")[1] is MISSING
    monkeypatch.setattr(_probe, "g_builtin_only", "module", raising=False)
    assert _probe.get_module_global("g_builtin_only") == "module"


def test_failing_key_comparison_fails_the_global_lookup():
    key = CollidingKey("g_collide", lambda: throw(KeyError("compared")))
    _probe.__dict__[key] = 1
    try:
        with pytest.raises(KeyError, match="compared"):
            _probe.get_module_global("g_collide")
    finally:
        del _probe.__dict__[key]


@pytest.mark.parametrize("name, expected", [
    ("len", len),
    ("g_nowhere", Raises(NameError, "name 'g_nowhere' is not defined")),
])
def test_get_builtin_name(name, expected):
    outcome(lambda: _probe.get_builtin_name(name), expected)


# ---- attribute lookups ---------------------------------------------------------------------------------

class SubAttributeError(AttributeError):
    pass


class Attrs:
    plain = 1

    @property
    def raises_attribute(self):
        raise AttributeError("inner")

    @property
    def raises_value(self):
        raise ValueError("inner")


class Hooked:
    """Its attribute hook is not the generic one."""

    def method(self):
        return "hooked method"

    def __getattr__(self, name):
        if name == "keyerror":
            raise KeyError(name)
        if name == "sub":
            raise SubAttributeError(name)
        if name == "dynamic":
            return "dynamic"
        raise AttributeError(name)


def module_with_getattr(exc):
    module = types.ModuleType("probe_lazy")

    def __getattr__(name):
        raise exc

    module.__getattr__ = __getattr__
    return module


@pytest.mark.parametrize("obj, name, expected", [
    (Attrs(), "plain", 1),
    (Attrs(), "absent", MISSING),
    (Attrs(), "raises_attribute", MISSING),
    (Attrs(), "raises_value", Raises(ValueError, "inner")),
    (Hooked(), "dynamic", "dynamic"),
    (Hooked(), "absent", MISSING),
    (Hooked(), "sub", MISSING),
    (Hooked(), "keyerror", Raises(KeyError, "'keyerror'")),
    (types.ModuleType("probe_empty"), "absent", MISSING),
    (module_with_getattr(KeyError("lazy")), "absent", Raises(KeyError, "'lazy'")),
    (5, "real", 5),
], ids=lambda v: v if isinstance(v, str) else None)
def test_lookup_attr(obj, name, expected):
    result = outcome(lambda: _probe.lookup_attr(obj, name), expected)
    if expected is MISSING:
        assert result is MISSING


@pytest.mark.parametrize("obj, name, expected", [
    (Attrs(), "plain", 1),
    (Attrs(), "absent", Raises(AttributeError, "'Attrs' object has no attribute 'absent'")),
    (Attrs(), "raises_attribute", Raises(AttributeError, "inner")),
    (Hooked(), "keyerror", Raises(KeyError, "'keyerror'")),
])
def test_get_attr(obj, name, expected):
    outcome(lambda: _probe.get_attr(obj, name), expected)


# ---- call_object and fast_call --------------------------------------------------------------------------

def py_plain(a, b):
    return (a, b)


def py_defaults(a=1, b=2):
    return (a, b)


def py_some_defaults(a, b=2):
    return (a, b)


def py_kwonly(a, *, k=3):
    return (a, k)


def py_varargs(*args):
    return args


def py_generator(a):
    yield a


GLOBAL_MARK = "module global"


def py_reads_global():
    return GLOBAL_MARK


def make_closure():
    x = 10

    def inner(a):
        return a + x

    return inner


class Callable:
    def __call__(self, *args):
        return ("called", args)

    def method(self, *args):
        return ("method", args)


def noargs_object():
    return _probe.make_method_object_with_flags(0x0004)


def o_object():
    return _probe.make_method_object_with_flags(0x0008)


NULL_RESULT = Raises(SystemError, "NULL result without error in PyObject_Call")

# (row, make the callable, arguments, expected outcome, or a function of the callable giving it)
FAST_CALL_ROWS = [
    ("noargs builtin", lambda: "ab".upper, (), "AB"),
    ("noargs builtin gets its self", lambda: _probe.return_self, (), lambda f: _probe),
    ("noargs builtin null result", lambda: _probe.null_noargs, (), NULL_RESULT),
    ("noargs method object", noargs_object, (), lambda f: (f,)),
    ("noargs static method object", lambda: _probe.make_method_object_with_flags(0x0024), (), (None,)),
    ("o builtin", lambda: len, ([1, 2],), 2),
    ("o builtin gets its self", lambda: _probe.self_and_arg, (7,), (_probe, 7)),
    ("o builtin null result", lambda: _probe.null_o, (1,), NULL_RESULT),
    ("varargs builtin", lambda: max, (1, 5, 3), 5),
    ("fastcall builtin", lambda: isinstance, (1, int), True),
    ("o builtin, no argument", lambda: len, (), Raises(TypeError, "len() takes exactly one argument (0 given)")),
    ("noargs builtin, one argument", lambda: "ab".upper, (1,),
     Raises(TypeError, interpreter.builtin_method_name("str", "upper") + "() takes no arguments (1 given)")),
    ("method descriptor", lambda: str.upper, ("ab",), "AB"),
    ("method descriptor, two arguments", lambda: str.join, (",", ["a", "b"]), "a,b"),
    ("method descriptor, no self", lambda: str.upper, (),
     Raises(TypeError, interpreter.descriptor_needs_argument("str", "upper"))),
    ("function", lambda: py_plain, (1, 2), (1, 2)),
    ("function, defaults only", lambda: py_defaults, (), (1, 2)),
    ("function, one default used", lambda: py_defaults, (5,), (5, 2)),
    ("function, defaults not enough", lambda: py_some_defaults, (),
     Raises(TypeError, "py_some_defaults() missing 1 required positional argument: 'a'")),
    ("function, keyword-only", lambda: py_kwonly, (1,), (1, 3)),
    ("function, closure", make_closure, (1,), 11),
    ("function, star args", lambda: py_varargs, (1, 2), (1, 2)),
    ("function, generator", lambda: py_generator, (4,), [4]),
    ("function, reads its globals", lambda: py_reads_global, (), "module global"),
    ("function, missing argument", lambda: py_plain, (1,),
     Raises(TypeError, "py_plain() missing 1 required positional argument: 'b'")),
    ("function, too many", lambda: py_defaults, (1, 2, 3),
     Raises(TypeError, "py_defaults() takes from 0 to 2 positional arguments but 3 were given")),
    ("vector method object", lambda: _probe.make_method_object("probe.vector"), (1, 2), ((1, 2), None)),
    ("noargs method object, one argument", noargs_object, (1,),
     Raises(TypeError, "probe_flags_4() takes no arguments (1 given)")),
    ("o method object", o_object, (1,), lambda f: (f, 1)),
    ("o method object, no argument", o_object, (),
     Raises(TypeError, "probe_flags_8() takes exactly one argument (0 given)")),
    ("method object without fast entry", lambda: _probe.make_method_object_with_flags(0x0003), (1,),
     ((1,), None)),
    ("class, no arguments", lambda: list, (), []),
    ("class, one argument", lambda: int, ("5",), 5),
    ("bound method", lambda: Callable().method, (1,), ("method", (1,))),
    ("partial", lambda: functools.partial(py_plain, 1), (2,), (1, 2)),
    ("callable instance", Callable, (1, 2), ("called", (1, 2))),
    ("null call slot, no arguments", _probe.NullCall, (), NULL_RESULT),
    ("null call slot, arguments", _probe.NullCall, (1,), NULL_RESULT),
    ("not callable", lambda: 5, (), Raises(TypeError, "'int' object is not callable")),
    ("not callable, arguments", lambda: 5, (1,), Raises(TypeError, "'int' object is not callable")),
]


@pytest.mark.parametrize("call", [_probe.fast_call, _probe.fast_call_marked], ids=["plain", "marked"])
@pytest.mark.parametrize("make, args, expected", [row[1:] for row in FAST_CALL_ROWS],
                         ids=[row[0] for row in FAST_CALL_ROWS])
def test_fast_call_rows(call, make, args, expected):
    f = make()
    if callable(expected):
        expected = expected(f)

    def run():
        result = call(f, *args)
        return list(result) if isinstance(result, types.GeneratorType) else result

    outcome(run, expected)


@pytest.mark.parametrize("make, args", [
    (lambda: py_plain, lambda a: (a, a)),
    (lambda: py_defaults, lambda a: ()),
    (lambda: functools.partial(py_defaults, b=0), lambda a: (a,)),
    (lambda: py_kwonly, lambda a: (a,)),
    (lambda: py_plain, lambda a: (a,)),  # fails
    (lambda: Callable().method, lambda a: (a,)),
    (lambda: _probe.make_method_object("probe.refs"), lambda a: (a, a)),
    (lambda: len, lambda a: (a,)),
], ids=["frame path", "defaults path", "keywords partial", "general path", "failed binding", "tuple path",
        "method object", "direct call"])
def test_fast_call_keeps_argument_references(make, args):
    arg = [1]
    f = make()
    py_defaults.__defaults__ = (arg, arg)
    try:
        assert_refcounts_stable(lambda: _probe.fast_call(f, *args(arg)), arg, f)
    finally:
        py_defaults.__defaults__ = (1, 2)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((1, 2), None, (1, 2)),
    ((1,), {"b": 2}, (1, 2)),
    ((), {"a": 1, "b": 2}, (1, 2)),
    ((1,), {"c": 2}, Raises(TypeError, "py_plain() got an unexpected keyword argument 'c'")),
])
def test_call_object(args, kwargs, expected):
    outcome(lambda: _probe.call_object(py_plain, args, kwargs), expected)


@pytest.mark.parametrize("callable_, expected", [
    (5, Raises(TypeError, "'int' object is not callable")),
    (_probe.NullCall(), NULL_RESULT),
])
def test_call_object_failures(callable_, expected):
    outcome(lambda: _probe.call_object(callable_, ()), expected)


def test_deep_recursion_through_fast_call_ends_in_recursion_error():
    # Recurse calls fast_call on itself from its call slot: only call_object's guard stands between that loop
    # and the native stack, with or without arguments. The recursive method object loops through the fast
    # entry of method objects alone; a Python function through the frame path.
    lines = run_isolated("""
        import _probe
        sys.setrecursionlimit(300)

        def recurse():
            return _probe.fast_call(recurse)

        loop, method = _probe.Recurse(), _probe.make_recursive_method_object()
        for f, args in ((loop, ()), (loop, (1,)), (method, ()), (recurse, ())):
            try:
                _probe.fast_call(f, *args)
            except RecursionError as e:
                print(e)
    """)
    assert len(lines) == 4
    assert lines[:2] == ["maximum recursion depth exceeded while calling a Python object"] * 2
    assert all(line.startswith("maximum recursion depth exceeded") for line in lines[2:])


class WithMethods:
    def one(self):
        return ("one", self)

    def two(self, x):
        return ("two", self, x)

    vector = _probe.make_method_object("WithMethods.vector")


OTHER = WithMethods()


@pytest.mark.parametrize("name, args, expected", [
    ("one", (), lambda o: ("one", o)),
    ("two", (5,), lambda o: ("two", o, 5)),
    ("vector", (5,), lambda o: ((o, 5), None)),
    ("other_bound", (5,), lambda o: ("two", OTHER, 5)),
    ("builtin", ([1],), lambda o: 1),
    ("two", (), Raises(TypeError, interpreter.function_name("WithMethods.two") + "() missing 1 required positional argument: 'x'")),
])
def test_call_method_with_arguments(name, args, expected):
    """The method calls of the rule bodies: unbound functions get the instance in front, anything else is
    called with the arguments alone."""
    obj = WithMethods()
    obj.other_bound = OTHER.two
    obj.builtin = len
    outcome(lambda: _probe.call_method(obj, name, *args), expected if isinstance(expected, Raises)
            else expected(obj))


# ---- method objects of other calling conventions -----------------------------------------------------------

@pytest.mark.parametrize("flags", [0x0001, 0x0002, 0x0080, 0x000C, 0x0005, 0x0089])
def test_unsupported_call_flags(flags):
    outcome(lambda: _probe.make_method_object_with_flags(flags),
            Raises(SystemError, "Bad call flags for NorvathFunction"))


@pytest.mark.parametrize("flags", [0x0003, 0x0004, 0x0008, 0x0082, 0x0024])
def test_supported_call_flags(flags):
    assert type(_probe.make_method_object_with_flags(flags)) is _probe.FunctionType


SELF_FROM_ARGS, STATIC = 4, 1
OBJ, M = object(), object()

# (flags of the definition, record flags, arguments, keywords, expected; M in a result is the method object)
ENTRY_ROWS = [
    (0x0004, 0, (), {}, (M,)),
    (0x0004, 0, (1,), {}, Raises(TypeError, "probe_flags_4() takes no arguments (1 given)")),
    (0x0004, 0, (), {"a": 1}, Raises(TypeError, "probe_flags_4() takes no keyword arguments")),
    (0x0004, SELF_FROM_ARGS, (), {}, Raises(TypeError, "probe_flags_4() needs an argument")),
    (0x0004, SELF_FROM_ARGS, (OBJ,), {}, (OBJ,)),
    (0x0004, SELF_FROM_ARGS, (OBJ, 1), {}, Raises(TypeError, "probe_flags_4() takes no arguments (1 given)")),
    (0x0004, SELF_FROM_ARGS | STATIC, (), {}, (M,)),
    (0x0008, 0, (1,), {}, (M, 1)),
    (0x0008, 0, (), {}, Raises(TypeError, "probe_flags_8() takes exactly one argument (0 given)")),
    (0x0008, 0, (1, 2), {}, Raises(TypeError, "probe_flags_8() takes exactly one argument (2 given)")),
    (0x0008, 0, (1,), {"a": 1}, Raises(TypeError, "probe_flags_8() takes no keyword arguments")),
    (0x0008, SELF_FROM_ARGS, (OBJ, 1), {}, (OBJ, 1)),
    (0x0008, SELF_FROM_ARGS, (OBJ,), {}, Raises(TypeError, "probe_flags_8() takes exactly one argument (0 given)")),
    (0x0008, SELF_FROM_ARGS, (), {}, Raises(TypeError, "probe_flags_8() needs an argument")),
    (0x0082, 0, (1,), {"a": 2}, ((1, 2), ("a",))),
    (0x0082, SELF_FROM_ARGS, (OBJ, 1), {"a": 2}, ((1, 2), ("a",))),
    (0x0082, SELF_FROM_ARGS, (), {}, Raises(TypeError, "probe_flags_130() needs an argument")),
    (0x0003, 0, (1,), {"a": 2}, ((1,), {"a": 2})),
    (0x0003, SELF_FROM_ARGS, (OBJ, 1), {}, ((1,), None)),
    (0x0003, SELF_FROM_ARGS, (), {}, Raises(IndexError, "tuple index out of range")),
]


@pytest.mark.parametrize("def_flags, flags, args, kwargs, expected", ENTRY_ROWS)
def test_calling_conventions(def_flags, flags, args, kwargs, expected):
    m = _probe.make_method_object_with_flags(def_flags)
    _probe.set_function_flags(m, flags)
    m.__name__ = "renamed"  # messages name the definition, not __name__
    if isinstance(expected, tuple):
        expected = tuple(m if v is M else v for v in expected)
    outcome(lambda: m(*args, **kwargs) if kwargs else m(*args), expected)
    if not kwargs:
        if def_flags == 0x0004 and not args:
            expected = (m,)  # fast_call calls a no-argument definition directly, with the record's self
        outcome(lambda: _probe.fast_call(m, *args), expected)


# ---- get_method and call_method --------------------------------------------------------------------------

def free_function(self):
    return "free"


class Other:
    def meth(self):
        return "other"


OTHER_BOUND = Other().meth


class Target:
    def method(self):
        return "class method"

    def shadowed(self):
        return "class function"

    @property
    def items(self):
        return "property"

    @classmethod
    def cm(cls):
        return cls

    @staticmethod
    def sm():
        return "static"

    constant = 5
    foreign_bound = OTHER_BOUND
    method_object = _probe.make_method_object("Target.method_object")


class Slotted:
    __slots__ = ("slot",)

    def method(self):
        return "slotted"


def target():
    t = Target()
    t.__dict__.update(items="instance items", shadowed="instance value", only_instance="instance",
                      own_bound=t.method, call_me=lambda: "instance callable")
    return t


def slotted():
    s = Slotted()
    s.slot = "slot value"
    return s


TARGET, SLOTTED, HOOKED = target(), slotted(), Hooked()

GET_METHOD_ROWS = [
    ("data descriptor beats instance dict", TARGET, "items", ("property", False)),
    ("instance dict beats class function", TARGET, "shadowed", ("instance value", False)),
    ("class function, unbound", TARGET, "method", (Target.__dict__["method"], True)),
    ("instance only", TARGET, "only_instance", ("instance", False)),
    ("own bound method in instance dict", TARGET, "own_bound", (Target.__dict__["method"], True)),
    ("no __get__", TARGET, "constant", (5, False)),
    ("classmethod", TARGET, "cm", (Target.cm, False)),
    ("staticmethod", TARGET, "sm", (Target.__dict__["sm"].__func__, False)),
    ("foreign bound method", TARGET, "foreign_bound", (OTHER_BOUND, False)),
    ("method object, unbound", TARGET, "method_object", (Target.__dict__["method_object"], True)),
    ("method descriptor, unbound", "ab", "upper", (str.__dict__["upper"], True)),
    ("slots, class function", SLOTTED, "method", (Slotted.__dict__["method"], True)),
    ("slots, member", SLOTTED, "slot", ("slot value", False)),
    ("hooked, class function", HOOKED, "method", (Hooked.__dict__["method"], True)),
    ("hooked, dynamic", HOOKED, "dynamic", ("dynamic", False)),
    ("type object", Target, "method", (Target.__dict__["method"], False)),
    ("missing", TARGET, "missing", Raises(AttributeError, "'Target' object has no attribute 'missing'")),
    ("missing, slots", SLOTTED, "missing", Raises(AttributeError, "'Slotted' object has no attribute 'missing'")),
    ("hooked, failing", HOOKED, "keyerror", Raises(KeyError, "'keyerror'")),
]


@pytest.mark.parametrize("obj, name, expected", [row[1:] for row in GET_METHOD_ROWS],
                         ids=[row[0] for row in GET_METHOD_ROWS])
def test_get_method(obj, name, expected):
    result = outcome(lambda: _probe.get_method(obj, name), expected)
    if result is not None and result[1]:
        assert result[0] is expected[0]  # the function itself, no bound method made


@pytest.mark.parametrize("obj, name, expected", [
    (TARGET, "method", "class method"),
    (TARGET, "call_me", "instance callable"),
    (TARGET, "cm", Target),
    (TARGET, "foreign_bound", "other"),
    (TARGET, "method_object", lambda: ((TARGET,), None)),
    ("ab", "upper", "AB"),
    (HOOKED, "method", "hooked method"),
    (TARGET, "missing", Raises(AttributeError, "'Target' object has no attribute 'missing'")),
    (TARGET, "constant", Raises(TypeError, "'int' object is not callable")),
])
def test_call_method(obj, name, expected):
    if isinstance(expected, types.FunctionType):
        expected = expected()
    outcome(lambda: _probe.call_method(obj, name), expected)


def test_get_method_keeps_references():
    func = Target.__dict__["method"]
    assert_refcounts_stable(lambda: _probe.get_method(TARGET, "method"), TARGET, func)
    assert_refcounts_stable(lambda: _probe.call_method(TARGET, "own_bound"), TARGET, func)
    assert_refcounts_stable(lambda: _probe.get_method(TARGET, "missing"), TARGET)


# ---- iteration_finished and unpack_pair -------------------------------------------------------------------

class Steps:
    """An iterator answering its steps in turn: a value, or an exception to raise; then it is exhausted."""

    def __init__(self, *steps):
        self.steps = list(steps)
        self.calls = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.calls += 1
        if not self.steps:
            raise StopIteration
        step = self.steps.pop(0)
        if isinstance(step, BaseException):
            raise step
        return step


class BadIter:
    def __iter__(self):
        return 5


def generator(n):
    yield from range(n)


@pytest.mark.parametrize("exc, expected", [
    (None, True),
    (StopIteration("done"), True),
    (StopSub(), True),
    (KeyError("k"), Raises(KeyError, "'k'")),
    (GeneratorExit(), Raises(GeneratorExit, "")),
])
def test_iteration_finished(exc, expected):
    outcome(lambda: _probe.iteration_finished(exc), expected)


UNPACK_ROWS = [
    ("tuple", lambda: (1, 2), (1, 2)),
    ("tuple subclass", lambda: Pair((1, 2)), (1, 2)),
    ("list", lambda: [1, 2], (1, 2)),
    ("generator", lambda: generator(2), (0, 1)),
    ("str", lambda: "ab", ("a", "b")),
    ("python iterator", lambda: Steps(1, 2), (1, 2)),
    ("tuple of one", lambda: (1,), Raises(ValueError, "need more than 1 value to unpack")),
    ("empty tuple", lambda: (), Raises(ValueError, "need more than 0 values to unpack")),
    ("tuple of three", lambda: (1, 2, 3), Raises(ValueError, "too many values to unpack (expected 2)")),
    ("tuple subclass of three", lambda: Pair((1, 2, 3)),
     Raises(ValueError, "too many values to unpack (expected 2)")),
    ("list of one", lambda: [1], Raises(ValueError, "need more than 1 value to unpack")),
    ("empty list", lambda: [], Raises(ValueError, "need more than 0 values to unpack")),
    ("generator of one", lambda: generator(1), Raises(ValueError, "need more than 1 value to unpack")),
    ("generator of three", lambda: generator(3), Raises(ValueError, "too many values to unpack (expected 2)")),
    ("stop subclass at second", lambda: Steps(1, StopSub()),
     Raises(ValueError, "need more than 1 value to unpack")),
    ("error at first", lambda: Steps(KeyError("first")), Raises(KeyError, "'first'")),
    ("error at second", lambda: Steps(1, KeyError("second")), Raises(KeyError, "'second'")),
    ("error at third", lambda: Steps(1, 2, KeyError("third")), Raises(KeyError, "'third'")),
    ("not iterable", lambda: 5, Raises(TypeError, "'int' object is not iterable")),
    ("bad iterator", BadIter, Raises(TypeError, interpreter.bad_iterator(BadIter, "int"))),
]


@pytest.mark.parametrize("make, expected", [row[1:] for row in UNPACK_ROWS], ids=[row[0] for row in UNPACK_ROWS])
def test_unpack_pair(make, expected):
    outcome(lambda: _probe.unpack_pair(make()), expected)


@pytest.mark.parametrize("steps, calls", [((1, 2, 3, 4), 3), ((1, 2), 3), ((1,), 2)])
def test_unpack_pair_takes_no_more_than_three_values(steps, calls):
    it = Steps(*steps)
    try:
        _probe.unpack_pair(it)
    except ValueError:
        pass
    assert it.calls == calls


@pytest.mark.parametrize("item", [(object(), object()), (object(),), (object(),) * 3, [object(), object()],
                                  [object()] * 3], ids=["tuple", "short tuple", "long tuple", "list", "long list"])
def test_unpack_pair_releases_item_and_values(item):
    assert_refcounts_stable(lambda: _probe.unpack_pair(item), item, *item)


# ---- get_item ----------------------------------------------------------------------------------------------

class Mapping:
    def __getitem__(self, key):
        return ("got", key)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class BigIndex(Index):
    pass


class WithClassGetitem:
    @classmethod
    def __class_getitem__(cls, key):
        return ("class getitem", cls, key)


class FailingClassGetitem:
    @classmethod
    def __class_getitem__(cls, key):
        raise ValueError("refused")


class NotCallableClassGetitem:
    __class_getitem__ = 5


class SubscriptableMeta(type):
    def __getitem__(cls, key):
        return ("metaclass", key)


class WithBoth(WithClassGetitem, metaclass=SubscriptableMeta):
    pass


class RaisingMeta(type):
    def __getattribute__(cls, name):
        if name == "__class_getitem__":
            raise KeyError(name)
        return super().__getattribute__(name)


class LookupRaises(metaclass=RaisingMeta):
    @classmethod
    def __class_getitem__(cls, key):
        return key


class Abstract(ABC):
    pass


def deque():
    return collections.deque([1, 2, 3])


GET_ITEM_ROWS = [
    ("dict", lambda: {"a": 1}, "a", 1),
    ("mapping slot, any key", Mapping, [1, 2], ("got", [1, 2])),
    ("list, negative", lambda: [10, 20, 30], -1, 30),
    ("sequence only", deque, 0, 1),
    ("sequence only, negative", deque, -1, 3),
    ("sequence only, bool key", deque, True, 2),
    ("sequence only, index key", deque, Index(1), 2),
    ("sequence only, out of range", deque, 5, Raises(IndexError, "deque index out of range")),
    ("sequence only, 2**64", deque, 2 ** 64, Raises(IndexError, "cannot fit 'int' into an index-sized integer")),
    ("sequence only, -2**64", deque, -2 ** 64, Raises(IndexError, "cannot fit 'int' into an index-sized integer")),
    ("sequence only, big index", deque, BigIndex(2 ** 64),
     Raises(IndexError, "cannot fit 'BigIndex' into an index-sized integer")),
    ("sequence only, str key", deque, "a", Raises(TypeError, "'str' object cannot be interpreted as an integer")),
    ("sequence only, failing index", deque, Index(ValueError("no index")), Raises(ValueError, "no index")),
    ("length added", lambda: _probe.SeqOnly(3), -1, 2),
    ("length added, still negative", lambda: _probe.SeqOnly(3), -5, -2),
    ("largest index", lambda: _probe.SeqOnly(3), 2 ** 63 - 1, 2 ** 63 - 1),
    ("beyond the largest index", lambda: _probe.SeqOnly(3), 2 ** 63,
     Raises(IndexError, "cannot fit 'int' into an index-sized integer")),
    ("no length slot", _probe.SeqNoLen, -1, -1),
    ("length overflows", lambda: _probe.SeqOnly(OverflowError), -1, -1),
    ("length too big", lambda: _probe.SeqOnly(2 ** 70), -1, -1),
    ("length fails", lambda: _probe.SeqOnly(KeyError("len")), -1, Raises(KeyError, "'len'")),
    ("length not asked", lambda: _probe.SeqOnly(KeyError("len")), 1, 1),
    ("__class_getitem__", lambda: WithClassGetitem, int, ("class getitem", WithClassGetitem, int)),
    ("__class_getitem__ fails", lambda: FailingClassGetitem, int, Raises(ValueError, "refused")),
    ("__class_getitem__ not callable", lambda: NotCallableClassGetitem, int,
     Raises(TypeError, "'int' object is not callable")),
    ("metaclass subscript first", lambda: WithBoth, int, ("metaclass", int)),
    # Only an AttributeError of the lookup means "no hook".
    ("__class_getitem__ lookup fails", lambda: LookupRaises, int, Raises(KeyError, "'__class_getitem__'")),
    ("plain class", lambda: Plain, 0, Raises(TypeError, "'type' object is not subscriptable")),
    ("builtin class", lambda: list, int, list.__class_getitem__(int) if interpreter.BUILTIN_CLASSES_SUBSCRIPTABLE
     else Raises(TypeError, "'type' object is not subscriptable")),
    ("abstract class", lambda: Abstract, 0, Raises(TypeError, "'ABCMeta' object is not subscriptable")),
    ("int", lambda: 5, 0, Raises(TypeError, "'int' object is not subscriptable")),
    ("object", object, 0, Raises(TypeError, "'object' object is not subscriptable")),
]


@pytest.mark.parametrize("make, key, expected", [row[1:] for row in GET_ITEM_ROWS],
                         ids=[row[0] for row in GET_ITEM_ROWS])
def test_get_item(make, key, expected):
    outcome(lambda: _probe.get_item(make(), key), expected)


# ---- is_true ---------------------------------------------------------------------------------------------

class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class Sized:
    def __len__(self):
        return -1


@pytest.mark.parametrize("obj, expected", [
    (True, True), (False, False), (None, False), (0, False), (2, True), ([], False), ([0], True), ("", False),
    (Truth(False), False),
    (Truth(ZeroDivisionError("truth")), Raises(ZeroDivisionError, "truth")),
    (Truth(1), Raises(TypeError, interpreter.bad_bool(Truth, "int"))),
    (Sized(), Raises(ValueError, "__len__() should return >= 0")),
])
def test_is_true(obj, expected):
    outcome(lambda: _probe.is_true(obj), expected)


# ---- exception_matches --------------------------------------------------------------------------------------

@pytest.mark.parametrize("given, cls, expected", [
    (KeyError, KeyError, True),
    (KeyError, LookupError, True),
    (KeyError, BaseException, True),
    (SubAttributeError, AttributeError, True),
    (KeyError, ValueError, False),
    (LookupError, KeyError, False),
    (KeyError, (ValueError, LookupError), True),
    (KeyError, int, False),
])
def test_exception_matches(given, cls, expected):
    assert _probe.exception_matches(given, cls) is expected


# ---- traceback entries and their code-object cache ------------------------------------------------------------

@pytest.fixture
def runtime():
    """A runtime-support module of the probe's own; the probe starts without one."""
    module = types.ModuleType("probe_runtime")
    _probe.set_runtime(module)
    yield module
    _probe.set_runtime(None)


def entry(function_name, native_line, source_line, without_constants=False):
    """The entry add_traceback appends, the last of the raised exception's traceback."""
    with pytest.raises(RuntimeError) as info:
        _probe.add_traceback(function_name, native_line, source_line, without_constants)
    assert str(info.value) == "probe failure"
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def test_traceback_entry_fields():
    tb = entry("probe.fields", 0, 1001)
    code = tb.tb_frame.f_code
    assert (code.co_filename, tb.tb_lineno, code.co_name) == (TRACEBACK_FILE, 1001, "probe.fields")
    assert code.co_firstlineno == 1001
    assert tb.tb_frame.f_globals is _probe.__dict__


@pytest.mark.parametrize("native_line, shown", [(0, "probe.early"), (110000 + 1950, None)])
def test_entry_before_the_shared_constants_exist(native_line, shown):
    # A failure early in the execute step, before the empty tuple and bytes are made, still gets its entry.
    tb = entry("probe.early", native_line, 1950, without_constants=True)
    code = tb.tb_frame.f_code
    assert (code.co_filename, tb.tb_lineno) == (TRACEBACK_FILE, 1950)
    if shown:
        assert code.co_name == shown
    else:
        assert re.match(native_name("probe.early", native_line), code.co_name)


def test_repeated_failures_share_one_code_object():
    first = entry("probe.repeat", 0, 1002).tb_frame.f_code
    assert entry("probe.repeat", 0, 1002).tb_frame.f_code is first
    assert entry("probe.repeat", 0, 1003).tb_frame.f_code is not first


def test_line_zero_is_never_cached():
    assert entry("probe.zero", 0, 0).tb_frame.f_code is not entry("probe.zero", 0, 0).tb_frame.f_code


def test_cache_keeps_many_lines_in_order():
    # Several growth steps, inserted out of order, each line found again afterwards.
    lines = [2000 + (i * 37) % 300 for i in range(300)]
    codes = {line: entry("probe.many", 0, line).tb_frame.f_code for line in lines}
    for line in sorted(lines, reverse=True):
        code = entry("probe.many", 0, line).tb_frame.f_code
        assert code is codes[line]
        assert code.co_firstlineno == line


def native_name(function_name, native_line):
    return r"^{} \({}:\d+\)$".format(re.escape(function_name),
                                     re.escape(_probe.native_source_name(native_line)))


def test_native_position_shown_without_runtime_module():
    native = 110000 + 1004
    tb = entry("probe.native", native, 1004)
    assert tb.tb_lineno == 1004
    assert re.match(native_name("probe.native", native), tb.tb_frame.f_code.co_name)
    assert entry("probe.native", native, 1004).tb_frame.f_code is tb.tb_frame.f_code
    assert entry("probe.native", 0, 1004).tb_frame.f_code.co_name == "probe.native"


def test_native_position_switch(runtime):
    native = 110000 + 1005
    plain = entry("probe.switch", native, 1005).tb_frame.f_code
    assert plain.co_name == "probe.switch"
    assert runtime.cline_in_traceback is False
    runtime.cline_in_traceback = True
    shown = entry("probe.switch", native, 1005)
    assert re.match(native_name("probe.switch", native), shown.tb_frame.f_code.co_name)
    assert shown.tb_lineno == 1005
    runtime.cline_in_traceback = False
    assert entry("probe.switch", native, 1005).tb_frame.f_code is plain


@pytest.mark.parametrize("value, on", [(1, True), ([], False), ("yes", True), (NoTruth(ZeroDivisionError("truth")), False)],
                         ids=["one", "empty list", "text", "exploding truth"])
def test_native_position_switch_values(runtime, value, on):
    native = 110000 + 1006
    runtime.cline_in_traceback = value
    name = entry("probe.values", native, 1006).tb_frame.f_code.co_name  # the pending exception is unchanged
    assert bool(re.match(native_name("probe.values", native), name)) is on
