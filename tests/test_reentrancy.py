"""Python code run in the middle of a native call: a colliding dictionary key, a finaliser at an allocation,
a metaclass hook. Each such code may free a class, change a dictionary being walked or drop a borrowed
object; the module must neither crash nor act on what it read before.

The first tests each pin one fault with the smallest fixture that shows it; the sweeps at the end drive the
fixtures through every method and every operation.
"""
import functools
import gc
import sys

import pandas as pd
import pytest

import vostrel.common.rules.base as base
from reentrancy import CollidingKey, FinaliserTrap, class_swapper, plant_before
import interpreter
from helpers import Rule, module_entries
from vostrel.common.rules.base import GenericRule
import baseline  # the same class written in Python

_probe = pytest.importorskip("_probe", reason="build it with: python tests/probe/setup_probe.py build_ext --inplace")


def rule_body(**extra):
    body = {"get_children": lambda self: [], "to_pd_str": lambda self, df_name: "df.x > 0",
            "to_sql_str": lambda self: "x > 0"}
    body.update(extra)
    return body


# ---- get_method: the class the object has after the instance-dictionary probe -------------------------------

class Recorder:
    """A non-data descriptor: the attribute fetched records the owner that __get__ was given."""

    def __init__(self):
        self.owners = []

    def __get__(self, obj, owner):
        if obj is not None:  # class creation reads it through the class
            self.owners.append(owner.__name__)
        return lambda *args: None


@pytest.mark.parametrize("name, call", [
    ("set_meta", lambda root: GenericRule.set_meta(root, None)),
    ("get_children", lambda rule: GenericRule.set_meta(rule, None)),
    ("_is_valid", lambda rule: GenericRule.filter(rule, pd.DataFrame({"x": [1]}))),
])
def test_method_fetch_passes_the_class_after_the_probe(name, call):
    recorder = Recorder()

    def make(class_name):
        return type(class_name, (GenericRule,), rule_body(**{name: recorder}))

    target = make("Before")()
    swap = class_swapper(target, lambda: make("After"))
    target.__dict__[CollidingKey(name, swap)] = None
    if name == "set_meta":
        root = type("Root", (GenericRule,), rule_body(get_children=lambda self: [target]))()
        call(root)
    else:
        try:
            call(target)
        except Exception:
            pass  # the recorded lambda is no mask; only the owner matters
    assert type(target).__name__ == "After", "the probe never compared the colliding key"
    assert recorder.owners == ["After" if interpreter.DESCRIPTOR_GET_OWNER == "after the probe" else "Before"]


@pytest.mark.parametrize("name, call, line", [
    ("set_meta", lambda target: GenericRule.set_meta(
        type("Root", (GenericRule,), rule_body(get_children=lambda self: [target]))(), None), 79),
    ("get_children", lambda target: GenericRule.set_meta(target, None), 78),
    ("_is_valid", lambda target: GenericRule.filter(target, pd.DataFrame({"x": [1]})), 63),
])
def test_missing_method_after_a_class_change_in_the_probe(name, call, line):
    class Plain:
        pass

    target = Plain()
    keep = Plain  # the old class stays alive, so that either can be named

    def swap():
        class Moved:
            pass
        target.__class__ = Moved

    target.__dict__[CollidingKey(name, swap)] = None
    with pytest.raises(AttributeError) as info:
        call(target)
    assert type(target).__name__ == "Moved", "the probe never compared the colliding key"
    # The class the fetch began with, as the interpreter names it.
    assert str(info.value) == "'Plain' object has no attribute '%s'" % name
    if sys.version_info >= (3, 10):
        assert (info.value.name, info.value.obj) == (name, target)
    assert module_entries(info.value)[-1][1] == line
    assert keep is Plain


# ---- get_item: the type named after the __class_getitem__ lookup, the sequence table held ------------------

def test_not_subscriptable_names_the_metaclass_after_the_lookup():
    class OtherMeta(type):
        pass

    class MovingMeta(type):
        def __getattr__(cls, name):
            cls.__class__ = OtherMeta
            raise AttributeError(name)

    Loc = MovingMeta("Loc", (), {})

    class Frame:
        x = 1
        loc = Loc

    rule = Rule()
    with pytest.raises(TypeError, match=r"^'OtherMeta' object is not subscriptable$") as info:
        rule.filter(Frame())
    assert module_entries(info.value)[0] == ("filter", 63)


@pytest.mark.parametrize("key_kind", ["index", "negative index"])
def test_sequence_subscription_survives_a_class_freed_by_index(key_kind):
    def make():
        return type("Seq", (_probe.SeqBase,), {})

    seq = make()(5)

    class Key:
        def __index__(self):
            seq.__class__ = make()
            gc.collect()
            return 2 if key_kind == "index" else -2

    assert _probe.get_item(seq, Key()) == (2 if key_kind == "index" else 3)


# ---- the keyword conversion: one walk of the caller's dictionary, after every allocation --------------------

class Leaf(GenericRule):
    def __init__(self, log, name):
        self.log, self.name = log, name

    get_children, to_pd_str, to_sql_str = (lambda self: [], lambda self, df_name: "x", lambda self: "x")

    def set_meta(self, df_meta):
        self.log.append((self.name, df_meta))


class Branch(Rule):
    def __init__(self, *children):
        self.children = list(children)

    def get_children(self):
        return self.children


def keyword_call_under_trap(kwargs, action, after=0):
    """GenericRule.set_meta(**kwargs) with the caller's own dict, a trap armed to run `action` at the
    collector run of the `after`-th allocation. The positional tuple is made beforehand, so the call itself
    allocates first in the keyword conversion."""
    no_args = ()
    function = GenericRule.set_meta
    # The names tuple of the conversion is then a fresh allocation, the first of the call.
    with FinaliserTrap(action, after, fresh=[len(kwargs)]) as trap:
        try:
            return function(*no_args, **kwargs), trap.fired
        except TypeError as exc:
            return exc, trap.fired


# Whether the finaliser runs at the names tuple's allocation, or only later (the tuple came from a free list;
# from 3.12 an allocation only schedules the collector), the call must bind one state of the dictionary whole.

@pytest.mark.skipif(interpreter.FREE_THREADED, reason=interpreter.NO_FINALISER_TRAP)
def test_keyword_call_binds_one_state_of_a_dictionary_a_finaliser_refills():
    log = []
    before, after = Branch(Leaf(log, "before")), Branch(Leaf(log, "after"))
    kwargs = {"self": before, "df_meta": "old"}
    # A call with other keys first, so that the names tuple of the conversion is allocated afresh.
    GenericRule.get_augment_func(self=before, inverse=True)

    def refill():  # the same keys in the other order: names of one state with values of the other mismatch
        kwargs.clear()
        kwargs.update(df_meta="new", self=after)

    result, fired = keyword_call_under_trap(kwargs, refill)
    assert fired
    assert result is None and log in ([("after", "new")], [("before", "old")])


@pytest.mark.skipif(interpreter.FREE_THREADED, reason=interpreter.NO_FINALISER_TRAP)
@pytest.mark.skipif(not interpreter.COLLECTOR_RUNS_IN_CHILDLESS_KEYWORD_CALL,
                    reason=interpreter.NO_COLLECTION_IN_CHILDLESS_KEYWORD_CALL)
def test_keyword_call_of_a_dictionary_emptied_by_a_finaliser_binds_nothing():
    kwargs = {"self": Branch(), "df_meta": "m"}
    GenericRule.get_augment_func(self=Branch(), inverse=True)
    result, fired = keyword_call_under_trap(kwargs, kwargs.clear)
    assert fired
    emptied = "set_meta() takes exactly 2 positional arguments (0 given)"
    if interpreter.COLLECTOR_RUNS_BEFORE_BINDING:
        assert str(result) == emptied
    else:
        # The finaliser ran after the binding: the call bound the whole state it began with.
        assert result is None


@pytest.mark.parametrize("make_key", [
    lambda: "".join(["inverse", "_", "spare"]),               # an exact str, not interned
    lambda: type("Name", (str,), {})("inverse_spare"),         # a str subclass
], ids=["plain str", "str subclass"])
def test_keyword_names_do_not_outlive_the_call(make_key):
    key = make_key()
    before = sys.getrefcount(key)
    GenericRule.get_augment_func(Rule(), True, **{key: 1})
    assert sys.getrefcount(key) == before


@pytest.mark.skipif(interpreter.FREE_THREADED, reason=interpreter.NO_FINALISER_TRAP)
@pytest.mark.skipif(not interpreter.CALL_PASSES_CALLERS_DICT, reason=interpreter.NO_CALLERS_DICT)
def test_heap_argument_vector_survives_a_dictionary_grown_by_a_finaliser():
    kwargs = {"k%d" % i: i for i in range(10)}
    kwargs.update(self=Rule(), inverse=True)

    def grow():
        kwargs.update(("g%d" % i, i) for i in range(20))

    with FinaliserTrap(grow, fresh=[len(kwargs)]) as trap:
        result = GenericRule.get_augment_func(**kwargs)
    assert trap.fired
    assert result == {}


# ---- module globals: a failed lookup updates no cache --------------------------------------------------------

def test_failed_global_lookup_leaves_the_cache_alone():
    df = pd.DataFrame({"x": [1, -1]})
    rule = type("PdRule", (Rule,), {"to_pd_str": lambda self, df_name: "pd.Series([True, False])"})()
    rule._is_valid(df)  # the cache holds pd

    def fail():
        raise KeyError("comparison failed")

    key = CollidingKey("pd", fail)
    namespace = vars(base)
    order = list(namespace)
    plant_before(namespace, key, "pd")
    try:
        with pytest.raises(KeyError, match="comparison failed") as info:
            rule._is_valid(df)
        assert module_entries(info.value) == [("_is_valid", 25)]
        assert list(rule._is_valid(df)) == [True, False]
    finally:
        del namespace[key]
        # The module's names back in their order, for the tests that read it.
        for name in order[order.index("pd"):]:
            namespace[name] = namespace.pop(name)


# ---- a None entry in sys.modules blocks the pandas import -----------------------------------------------------

def test_pandas_blocked_by_none_fails_the_load_at_line_4(python_result):
    result = python_result("""
        import sys
        sys.modules["pandas"] = None
        try:
            import vostrel.common.rules.base
        except ImportError as exc:
            report([type(exc).__name__, str(exc), frames(exc)[-1]])
    """)
    assert result[:2] == ["ModuleNotFoundError", "import of pandas halted; None in sys.modules"]
    assert result[2][1:] == [4, "init vostrel.common.rules.base"], result


# ---- eval sees the module's builtins, not the caller's -----------------------------------------------------

BASES = pytest.mark.parametrize("base_class", [GenericRule, baseline.GenericRule], ids=["native", "python"])


@BASES
def test_expression_sees_the_module_builtins_under_restricted_caller(base_class):
    rule = type("AbsRule", (base_class,), rule_body(to_pd_str=lambda self, df_name: "abs(df.x) > 1"))()
    df = pd.DataFrame({"x": [-2, 1, 3]})
    namespace = {"__builtins__": {}, "rule": rule, "df": df}
    exec("mask = rule._is_valid(df)", namespace)
    assert list(namespace["mask"]) == [True, False, True]


# ---- the registry adopts only a static type of its name -------------------------------------------------------

def test_registry_refuses_a_python_class_of_the_right_size(python_result):
    size = type(GenericRule.filter).__basicsize__
    result = python_result("""
        import sys, types
        registry = types.ModuleType("_norvath_3_0a7")
        slots = ({size} - object.__basicsize__) // 8
        fake = type({name!r}.split(".")[1], (), {{"__slots__": ["s%d" % i for i in range(slots)]}})
        assert fake.__basicsize__ == {size}, fake.__basicsize__
        setattr(registry, {name!r}, fake)
        sys.modules["_norvath_3_0a7"] = registry
        try:
            import vostrel.common.rules.base
        except TypeError as exc:
            report([str(exc), frames(exc)[-1]])
    """.format(size=size, name=interpreter.SHARED_TYPE_NAME))
    assert result[0] == "Shared Norvath type {} is not a static type of that name".format(interpreter.SHARED_TYPE_NAME)
    assert result[1][1:] == [1, "init vostrel.common.rules.base"]


# ---- the recursion budget: a native level spends what a Python one spends -------------------------------------

def python_rule_classes(base_class):
    class Leaf(base_class):
        def __init__(self, i):
            self.i = i

        def get_children(self):
            return []

        def to_pd_str(self, df_name):
            return "x"

        def to_sql_str(self):
            return "x"

    class And(Leaf):
        def __init__(self, left, right):
            self.left, self.right = left, right

        def get_children(self):
            return [self.left, self.right]

    return Leaf, And


def deepest(build, operation, limit=3000):
    """The largest n for which operation(build(n)) raises no RecursionError."""
    low, high = 1, limit
    while low < high:
        mid = (low + high + 1) // 2
        try:
            operation(build(mid))
            low = mid
        except RecursionError:
            high = mid - 1
    return low


def test_left_nested_rules_of_300_compare_equal():
    Leaf, And = python_rule_classes(GenericRule)
    left = functools.reduce(And, [Leaf(i) for i in range(300)])
    right = functools.reduce(And, [Leaf(i) for i in range(300)])
    assert left == right


@pytest.mark.parametrize("operation", [
    lambda pair: pair[0] == pair[1],
    lambda pair: pair[0].set_meta(None),
], ids=["__eq__", "set_meta"])
def test_native_recursion_ends_at_the_depth_of_the_python_class(operation):
    def builder(base_class):
        Leaf, And = python_rule_classes(base_class)

        def build(n):
            return tuple(functools.reduce(And, [Leaf(i) for i in range(n)]) for _ in range(2))
        return build

    native = deepest(builder(GenericRule), operation)
    python = deepest(builder(baseline.GenericRule), operation)
    assert native == python


# ---- messages of the method fetches in the bodies are those of obj.name -------------------------------------

LONG_NAME = "Rule" + "X" * 70


@pytest.mark.parametrize("name, call", [
    ("set_meta", lambda obj: GenericRule.set_meta(Branch(obj), None)),
    ("get_children", lambda obj: GenericRule.set_meta(obj, None)),
    ("_is_valid", lambda obj: GenericRule.filter(obj, pd.DataFrame({"x": [1]}))),
])
def test_missing_method_message_is_the_interpreters(name, call):
    obj = type(LONG_NAME, (), {})()
    with pytest.raises(AttributeError) as expected:
        getattr(obj, name)
    with pytest.raises(AttributeError) as info:
        call(obj)
    assert str(info.value) == str(expected.value)


# ---- __eq__ reads other_dict twice, as the Python class does --------------------------------------------------

def test_eq_consults_a_colliding_key_as_often_as_the_python_class():
    # A probe sequence may pass the key's slot more than once, so the count is the Python class's, not 2.
    counts = []
    for base_class in (GenericRule, baseline.GenericRule):
        cls = type("XRule", (base_class,), rule_body())
        left, right = cls(), cls()
        left.x = right.x = 1
        key = CollidingKey("x")
        plant_before(right.__dict__, key, "x")
        assert left == right
        counts.append(key.calls)
    assert counts[0] == counts[1] >= 2


# ---- the sweeps: every method, every operation, each fixture -------------------------------------------------

class StubLoc:
    def __getitem__(self, mask):
        return mask


class StubFrame:
    x = 1
    loc = StubLoc()


def sweep_methods():
    """(name, call(rule, other)) for every method of GenericRule, positional and through the keyword
    conversion with the caller's dict."""
    df = StubFrame()
    calls = [
        ("__init__", lambda r, o: GenericRule.__init__(r)),
        ("__repr__", lambda r, o: repr(r)),
        ("__len__", lambda r, o: len(r)),
        ("_is_valid", lambda r, o: r._is_valid(df)),
        ("get_children", lambda r, o: GenericRule.get_children(r)),
        ("to_pd_str", lambda r, o: GenericRule.to_pd_str(r, "df")),
        ("to_sql_str", lambda r, o: GenericRule.to_sql_str(r)),
        ("__eq__", lambda r, o: r == o),
        ("filter", lambda r, o: r.filter(df)),
        ("get_augment_func", lambda r, o: r.get_augment_func(True, extra=1)),
        ("set_meta", lambda r, o: r.set_meta("meta")),
    ]
    keyword = {
        "__init__": lambda r, o: {"self": r}, "__repr__": lambda r, o: {"self": r},
        "__len__": lambda r, o: {"self": r}, "_is_valid": lambda r, o: {"self": r, "df": df},
        "get_children": lambda r, o: {"self": r}, "to_pd_str": lambda r, o: {"self": r, "df_name": "df"},
        "to_sql_str": lambda r, o: {"self": r}, "__eq__": lambda r, o: {"self": r, "other": o},
        "filter": lambda r, o: {"self": r, "df": df},
        "get_augment_func": lambda r, o: {"self": r, "inverse": True, "extra": 1},
        "set_meta": lambda r, o: {"self": r, "df_meta": "meta"},
    }
    for name, call in calls:
        yield name, call
        make_kwargs = keyword[name]

        def keyword_call(r, o, name=name, make_kwargs=make_kwargs):
            kwargs = make_kwargs(r, o)
            return getattr(GenericRule, name)(**kwargs)
        yield name + "(**d)", keyword_call


def tree_classes():
    """Two interchangeable concrete rule classes with children and attributes, made afresh."""
    def body():
        return {
            "__init__": lambda self, children=(): self.__dict__.update(children=list(children), x=1),
            "get_children": lambda self: self.children,
            "to_pd_str": lambda self, df_name: "df.x > 0",
            "to_sql_str": lambda self: "x > 0",
        }
    return [type("Tree%d" % i, (GenericRule,), body()) for i in range(2)]


def mutations(rule, other):
    """Actions that change what a call is working on."""
    def swap_class():
        rule.__class__ = tree_classes()[0]

    def clear_attributes():
        rule.__dict__.clear()

    def drop_children():
        del rule.children[:]

    def rebind_pd():
        base.pd = base.pd

    return {"swap class": swap_class, "clear attributes": clear_attributes, "drop children": drop_children,
            "rebind pd": rebind_pd, "clear other": other.__dict__.clear}


def build_pair():
    """A rule with three children and an equal rule, all of one class."""
    Tree, _ = tree_classes()
    leaves = [Tree() for _ in range(3)]
    return Tree(leaves), Tree([Tree() for _ in range(3)])


def build_loners():
    """A rule whose class it alone holds (so that moving it frees the class), with children and an other rule
    of classes of their own."""
    Lone, Leaves = tree_classes()
    return Lone([Leaves() for _ in range(3)]), tree_classes()[0]()


@pytest.mark.skipif(interpreter.FREE_THREADED, reason=interpreter.NO_FINALISER_TRAP)
@pytest.mark.parametrize("name, call", list(sweep_methods()), ids=[n for n, _ in sweep_methods()])
def test_methods_survive_a_finaliser_at_every_allocation(name, call):
    fired_somewhere = False
    for mutation in mutations(*build_pair()):
        for after in range(16):
            rule, other = build_pair()
            action = mutations(rule, other)[mutation]
            with FinaliserTrap(action, after, fresh=[1, 2, 3, "dict"]) as trap:
                try:
                    call(rule, other)
                except (AttributeError, TypeError, KeyError, RuntimeError):
                    pass
            fired_somewhere |= trap.fired
    # Methods that build a namespace always give the collector a chance; the others may allocate nothing.
    # set_meta allocates where its calls need a bound method or an argument tuple: before the vector calls.
    allocating = ("_is_valid", "filter") + (("set_meta",) if not interpreter.METHOD_TYPE_CALL_FLAGS else ())
    assert fired_somewhere or name.split("(")[0] not in allocating
    if not fired_somewhere:
        pytest.skip("{} allocates no tracked object here: no finaliser can run inside it".format(name))


COLLIDING_NAMES = ["set_meta", "get_children", "_is_valid", "to_pd_str", "__dict__", "x", "children"]


@pytest.mark.parametrize("name, call", list(sweep_methods()), ids=[n for n, _ in sweep_methods()])
def test_methods_survive_a_colliding_key_that_frees_the_class(name, call):
    compared = False
    for colliding in COLLIDING_NAMES:
        for target, build in (("rule", build_pair), ("other", build_pair), ("rule", build_loners),
                              ("other", build_loners)):
            rule, other = build()
            victim = rule if target == "rule" else other
            key = CollidingKey(colliding, class_swapper(victim, lambda: tree_classes()[1]))
            if colliding in victim.__dict__:
                plant_before(victim.__dict__, key, colliding)
            else:
                victim.__dict__[key] = None
            try:
                call(rule, other)
            except (AttributeError, TypeError, KeyError, RuntimeError):
                pass
            compared |= key.calls > 0
    # The methods that look names up in a rule's dictionary: their own methods, the attributes compared, the
    # children. The others (the defaults, __repr__, __len__) read no name there.
    if name.split("(")[0] in ("_is_valid", "filter", "__eq__", "set_meta"):
        assert compared
    elif not compared:
        pytest.skip("{} looks no name up in a rule's dictionary: no colliding key is compared".format(name))


def operations():
    """(name, call) for the module's operations through the probe, on a fresh object of a fresh class."""
    return [
        ("get_attr", lambda obj, name: _probe.get_attr(obj, name)),
        ("lookup_attr", lambda obj, name: _probe.lookup_attr(obj, name)),
        ("get_method", lambda obj, name: _probe.get_method(obj, name)),
        ("call_method", lambda obj, name: _probe.call_method(obj, name)),
        ("call_method with arg", lambda obj, name: _probe.call_method(obj, name, 1)),
        ("fast_call", lambda obj, name: _probe.fast_call(getattr(type(obj), name), obj)),
        ("call_object", lambda obj, name: _probe.call_object(getattr(type(obj), name), (obj,), {"k": 1})),
        ("get_item", lambda obj, name: _probe.get_item(obj.__dict__, name)),
        ("unpack_pair", lambda obj, name: _probe.unpack_pair(iter([obj, name]))),
        ("is_true", lambda obj, name: _probe.is_true(obj)),
    ]


def operand_class():
    def method(self, *args, **kwargs):
        return args

    return type("Operand", (), {"method": method, "__bool__": lambda self: True, "value": property(lambda s: 1)})


@pytest.mark.parametrize("name, call", operations(), ids=[n for n, _ in operations()])
def test_operations_survive_reentrant_code(name, call):
    compared = fired = False
    for attribute in ("method", "value", "missing"):
        obj = operand_class()()
        key = CollidingKey(attribute, class_swapper(obj, operand_class))
        obj.__dict__[key] = None
        try:
            call(obj, attribute)
        except (AttributeError, TypeError, KeyError):
            pass
        compared |= key.calls > 0
        for after in range(8):
            obj = operand_class()()
            with FinaliserTrap(class_swapper(obj, operand_class), after) as trap:
                try:
                    call(obj, attribute)
                except (AttributeError, TypeError, KeyError):
                    pass
            fired |= trap.fired
    # The colliding key is compared by the operations that look the name up in the object's dictionary; the
    # finaliser runs where an operation allocates, which depends on the build and the version.
    assert compared == (not name.startswith(("fast_call", "call_object", "unpack_pair", "is_true")))
    if not (compared or fired):
        pytest.skip("{} looks no name up, and no finaliser ran inside it: {}".format(
            name, interpreter.NO_FINALISER_TRAP if interpreter.FREE_THREADED else "it allocates nothing here"))
