"""__eq__: exact type, one-sided attribute test, the walk over __dict__ in its several shapes, failures."""
import abc

import pandas as pd
import pytest

import interpreter
from helpers import ItemsMapping, Mapped, Pair, Rule, module_entries, rule
from hostile import EndsWithStopSub, Grows, NeRaises, throw
from reentrancy import CollidingKey

NAN = float("nan")


class Sub(Rule):
    pass


class Sibling(Rule):
    pass


class Masquerade(Rule):
    @property
    def __class__(self):
        return Sub


class Lenient(abc.ABCMeta):
    def __ne__(cls, other):
        return False  # every two classes of this metaclass count as the same type


LenientA = Lenient("LenientA", (Rule,), {})
LenientB = Lenient("LenientB", (Rule,), {})

# left, right, whether they are equal
CASES = {
    "no attributes": (Rule(), Rule(), True),
    "same attributes": (rule(x=1, y="a"), rule(x=1, y="a"), True),
    "attribute order does not matter": (rule(x=1, y=2), rule(y=2, x=1), True),
    "left attributes a subset": (rule(x=1), rule(x=1, y=2), True),
    "left attributes a superset": (rule(x=1, y=2), rule(x=1), False),
    "different value": (rule(x=1), rule(x=2), False),
    "another type": (Rule(), 5, False),
    "another type, reflected": (5, Rule(), False),
    "subclass and base": (rule(Sub, x=1), rule(x=1), False),
    "base and subclass": (rule(x=1), rule(Sub, x=1), False),
    "sibling classes": (Sub(), Sibling(), False),
    "a class attribute that names another class": (Masquerade(), Sub(), False),
    "the metaclass decides the type test": (LenientA(), LenientB(), True),
    "one NaN object on both sides": (rule(x=NAN), rule(x=NAN), False),
    "equal child rules": (rule(c=[rule(x=1)]), rule(c=[rule(x=1)]), True),
    "unequal child rules": (rule(c={"k": rule(x=1)}), rule(c={"k": rule(x=2)}), False),
    "a difference before a Series": (rule(x=1, s=pd.Series([1, 2])), rule(x=2, s=pd.Series([1, 2])), False),
    "a Series missing on the right": (rule(s=pd.Series([1, 2])), rule(), False),
}


@pytest.mark.parametrize("left, right, expected", CASES.values(), ids=list(CASES))
def test_equality(left, right, expected):
    assert (left == right) is expected
    assert (left != right) is (not expected)


def test_nan_attribute_makes_a_rule_unequal_to_itself():
    r = rule(x=NAN)
    assert (r == r, r != r) == (False, True)


def test_rules_are_unhashable_unless_the_class_says_otherwise():
    with pytest.raises(TypeError, match="^unhashable type: 'Rule'$"):
        hash(Rule())
    hashable = type("Hashable", (Rule,), {"__hash__": object.__hash__})
    assert isinstance(hash(hashable()), int)


# A mapping stand-in whose items() answers the given object (called first, if callable).
Pairs = ItemsMapping.answering


class OwnItems(dict):
    def items(self):
        return [("a", 1)]


class Everything:
    def __contains__(self, key):
        return True

    def __getitem__(self, key):
        return 1


OTHER = {"a": 1, "b": 2}

# what __dict__ of the left rule yields, what it yields for the right one, whether they are equal
WALKS = {
    "dict subclass: its items, not its entries": (OwnItems(a=1, zzz=3), OTHER, True),
    "items as a list": (Pairs([("a", 1), ("b", 2)]), OTHER, True),
    "items as a tuple": (Pairs((("a", 1),)), OTHER, True),
    "items as a generator": (Pairs(lambda: (p for p in [("a", 1), ("b", 3)])), OTHER, False),
    "items as lists of two": (Pairs([["a", 1], ["b", 2]]), OTHER, True),
    "items of a tuple subclass": (Pairs([Pair(("a", 1))]), OTHER, True),
    "a StopIteration subclass ends the walk": (Pairs(lambda: EndsWithStopSub([("a", 1)])), OTHER, True),
    "missing key": (Pairs([("c", 1)]), OTHER, False),
    "membership and lookup through the protocol": ({"x": 1, "y": 1}, Everything(), True),
}


@pytest.mark.parametrize("left, right, expected", WALKS.values(), ids=list(WALKS))
def test_walk_over_mappings(left, right, expected):
    assert (Mapped(left) == Mapped(right)) is expected


def _growing():
    left = rule(x=1, g=Grows())
    left.g.owner = left
    return left, rule(x=1, g=0)  # the growing pair is the last one


def _failing_items():
    yield ("a", 1)
    raise KeyError("items")


def _series_truth_message():
    """pandas's own error for the truth value of a Series: its wording differs between pandas releases."""
    try:
        bool(pd.Series([1, 2]))
    except ValueError as exc:
        return str(exc)
    raise AssertionError("a Series of two values has a truth value")


SERIES_MESSAGE = _series_truth_message()

# (left, right) maker, exception, message, the module's entries outermost first
FAILURES = {
    "Series values": (lambda: (rule(s=pd.Series([1, 2])), rule(s=pd.Series([1, 2]))),
                      ValueError, SERIES_MESSAGE, [("__eq__", 49)]),
    "Series inside child rules": (lambda: (rule(c=[rule(s=pd.Series([1]))]), rule(c=[rule(s=pd.Series([1]))])),
                                  ValueError, SERIES_MESSAGE, [("__eq__", 49), ("__eq__", 49)]),
    "comparison raises": (lambda: (rule(v=NeRaises()), rule(v=1)), KeyError, "'compared'", [("__eq__", 49)]),
    "dictionary grows": (_growing, RuntimeError, "dictionary changed size during iteration", [("__eq__", 46)]),
    "right side has no __dict__": (lambda: (Mapped({}), Mapped()), AttributeError,
                                   "'Mapped' object has no attribute 'mapping'", [("__eq__", 45)]),
    "__dict__ is None": (lambda: (Mapped(None), Mapped({})), AttributeError,
                         "'NoneType' object has no attribute 'items'", [("__eq__", 46)]),
    "__dict__ without items": (lambda: (Mapped(5), Mapped({})), AttributeError,
                               "'int' object has no attribute 'items'", [("__eq__", 46)]),
    "right side without membership": (lambda: (Mapped({"k": 1}), Mapped(5)), TypeError,
                                      interpreter.not_a_container("int"), [("__eq__", 47)]),
    "item of one value": (lambda: (Mapped(Pairs([("a",)])), Mapped(OTHER)), ValueError,
                          "need more than 1 value to unpack", [("__eq__", 46)]),
    "item of no value": (lambda: (Mapped(Pairs([()])), Mapped(OTHER)), ValueError,
                         "need more than 0 values to unpack", [("__eq__", 46)]),
    "item of three values": (lambda: (Mapped(Pairs([("a", 1, 2)])), Mapped(OTHER)), ValueError,
                             "too many values to unpack (expected 2)", [("__eq__", 46)]),
    "list item of one value": (lambda: (Mapped(Pairs([["a"]])), Mapped(OTHER)), ValueError,
                               "need more than 1 value to unpack", [("__eq__", 46)]),
    "string item of three values": (lambda: (Mapped(Pairs(["abc"])), Mapped(OTHER)), ValueError,
                                    "too many values to unpack (expected 2)", [("__eq__", 46)]),
    "item that cannot be iterated": (lambda: (Mapped(Pairs([5])), Mapped(OTHER)), TypeError,
                                     "'int' object is not iterable", [("__eq__", 46)]),
    "items iterator fails": (lambda: (Mapped(Pairs(_failing_items)), Mapped(OTHER)), KeyError, "'items'",
                             [("__eq__", 46)]),
}


@pytest.mark.parametrize("make, exc, message, entries", FAILURES.values(), ids=list(FAILURES))
def test_failures_and_their_entries(make, exc, message, entries):
    left, right = make()
    with pytest.raises(exc) as info:
        left == right
    assert str(info.value) == message
    assert module_entries(info.value) == entries


# Rules that contain each other, and chains deeper than the recursion limit: test_stress.py.


def test_comparison_failing_against_a_mapping_that_is_not_a_dict():
    with pytest.raises(KeyError) as info:
        Mapped({"v": NeRaises()}) == Mapped(ItemsMapping({"v": 1}))
    assert str(info.value) == "'compared'"
    assert module_entries(info.value) == [("__eq__", 49)]


class Attributes(dict):
    """A __dict__ object with an instance dictionary of its own, which the fetch of its `items` probes."""


def probed_attributes():
    """An Attributes whose own dictionary holds a key colliding with "items", whose comparison raises."""
    attributes = Attributes()
    attributes.__dict__[CollidingKey("items", lambda: throw(KeyError("probed")))] = None
    return attributes


def test_a_failing_probe_of_the_dict_objects_own_dictionary():
    # Python's fetch of `self.__dict__.items` lets the probe's error through from 3.8 (3.7 swallows it and
    # takes dict.items), and so does the module's.
    try:
        probed_attributes().items()
        python_raises = False
    except KeyError:
        python_raises = True
    assert python_raises == interpreter.METHOD_PROBE_RAISES
    if not interpreter.METHOD_PROBE_RAISES:
        assert Mapped(probed_attributes()) == Mapped({})
        return
    with pytest.raises(KeyError) as info:
        Mapped(probed_attributes()) == Mapped({})
    assert str(info.value) == "'probed'"
    assert module_entries(info.value) == [("__eq__", 46)]


class Colliding:
    """A key of the other rule's instance dictionary that has the hash of the attribute name "a" and answers
    `equal` when the dictionary compares it with that name; records each comparison."""

    def __init__(self, equal):
        self.equal, self.compared, self.armed = equal, 0, False

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        if not self.armed:
            return False  # while the rules are built
        self.compared += 1
        if isinstance(self.equal, BaseException):
            raise type(self.equal)(*self.equal.args)  # a fresh one: a raised one keeps its traceback
        return self.equal


class Written(Rule):
    """__eq__ as written in Python: the reference for what the module's does."""

    def __eq__(self, other):
        if type(other) != type(self):
            return False
        other_dict = other.__dict__
        for k, v in self.__dict__.items():
            if k not in other_dict or v != other_dict[k]:
                return False
        return True


# The attributes of the two rules around the colliding key. The key has the hash of "a", which the left rule
# holds first; the right one holds the key last in its order of attributes but ahead of its own "a" among the
# probes of that hash, so the Python-written loop compares the key at its first lookup whatever follows.
# Layouts that start alike in both rules let the module walk both in step first.
LAYOUTS = {
    "nothing alike": ({"a": 1}, {}),
    "alike, then a difference": ({"a": 1, "b": 1, "c": 0}, {"a": 1, "b": 2}),
    "alike, then a value compared by its own code": ({"a": 1, "b": [1], "c": 0}, {"a": 1, "b": [1]}),
    "alike to the other's end": ({"a": 1, "b": 1, "c": 0}, {"a": 1, "b": 1}),
}


def colliding_pair(cls, equal, layout):
    left_attrs, right_attrs = LAYOUTS[layout]
    left, right, key = rule(cls, **left_attrs), cls(), Colliding(equal)
    vars(right)[key] = 1
    for name, value in right_attrs.items():
        setattr(right, name, value)
    # Taken out and put back: last in the walk of the dictionary, first of the probes that reach its hash.
    del vars(right)[key]
    vars(right)[key] = 1
    key.armed = True
    return left, right, key


def compare_as_written(equal, layout):
    """The outcome and the key's comparisons of the Python-written __eq__: (result or exception text, count)."""
    left, right, key = colliding_pair(Written, equal, layout)
    try:
        outcome = left == right
    except KeyError as exc:
        outcome = str(exc)
    return outcome, key.compared


@pytest.mark.skipif(interpreter.FREE_THREADED, reason=interpreter.NO_PLANTED_COLLISION)
@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("equal", [
    # Found: the membership test and the lookup each compare the key with the name.
    True,
    # Not found: the membership test alone (the same probes as the Python-written class).
    False,
    # The comparison raises at the membership test.
    KeyError("collision"),
], ids=["found", "not found", "comparison raises"])
def test_colliding_key_in_the_other_exact_dict(equal, layout):
    expected, comparisons = compare_as_written(equal, layout)
    # A lookup ends at the first comparison that answers true or raises; after one that answers false it
    # probes on, and may meet the key again as often as the hash's bits lead it there.
    if equal is True:
        assert comparisons == 2        # the membership test, then the lookup
    elif isinstance(equal, BaseException):
        assert comparisons == 1
    else:
        assert comparisons >= 1
    left, right, key = colliding_pair(Rule, equal, layout)
    if isinstance(equal, BaseException):
        with pytest.raises(KeyError) as info:
            left == right
        assert str(info.value) == expected
        assert module_entries(info.value) == [("__eq__", 47)]
    else:
        assert (left == right) is expected
    assert key.compared == comparisons


# Rules whose attributes the module may compare without the generic comparison, against the same rules of the
# Python-written class: every exact built-in kind, alike and not, at the first, a middle and the last place.
C_VALUES = [
    (1, 1), (1, 2), (-5, -5), (2 ** 40, 2 ** 40), (2 ** 40, 2 ** 40 + 1), (-(2 ** 70), -(2 ** 70)),
    (2 ** 70, -(2 ** 70)), (0, -0), (1, True), (1, 1.0), (1.5, 1.5), (NAN, NAN), (0.0, -0.0),
    ("abc", "abc"), ("abc", "abd"), ("ab", "abc"), ("é", "e"), ("\U0001F600", "\U0001F600"), ("", ""),
    (True, True), (True, False), (None, None), (None, 0), (b"x", b"x"), ((1,), (1,)),
]


def fresh_copy(value):
    """An equal object of the same type that is not `value` itself where the type makes new ones (the
    interpreter keeps one object for small ints, one-character strs, the empty str, bools and None)."""
    if type(value) is int:
        return int(str(value))
    if type(value) is str:
        return (value + "!")[:-1]
    if type(value) is float:
        return float(repr(value))
    if type(value) is bytes:
        return bytes(bytearray(value))
    if type(value) is tuple:
        return tuple(list(value))
    return value


@pytest.mark.parametrize("place", [0, 1, 2])
@pytest.mark.parametrize("a, b", C_VALUES, ids=[repr(pair) for pair in C_VALUES])
def test_values_compared_in_c_agree_with_python(a, b, place):
    def pair(cls):
        values = [7, "s", 2.5]
        left, right = list(values), list(values)
        # A copy, so that identity does not decide where the written class would compare.
        left[place], right[place] = a, fresh_copy(b)
        return (rule(cls, **{"v%d" % i: v for i, v in enumerate(left)}),
                rule(cls, **{"v%d" % i: v for i, v in enumerate(right)}))
    expected = pair(Written)
    got = pair(Rule)
    assert (got[0] == got[1]) is (expected[0] == expected[1])


# A comparison that runs code ends the one-lookup shortcut, whichever branch ran it: here the left rule's
# str-subclass key takes the general branch, and its value's __ne__ swaps the right rule's "b" for a key that
# equals "b" once. The Python-written loop finds it with `k in other_dict` and misses it with `other_dict[k]`.
class StrKey(str):
    pass


class EqualsOnce:
    def __init__(self):
        self.left = None  # armed once in place: putting it in may compare it with "b" (3.14 keeps the key)

    def __hash__(self):
        return hash("b")

    def __eq__(self, other):
        if self.left is None:
            return False
        self.left -= 1
        return self.left == 0


class SwapsB:
    def __init__(self):
        self.right = None

    def __ne__(self, other):
        attrs = vars(self.right)
        key = EqualsOnce()
        attrs[key] = attrs.pop("b")
        key.left = 1
        return False


@pytest.mark.parametrize("cls", [Written, Rule], ids=["written", "module"])
def test_code_run_by_a_general_comparison_ends_the_one_lookup_shortcut(cls):
    left, right, swap = cls(), rule(cls, a=0, b=1), SwapsB()
    swap.right = right
    vars(left)[StrKey("a")] = swap
    left.b = 1
    with pytest.raises(KeyError) as info:
        left == right
    assert str(info.value) == "'b'"
    if cls is Rule:
        assert module_entries(info.value) == [("__eq__", 49)]
