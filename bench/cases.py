"""The benchmark cases.

Every case times one statement against the native base class ("native") and against the Python baseline
("baseline"); the evaluation cases also time the bare pandas work the rule stands for ("raw"). The concrete
rules are ordinary Python subclasses compiled from one source for either base, so the two sides differ only
in the base class they inherit from.
"""
import collections
import functools
import sys

import numpy as np
import pandas as pd

import baseline
from vostrel.common.rules import base as native_module

BASES = collections.OrderedDict([
    ("native", native_module.GenericRule),
    ("baseline", baseline.GenericRule),
])

# The expression the comparison rule renders, as the raw pandas variant evaluates it.
COMPARE_TEXT = "df.x > 0"


# The concrete rules, compiled as module-level source once per base class. (Classes made inside a function
# would give their methods the nested-code flag, which keeps the interpreter, and any native caller, off
# its fast path for calling a Python function: real rules are module-level classes.)
RULES_SOURCE = '''
class CompareRule(Base):
    """Keeps the rows whose x is positive."""

    def get_children(self):
        return []

    def to_pd_str(self, df_name):
        return df_name + ".x > 0"

    def to_sql_str(self):
        return "x > 0"

class AttrRule(Base):
    """A leaf rule with `n` plain attributes."""

    def __init__(self, n):
        for i in range(n):
            setattr(self, "a%d" % i, i * 1000 + 7)

    def get_children(self):
        return []

    def to_pd_str(self, df_name):
        return df_name + ".a0 > 0"

    def to_sql_str(self):
        return "a0 > 0"

class OtherAttrRule(AttrRule):
    """Same attributes as AttrRule, another class."""

class NodeRule(Base):
    """A composite rule as rule trees hold them: a few scalars and a list of child rules."""

    def __init__(self, name, children):
        self.name = name
        self.op = "and"
        self.threshold = 0.5
        self.children = children

    def get_children(self):
        return self.children

    def to_pd_str(self, df_name):
        return " & ".join("(%s)" % c.to_pd_str(df_name) for c in self.children)

    def to_sql_str(self):
        return " AND ".join(c.to_sql_str() for c in self.children)

class TreeRule(Base):
    """An inner rule of a set_meta tree: inherits set_meta."""

    def __init__(self, children):
        self.children = children

    def get_children(self):
        return self.children

    def to_pd_str(self, df_name):
        return "True"

    def to_sql_str(self):
        return "TRUE"

class LeafRule(Base):
    """A leaf of a set_meta tree: overrides set_meta to keep the metadata."""

    def get_children(self):
        return []

    def to_pd_str(self, df_name):
        return "True"

    def to_sql_str(self):
        return "TRUE"

    def set_meta(self, df_meta):
        self.df_meta = df_meta

class StubRule(CompareRule):
    """Answers a fixed key from _is_valid, so that filter's own work is all that is timed."""

    def _is_valid(self, df):
        return 0
'''
RULE_NAMES = ("CompareRule", "AttrRule", "OtherAttrRule", "NodeRule", "TreeRule", "LeafRule", "StubRule")


@functools.lru_cache(maxsize=None)
def rule_classes(base):
    """The concrete rules of the cases, built on `base`."""
    namespace = {"Base": base, "__name__": "bench_rules_" + base.__module__.replace(".", "_")}
    exec(compile(RULES_SOURCE, "<bench rules on %s>" % base.__module__, "exec"), namespace)
    return {name: namespace[name] for name in RULE_NAMES}


class StubFrame:
    """Stands in for a data frame: its `loc` answers the one key StubRule._is_valid gives."""

    def __init__(self):
        self.loc = {0: "selected rows"}


@functools.lru_cache(maxsize=None)
def make_frame(rows):
    """One frame per size, shared by every variant so that all of them read the same memory."""
    rng = np.random.RandomState(rows)
    return pd.DataFrame({"x": rng.standard_normal(rows), "y": rng.randint(0, 100, rows)})


def eq_tree(classes, depth, fanout=3, name="r"):
    """A rule tree `depth` levels deep, each inner rule with `fanout` children."""
    if depth == 1:
        return classes["AttrRule"](3)
    return classes["NodeRule"](name, [eq_tree(classes, depth - 1, fanout, "%s.%d" % (name, i))
                                      for i in range(fanout)])


def meta_tree(classes, n):
    """A complete binary tree of `n` rules, numbered breadth first; the childless ones are leaves."""
    nodes = [None] * n
    for i in reversed(range(n)):
        kids = [nodes[j] for j in (2 * i + 1, 2 * i + 2) if j < n]
        nodes[i] = classes["TreeRule"](kids) if kids else classes["LeafRule"]()
    return nodes[0]


Goal = collections.namedtuple("Goal", "against max_ratio")

VERSION = sys.version_info[:2]


def by_version(table):
    """The goal of the newest version in `table` (first version -> ratio) that is not newer than this one:
    from 3.9 the interpreter's calls are cheaper, and from 3.11 Python-to-Python calls cost a fraction of a
    call into Python from native code, so the goals of the call-bound cases move with the version."""
    return table[max(v for v in table if v <= VERSION)]


class Case:
    """One statement at one size. `build(label)` answers the statement and its names for a variant."""

    def __init__(self, group, name, size, unit, stmt, make_env, goal=None, raw_stmt=None, note=None):
        self.group = group
        self.name = name
        self.size = size
        self.unit = unit
        self.stmt = stmt
        self.make_env = make_env
        self.goal = goal
        self.raw_stmt = raw_stmt
        self.note = note

    @property
    def id(self):
        return self.name if self.size is None else "%s/%d" % (self.name, self.size)

    @property
    def labels(self):
        labels = list(BASES)
        if self.raw_stmt is not None:
            labels.append("raw")
        return labels

    def build(self, label):
        if label == "raw":
            return self.raw_stmt, self.make_env(None, None)
        base = BASES[label]
        return self.stmt, self.make_env(base, rule_classes(base))


def evaluation_cases(sizes):
    cases = []
    for rows in sizes:
        def env(base, classes, rows=rows):
            e = {"df": make_frame(rows), "pd": pd, "text": COMPARE_TEXT}
            if classes is not None:
                e["r"] = classes["CompareRule"]()
            return e
        goal = Goal("raw", 1.02) if rows >= 10 ** 5 else None
        cases.append(Case("evaluation", "filter", rows, "rows", "r.filter(df)", env, goal,
                          raw_stmt='df.loc[eval(text, {"df": df, "pd": pd})]'))
        cases.append(Case("evaluation", "_is_valid", rows, "rows", "r._is_valid(df)", env, goal,
                          raw_stmt='eval(text, {"df": df, "pd": pd})'))
    return cases


def equality_cases(attr_counts):
    cases = []
    for n in attr_counts:
        def env(base, classes, n=n):
            return {"a": classes["AttrRule"](n), "b": classes["AttrRule"](n)}
        cases.append(Case("equality", "eq_equal", n, "attributes", "a == b", env,
                          Goal("baseline", 0.5) if n >= 10 else None))

    def env_other(base, classes):
        return {"a": classes["AttrRule"](10), "b": classes["OtherAttrRule"](10)}
    cases.append(Case("equality", "eq_other_type", None, None, "a == b", env_other, Goal("baseline", 0.5),
                      note="rules of two sibling classes, 10 attributes each"))

    def env_tree(base, classes):
        return {"a": eq_tree(classes, 3), "b": eq_tree(classes, 3)}
    cases.append(Case("equality", "eq_tree3", None, None, "a == b", env_tree,
                      note="two equal trees, 3 levels, fan-out 3 (13 rules)"))
    return cases


def composition_cases(sizes):
    cases = []
    for n in sizes:
        def env(base, classes, n=n):
            return {"r": meta_tree(classes, n), "meta": object()}
        cases.append(Case("composition", "set_meta", n, "rules", "r.set_meta(meta)", env,
                          Goal("baseline", by_version({(3, 7): 0.75, (3, 11): 1.00})) if n >= 10 ** 3 else None,
                          note="complete binary tree; leaves override set_meta"))
    return cases


def call_cases():
    def env(base, classes):
        return {"r": classes["CompareRule"](), "s": classes["StubRule"](), "df": StubFrame(),
                "GenericRule": base}
    positional = Goal("baseline", by_version({(3, 7): 1.10, (3, 9): 0.80}))
    keyword = Goal("baseline", by_version({(3, 7): 1.20, (3, 9): 0.90}))
    filter_positional = Goal("baseline", by_version({(3, 7): 1.10, (3, 9): 1.00}))
    filter_keyword = Goal("baseline", by_version({(3, 7): 1.20, (3, 9): 1.00}))
    rows = [
        ("len", "len(r)", positional),
        ("repr", "repr(r)", positional),
        ("get_augment_func_pos", "r.get_augment_func(True)", positional),
        ("get_augment_func_kw", "r.get_augment_func(inverse=True, extra=1)", keyword),
        ("to_pd_str_unbound", "GenericRule.to_pd_str(r, 'df')", Goal("baseline", 1.10)),
        ("filter_pos", "s.filter(df)", filter_positional),
        ("filter_kw", "s.filter(df=df)", filter_keyword),
    ]
    return [Case("calls", name, None, None, stmt, env, goal,
                 note="stub _is_valid and frame" if name.startswith("filter") else None)
            for name, stmt, goal in rows]


def all_cases():
    return (evaluation_cases([10 ** 3, 10 ** 4, 10 ** 5, 10 ** 6])
            + equality_cases([1, 10, 100])
            + composition_cases([10, 10 ** 3, 10 ** 4, 10 ** 5])
            + call_cases())
