"""Argument binding and equality checked against small models, over generated calls and attributes.

The binding model follows the binder step by step: a wrong count first, then each parameter not given
by position looked up among the keywords (a missing one reports its index), then the keywords in order
(duplicate of a bound parameter, unexpected, or collected by get_augment_func). A call that binds runs
the body, whose result the model predicts from the bound values, so a value bound to the wrong slot
shows. Keyword names come interned, built at run time, as str subclasses and as non-strings; the call
goes through the class, through a bound method, or without any keyword dictionary.
"""
import sys
import types

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from helpers import DEF_LINE, PARAMS, GenericRule, ItemsMapping as Attrs, Mapped as MappingRule, Rule, StrSub
from helpers import count_message, module_entries
from leakcheck import record

NAMES = ["self", "df", "df_name", "other", "inverse", "df_meta", "kwargs", "x", "pd_str", "selff", ""]

PROFILE = settings(max_examples=300, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
COUNTS = {"binding": 0, "equality": 0}


@pytest.fixture(scope="module", autouse=True)
def report_counts():
    yield
    record("generated", **COUNTS)


# --- values: every generated argument is one of these -------------------------------------------------

SINK = []


class Sink:
    """The one child of every V: records what set_meta hands down, with the parent that handed it."""

    def __init__(self, parent):
        self.parent = parent

    def set_meta(self, df_meta):
        SINK.append((self.parent, df_meta))


class V(GenericRule):
    def __init__(self, tag):
        self.tag = tag

    def get_children(self):
        return [Sink(self)]

    def to_pd_str(self, df_name):
        assert df_name == "df"
        return "(df, {})".format(self.tag)

    def to_sql_str(self):
        return ""

    @property
    def loc(self):
        return Loc(self)

    def __repr__(self):
        return "V({})".format(self.tag)


class Loc:
    def __init__(self, frame):
        self.frame = frame

    def __getitem__(self, mask):
        return ("loc", self.frame, mask)


VALUES = [V(0), V(1), V(2), None]


class Error:
    def __init__(self, cls, message, line):
        self.cls, self.message, self.line = cls, message, line   # line None: no entry of the module

    def __repr__(self):
        return "Error({}, {!r}, {})".format(self.cls.__name__, self.message, self.line)


def bind_model(method, positional, keywords):
    """The bound values, or the Error the binder raises. `keywords`: the items of the keyword dictionary."""
    if any(not isinstance(k, str) for k, _ in keywords):
        return Error(TypeError, "keywords must be strings", None)
    params, line = PARAMS[method], DEF_LINE[method]
    n, nargs = len(params), len(positional)
    if not keywords:
        if nargs != n:
            return Error(TypeError, count_message(method, n, nargs), line)
        return list(positional)
    if nargs > n:
        return Error(TypeError, count_message(method, n, nargs), line)
    bound = list(positional) + [None] * (n - nargs)
    for i in range(nargs, n):
        found = [v for k, v in keywords if k == params[i]]
        if not found:
            return Error(TypeError, count_message(method, n, i), line)
        bound[i] = found[0]
    if len(keywords) > n - nargs:
        for k, _ in keywords:
            if k in params[nargs:]:
                continue
            if k in params[:nargs]:
                return Error(TypeError, "{}() got multiple values for keyword argument '{}'".format(method, k), line)
            if method != "get_augment_func":
                return Error(TypeError, "{}() got an unexpected keyword argument '{}'".format(method, k), line)
    return bound


def body_model(method, bound):
    """What the body answers for the bound values: ("value", x), ("log", x, entries) or an Error."""
    def missing(attr, line):
        return Error(AttributeError, "'NoneType' object has no attribute '{}'".format(attr), line)

    self = bound[0]
    if method in ("__init__", "get_children", "to_sql_str"):
        return ("value", None)
    if method == "__repr__":
        return ("value", "GenericRule()")
    if method == "__len__":
        return ("value", 1)
    if method == "get_augment_func":
        return ("value", {})
    if method == "to_pd_str":
        if bound[1] is None:
            return ("value", None)
        return Error(TypeError, "Argument 'df_name' has incorrect type (expected str, got V)", None)
    if method == "_is_valid":
        return missing("to_pd_str", 24) if self is None else ("value", (bound[1], self.tag))
    if method == "filter":
        if bound[1] is None:
            return missing("loc", 63)
        if self is None:
            return missing("_is_valid", 63)
        return ("value", ("loc", bound[1], (bound[1], self.tag)))
    if method == "__eq__":
        other = bound[1]
        if type(self) is not type(other):
            return ("value", False)
        if self is None:
            return missing("__dict__", 45)
        return ("value", self.tag == other.tag)
    if method == "set_meta":
        return missing("get_children", 78) if self is None else ("log", None, [(self, bound[1])])
    raise AssertionError(method)


def key_form(text, form):
    if form == "interned":
        return sys.intern(text)
    if form == "runtime":
        return "".join(list(text)) if len(text) != 1 else text
    if form == "subclass":
        return StrSub(text)
    return {"int": 1, "none": None, "bytes": text.encode(), "tuple": (text,)}[form]


NON_STRINGS = ["int", "none", "bytes", "tuple"]
def keyword_entries(method):
    """Names mostly the method's own parameters; one keyword in about twelve is not a string."""
    names = st.sampled_from(list(PARAMS[method]) * 3 + NAMES)
    forms = st.sampled_from(["interned"] * 5 + ["runtime"] * 4 + ["subclass"] * 2 + ["non-string"])
    nonstr = st.sampled_from(NON_STRINGS)
    entry = st.tuples(names, forms, nonstr, st.sampled_from(VALUES)).map(
        lambda e: (e[0], e[2] if e[1] == "non-string" else e[1], e[3]))
    return st.lists(entry, max_size=3)


def outcome_label(expected):
    if not isinstance(expected, Error):
        return "binds"
    for part in ("takes exactly", "multiple values", "unexpected keyword", "keywords must be strings",
                 "incorrect type"):
        if part in expected.message:
            return part
    return "body fails"


@pytest.mark.parametrize("method", sorted(PARAMS))
@PROFILE
@given(data=st.data(), style=st.sampled_from(["class", "bound", "bound", "no keyword dict"]))
def test_binding_matches_the_model(method, data, style):
    # Counts near the arity (less the receiver of a bound call) are the interesting ones.
    full = len(PARAMS[method]) - (style == "bound")
    near = [c for c in (full, full, full - 1, full - 1) if c >= 0]
    count = data.draw(st.sampled_from(near + [0, 1, 2, 3]), label="positional count")
    positional = data.draw(st.lists(st.sampled_from(VALUES), min_size=count, max_size=count), label="positional")
    entries = data.draw(keyword_entries(method), label="keywords")
    COUNTS["binding"] += 1
    func = vars(GenericRule)[method]
    keywords = {}
    for text, form, value in entries:
        keywords[key_form(text, form)] = value
    if style == "no keyword dict":
        keywords = {}
    args = list(positional)
    if style == "bound":
        receiver = VALUES[0]
        call = lambda: types.MethodType(func, receiver)(*positional, **keywords)   # noqa: E731
        args = [receiver] + args
    elif style == "no keyword dict":
        call = lambda: func(*positional)   # noqa: E731
    else:
        call = lambda: func(*positional, **keywords)   # noqa: E731

    expected = bind_model(method, args, list(keywords.items()))
    if not isinstance(expected, Error):
        expected = body_model(method, expected)
    event(outcome_label(expected))
    del SINK[:]
    try:
        result = call()
    except Exception as exc:
        assert isinstance(expected, Error), "raised {!r}, model says {!r}".format(exc, expected)
        assert type(exc) is expected.cls and str(exc) == expected.message, (exc, expected)
        entries_seen = module_entries(exc)
        if expected.line is None:
            assert entries_seen == []
        else:
            assert entries_seen[:1] == [(method, expected.line)]
        return
    assert not isinstance(expected, Error), "returned {!r}, model says {!r}".format(result, expected)
    if expected[0] == "log":
        assert result is None and SINK == expected[2]
    else:
        assert result == expected[1] and type(result) is type(expected[1])


# --- equality -----------------------------------------------------------------------------------------

NAN = float("nan")


class SubRule(Rule):
    pass


class DictSub(dict):
    pass


def build(cls, attrs, shape):
    if cls is MappingRule:
        return MappingRule(DictSub(attrs) if shape == "dict subclass" else Attrs(dict(attrs), shape))
    r = cls()
    for k, v in attrs.items():
        setattr(r, k, v)
    return r


def differ(v, w):
    """The model's value test: a rule held as a value compares by the model too."""
    if isinstance(v, GenericRule) and isinstance(w, GenericRule):
        return not eq_model(type(v), vars(v), type(w), vars(w))
    return v != w


def eq_model(left_cls, left, right_cls, right):
    if left_cls is not right_cls:
        return False
    for k, v in left.items():
        if k not in right or differ(v, right[k]):
            return False
    return True


def small_rule(tag):
    return build(Rule, {"t": tag}, None)


attr_values = st.one_of(st.sampled_from([0, 1, 1.0, True, "x", None, NAN, (1, 2), (NAN,)]),
                        st.integers(0, 2).map(small_rule))
attr_dicts = st.dictionaries(st.sampled_from(["a", "b", "c", "d"]), attr_values, max_size=4)


@PROFILE
@given(left=attr_dicts, right=attr_dicts, share=st.booleans(),
       classes=st.sampled_from(["same", "same", "same", "subclass", "base", "mapping", "number"]),
       shape=st.sampled_from(["list", "tuple", "iterator", "generator", "dict subclass"]))
def test_equality_matches_the_one_sided_model(left, right, share, classes, shape):
    COUNTS["equality"] += 1
    event(classes + (", shared keys" if share else ""))
    if share:
        right = dict(left, **right)         # right holds every attribute of left, some changed
    left_cls = {"subclass": SubRule, "mapping": MappingRule}.get(classes, Rule)
    right_cls = {"base": SubRule, "mapping": MappingRule}.get(classes, Rule)
    a = build(left_cls, left, shape)
    b = 5 if classes == "number" else build(right_cls, right, shape)
    expected = False if classes == "number" else eq_model(left_cls, left, right_cls, right)
    event("equal" if expected else "unequal")
    assert (a == b) is expected
    assert (a != b) is (not expected)
    assert GenericRule.__eq__(a, b) is expected
