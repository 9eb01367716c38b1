"""The method objects through which GenericRule's methods exist: attributes, binding, representation, pickling,
weak references and garbage collection."""
import copy
import gc
import inspect
import pickle
import re
import sys
import weakref

import pytest

import interpreter
from helpers import METHODS, GenericRule, Rule, StrSub, base, module_entries

ALIASES = {"__doc__": "func_doc", "__name__": "func_name", "__dict__": "func_dict", "__globals__": "func_globals",
           "__closure__": "func_closure", "__code__": "func_code", "__defaults__": "func_defaults"}
WRITABLE = ["__doc__", "__name__", "__qualname__", "__dict__", "__defaults__", "__kwdefaults__", "__annotations__",
            "__module__"]
READ_ONLY = ["__globals__", "func_globals", "__closure__", "func_closure", "__code__", "func_code", "_is_coroutine"]
CANONICAL = {alias: name for name, alias in ALIASES.items()}


class DictSub(dict):
    pass


class TupleSub(tuple):
    pass


@pytest.fixture
def rule():
    return Rule()


@pytest.fixture
def scratch():
    """A method object of the module to change: it lives for the process, so every writable attribute is put
    back afterwards, the contents of its dictionaries included."""
    m = GenericRule.__dict__["to_sql_str"]
    saved = {attr: getattr(m, attr) for attr in WRITABLE}
    contents = {attr: dict(saved[attr]) for attr in ("__dict__", "__annotations__")}
    try:
        yield m
    finally:
        for attr, value in saved.items():
            setattr(m, attr, value)
        for attr, items in contents.items():
            saved[attr].clear()
            saved[attr].update(items)


# --- reading ---------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("attr, expected", [
    ("__name__", "filter"),
    ("__qualname__", "GenericRule.filter"),
    ("__module__", "vostrel.common.rules.base"),
    ("__closure__", None),
    ("__defaults__", None),
    ("__kwdefaults__", None),
    ("__annotations__", {"df": "pd.DataFrame", "return": "pd.DataFrame"}),
])
def test_read(attr, expected):
    value = getattr(GenericRule.filter, attr)
    assert type(value) is type(expected) and value == expected


@pytest.mark.parametrize("name", METHODS)
def test_read_identities(name):
    m = GenericRule.__dict__[name]
    assert m.__globals__ is vars(base)
    assert m.__code__.co_name == name
    assert m.__name__ is sys.intern(name)  # interned
    assert m._is_coroutine is False
    for attr in ("__doc__", "__name__", "__dict__", "__annotations__"):
        assert getattr(m, attr) is getattr(m, attr), attr  # made once, then kept
    for attr, alias in ALIASES.items():
        assert getattr(m, alias) is getattr(m, attr), alias


def test_doc():
    assert GenericRule.__repr__.__doc__ is None
    assert GenericRule.__init__.__doc__ == "Initialize the rule"


@pytest.mark.parametrize("name, dictionary", [
    ("filter", {}),
    ("get_children", {"__isabstractmethod__": True}),
    ("to_pd_str", {"__isabstractmethod__": True}),
    ("to_sql_str", {"__isabstractmethod__": True}),
])
def test_instance_dictionary(name, dictionary):
    assert GenericRule.__dict__[name].__dict__ == dictionary


@pytest.mark.parametrize("func, signature", [
    (lambda r: GenericRule.filter, "(self, df: 'pd.DataFrame') -> 'pd.DataFrame'"),
    (lambda r: r.filter, "(df: 'pd.DataFrame') -> 'pd.DataFrame'"),
    (lambda r: GenericRule.get_augment_func, "(self, inverse: 'bool', **kwargs) -> 'Dict[str, Callable]'"),
    (lambda r: GenericRule.__repr__, "(self)"),
])
def test_introspected_like_a_function(rule, func, signature):
    assert str(inspect.signature(func(rule))) == signature


# --- writing and deleting --------------------------------------------------------------------------------------

def names_of(attr):
    """The attribute and its alias, if any."""
    canonical = CANONICAL.get(attr, attr)
    return [canonical] + ([ALIASES[canonical]] if canonical in ALIASES else [])


@pytest.mark.parametrize("attr, value", [
    ("__doc__", 5),
    ("func_doc", "text"),
    ("__name__", "renamed"),
    ("func_name", StrSub("renamed")),
    ("__qualname__", StrSub("Other.name")),
    ("__dict__", {"a": 1}),
    ("func_dict", DictSub(a=1)),
    ("__defaults__", (1,)),
    ("func_defaults", TupleSub((1,))),
    ("__kwdefaults__", {"a": 1}),
    ("__kwdefaults__", DictSub()),
    ("__annotations__", DictSub(x="y")),
    ("__module__", 5),
])
def test_write_is_stored(scratch, attr, value):
    setattr(scratch, attr, value)
    for name in names_of(attr):
        assert getattr(scratch, name) is value, name


@pytest.mark.parametrize("attr, value, message", [
    ("__name__", 1, "__name__ must be set to a string object"),
    ("func_name", None, "__name__ must be set to a string object"),
    ("__qualname__", b"q", "__qualname__ must be set to a string object"),
    ("__dict__", [], "setting function's dictionary to a non-dict"),
    ("func_dict", None, "setting function's dictionary to a non-dict"),
    ("__defaults__", [1], "__defaults__ must be set to a tuple object"),
    ("func_defaults", {}, "__defaults__ must be set to a tuple object"),
    ("__kwdefaults__", [], "__kwdefaults__ must be set to a dict object"),
    ("__annotations__", 1, "__annotations__ must be set to a dict object"),
])
def test_write_refused(scratch, attr, value, message):
    before = getattr(scratch, attr)
    with pytest.raises(TypeError) as info:
        setattr(scratch, attr, value)
    assert str(info.value) == message
    assert getattr(scratch, attr) is before


@pytest.mark.parametrize("attr, value", [
    ("__doc__", "text"),
    ("func_doc", "text"),
    ("__defaults__", (1,)),
    ("func_defaults", (1,)),
    ("__kwdefaults__", {"a": 1}),
    ("__module__", "elsewhere"),
])
def test_delete_stores_none(scratch, attr, value):
    setattr(scratch, attr, value)
    delattr(scratch, attr)
    for name in names_of(attr):
        assert getattr(scratch, name) is None, name


@pytest.mark.parametrize("attr, message", [
    ("__name__", "__name__ must be set to a string object"),
    ("func_name", "__name__ must be set to a string object"),
    ("__qualname__", "__qualname__ must be set to a string object"),
    ("__dict__", "function's dictionary may not be deleted"),
    ("func_dict", "function's dictionary may not be deleted"),
])
def test_delete_refused(scratch, attr, message):
    before = getattr(scratch, attr)
    with pytest.raises(TypeError) as info:
        delattr(scratch, attr)
    assert str(info.value) == message
    assert getattr(scratch, attr) is before


@pytest.mark.parametrize("attr", READ_ONLY)
@pytest.mark.parametrize("change", [lambda m, a: setattr(m, a, None), lambda m, a: delattr(m, a)],
                         ids=["write", "delete"])
def test_read_only(scratch, attr, change):
    before = getattr(scratch, attr)
    with pytest.raises(AttributeError):
        change(scratch, attr)
    assert getattr(scratch, attr) is before


@pytest.mark.parametrize("empty", [lambda m: delattr(m, "__annotations__"),
                                   lambda m: setattr(m, "__annotations__", None)], ids=["delete", "None"])
def test_annotations_emptied(scratch, empty):
    old = scratch.__annotations__
    assert old == {"return": "str"}
    empty(scratch)
    new = scratch.__annotations__
    assert new == {} and new is not old and scratch.__annotations__ is new


def test_other_attributes_go_to_the_dictionary(scratch):
    scratch.marker = 7
    assert scratch.__dict__["marker"] == 7
    scratch.__dict__["other"] = 8
    assert scratch.other == 8


def test_renaming_leaves_messages_alone():
    m = GenericRule.__repr__
    try:
        m.__name__ = "renamed"
        with pytest.raises(TypeError) as info:
            m()
        assert str(info.value) == "__repr__() takes exactly 1 positional argument (0 given)"
    finally:
        m.__name__ = "__repr__"


def test_instance_attribute_hides_method(rule):
    # no descriptor set: a method object is a non-data descriptor
    rule.filter = 5
    assert rule.filter == 5


# --- binding, representation, pickling, identity ---------------------------------------------------------------

def test_get_without_instance():
    m = GenericRule.__dict__["filter"]
    assert GenericRule.filter is m
    assert m.__get__(None, GenericRule) is m
    assert m.__get__(None, int) is m


def test_get_with_instance(rule):
    m = GenericRule.__dict__["filter"]
    first, second = rule.filter, rule.filter
    assert first is not second
    assert first.__func__ is m and second.__func__ is m and first.__self__ is rule
    bound = m.__get__(rule, int)  # the owner plays no part
    assert bound.__func__ is m and bound.__self__ is rule


REPR = re.compile(r"<norvathfunction (.*) at 0x([0-9a-fA-F]+)>\Z")


def test_repr(scratch):
    for m in (GenericRule.filter, scratch):
        shown = REPR.match(repr(m))
        assert shown and shown.group(1) == m.__qualname__ and int(shown.group(2), 16) == id(m)
        assert str(m) == repr(m)
    scratch.__qualname__ = "Other.name"
    assert REPR.match(repr(scratch)).group(1) == "Other.name"


@pytest.mark.parametrize("args", [(), (1, 2)])
def test_reduce(args):
    assert GenericRule.filter.__reduce__(*args) == "GenericRule.filter"


@pytest.mark.parametrize("roundtrip", [lambda m, p=p: pickle.loads(pickle.dumps(m, p))
                                       for p in range(pickle.HIGHEST_PROTOCOL + 1)] + [copy.copy, copy.deepcopy])
@pytest.mark.parametrize("name", ["filter", "to_pd_str", "__init__"])
def test_pickle_yields_the_same_object(name, roundtrip):
    m = GenericRule.__dict__[name]
    assert roundtrip(m) is m


def test_weak_reference_hash_and_equality():
    m = GenericRule.filter
    ref = weakref.ref(m)
    assert ref() is m
    assert hash(m) == object.__hash__(m)
    assert m == m and m != GenericRule.__repr__ and {m: 1}[GenericRule.__dict__["filter"]] == 1


def test_shared_type():
    kind = type(GenericRule.filter)
    assert all(type(GenericRule.__dict__[name]) is kind for name in METHODS)
    assert "{}.{}".format(kind.__module__, kind.__name__) == interpreter.SHARED_TYPE_NAME
    assert kind.__module__ == "_norvath_3_0a7"
    assert getattr(sys.modules["_norvath_3_0a7"], interpreter.SHARED_TYPE_NAME) is kind
    with pytest.raises(TypeError):
        kind()
    with pytest.raises(TypeError):
        type("Sub", (kind,), {})


def test_call_protocol_of_the_version():
    every_flag = (1 << 17) | (1 << 11)
    assert type(GenericRule.filter).__flags__ & every_flag == interpreter.METHOD_TYPE_CALL_FLAGS


# Every way of reaching a method gives the same result, or the same error with the same traceback entries:
# the call slot (m.__call__), a call of the method object, a call through the instance (no bound method from
# 3.9), and a call with a keyword dictionary (m(**d)).
@pytest.mark.parametrize("positional, keywords", [
    ((), {}), ((True,), {}), ((), {"inverse": True}), ((True,), {"inverse": True}), ((), {"extra": 1}),
    ((True,), {"extra": 1}), ((True, 2), {}), ((), {"inverse": True, "extra": 1}),
], ids=["none", "positional", "keyword", "twice", "missing", "extra", "too many", "keyword and extra"])
def test_call_paths_agree(rule, positional, keywords):
    method = GenericRule.__dict__["get_augment_func"]
    arguments = ", ".join([repr(a) for a in positional] + ["{}={!r}".format(k, v) for k, v in keywords.items()])
    texts = {"slot": "method.__call__(rule, {})".format(arguments),
             "object": "method(rule, {})".format(arguments),
             "instance": "rule.get_augment_func({})".format(arguments),
             "dict": "method(rule, *{!r}, **{!r})".format(positional, keywords)}
    outcomes = {}
    for name, text in texts.items():
        try:
            outcomes[name] = ("returned", eval(text, {"method": method, "rule": rule}))
        except Exception as exc:
            outcomes[name] = (type(exc).__name__, str(exc), module_entries(exc))
    assert len(set(map(repr, outcomes.values()))) == 1, outcomes


@pytest.mark.parametrize("call", [lambda r: GenericRule.filter(r, **{1: 2}),
                                  lambda r: r.filter(**{"df": None, 1: 2})], ids=["class", "bound"])
def test_keywords_must_be_strings(rule, call):
    with pytest.raises(TypeError) as info:
        call(rule)
    assert str(info.value) == "keywords must be strings"


# --- garbage collection ----------------------------------------------------------------------------------------

def test_traverse_reports_owned_references():
    m = GenericRule.filter
    # Read first: the dictionary and the annotations may come into being at the first read.
    owned = (m.__module__, m.__dict__, m.__name__, m.__qualname__, m.__doc__, m.__globals__, m.__code__,
             m.__annotations__)
    referents = gc.get_referents(m)
    for field in owned:
        assert any(r is field for r in referents), field


def test_cycle_through_dictionary_of_a_living_object(scratch, rule):
    scratch.me = scratch
    scratch.__annotations__["me"] = scratch
    gc.collect()
    assert scratch.me is scratch and scratch.__annotations__["me"] is scratch
    assert GenericRule.to_sql_str(rule) is None


def probe_factory():
    """make_method_object of the test-only extension under tests/probe, when it is built."""
    try:
        import _probe
    except ImportError:
        return None
    return getattr(_probe, "make_method_object", None)


@pytest.mark.parametrize("close_cycle", [
    lambda m: setattr(m, "me", m),
    lambda m: setattr(m, "__annotations__", {"me": m}),
    lambda m: setattr(m, "__defaults__", (m,)),
    lambda m: setattr(m, "__kwdefaults__", {"me": m}),
], ids=["dict", "annotations", "defaults", "kwdefaults"])
def test_cycle_is_collected(close_cycle):
    make = probe_factory()
    if make is None:
        pytest.skip("tests/probe is not built or has no make_method_object")
    m = make("Probe.victim")
    assert type(m) is type(GenericRule.filter)
    close_cycle(m)
    ref = weakref.ref(m)
    del m
    gc.collect()
    assert ref() is None


def test_a_cleared_method_object_stays_safe_to_read():
    # What a collector's clear leaves behind, read as a finaliser of the same cycle could read it: the code
    # object stays, names become empty, the cleared fields read None.
    make = probe_factory()
    if make is None:
        pytest.skip("tests/probe is not built or has no make_method_object")
    import _probe
    m = make("Probe.victim")
    m.note = 1
    code = m.__code__
    _probe.clear_method_object(m)
    assert (m.__qualname__, m.__name__, m.__reduce__()) == ("", "", "")
    assert repr(m).startswith("<norvathfunction  at 0x")
    assert m.__globals__ is None and m.__module__ is None
    assert m.__code__ is code and m.__dict__ == {}
    _probe.clear_method_object(m)  # a second clear finds nothing to release
    assert m.__qualname__ == ""


@pytest.mark.skipif(sys.version_info < (3, 14), reason="__annotate__ comes with 3.14")
@pytest.mark.parametrize("name", METHODS)
def test_annotations_reach_wrappers_and_annotationlib_as_for_python_methods(name):
    # A Python function whose annotations are the same texts, as the reference: its __annotate__ is None
    # without annotations, and every format of annotationlib answers the texts themselves.
    import annotationlib
    import functools

    method = getattr(GenericRule, name)
    annotations = dict(method.__annotations__)
    written = {}
    exec("def f(): pass", written)
    reference = written["f"]
    if annotations:
        exec("def f(): pass\nf.__annotate__ = lambda format: dict(%r) if format == 1 else "
             "(_ for _ in ()).throw(NotImplementedError)" % (annotations,), written)
        reference = written["f"]

    def seen(function):
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            pass
        formats = [annotationlib.get_annotations(function, format=f) for f in annotationlib.Format
                   if f != annotationlib.Format.VALUE_WITH_FAKE_GLOBALS]
        return wrapper.__annotations__, formats, function.__annotate__ is None

    assert seen(method) == seen(reference)
    assert seen(method)[0] == annotations
    assert str(inspect.signature(method)).count(":") == sum(1 for key in annotations if key != "return")
