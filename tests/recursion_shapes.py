"""Recursions that pass through the rule class, for measuring how deep each gets before it ends.

`shapes(GenericRule)` builds them over a rule base class, the native one or its Python copy (baseline.py),
so that the depth benchmark (bench/depth.py) and the tests measure the same recursions. A shape is a call that
recurses without end; its depth is the number of levels (calls of the counted Python method) made before
the recursion ended, in RecursionError or otherwise. The chains are finite: set_meta down a chain of rules
(100 000 unless said otherwise; the depth is the number of get_children calls), and the deepest pair of
nested rules that still compares (found by bisection): each rule holding the next in an attribute, or in a
list beside a leaf rule.
"""
import functools
import operator
import threading

CHAIN_LENGTH = 100000

# Chains this deep are never freed: freeing one in a small thread overflows some interpreters' own
# deallocation (CPython 3.13, for the Python class as for the module).
KEPT = []


def outcome(call, counter):
    """(outcome, depth) of a call: 'returned' or 'RecursionError', and the count the call left."""
    counter[0] = 0
    try:
        call()
        return ["returned", counter[0]]
    except RecursionError:
        return ["RecursionError", counter[0]]


def shapes(GenericRule, chain_length=CHAIN_LENGTH):
    """The recursions over GenericRule: name -> function answering [outcome, depth]."""
    calls = [0]

    class Rule(GenericRule):
        children = ()

        def get_children(self):
            calls[0] += 1
            return self.children

        def to_pd_str(self, df_name):
            return df_name

        def to_sql_str(self):
            return ""

    class Stub:
        loc = {}

    class PdCycle(Rule):
        def to_pd_str(self, df_name):
            calls[0] += 1
            return self._is_valid(None)

    class FilterCycle(Rule):
        def _is_valid(self, df):
            calls[0] += 1
            return self.filter(df)

    class SetMetaOverride(Rule):
        def get_children(self):
            return [self]

        def set_meta(self, df_meta):
            calls[0] += 1
            GenericRule.set_meta(self, df_meta)

    def from_native(make_iterator):
        # get_children hands set_meta an iterator that calls GenericRule.set_meta again from native code.
        class Cycle(Rule):
            def get_children(self):
                calls[0] += 1
                return make_iterator(self)
        return lambda: Cycle().set_meta(None)

    class Gt(Rule):
        def __init__(self, col, v):
            self.col = col
            self.v = v

    class And(Rule):
        def __init__(self, *rules):
            self.rules = list(rules)

        def get_children(self):
            return self.rules

    class Again:
        # A value of both rules' __dict__ whose != compares the two rules again.
        def __ne__(self, other):
            calls[0] += 1
            return self.pair[0] == self.pair[1]

    def ne_cycle():
        a, b = Rule(), Rule()
        a.v, b.v = Again(), Again()
        a.v.pair = b.v.pair = (a, b)
        return a == b

    def chain(depth):
        node = Rule()
        for _ in range(depth - 1):
            parent = Rule()
            parent.children = [node]
            node = parent
        KEPT.append(node)
        return node

    def nested(depth):
        node = Rule()
        node.child = None
        for _ in range(depth - 1):
            parent = Rule()
            parent.child = node
            node = parent
        KEPT.append(node)
        return node

    def and_tree(depth):
        # Each level's __dict__ holds a list of the level below and a leaf, as a reduce of And rules builds.
        node = functools.reduce(And, [Gt("x", i) for i in range(depth)])
        KEPT.append(node)
        return node

    def deepest(build):
        # The deepest pair of structures built by build(depth) that still compares.
        def compares(depth):
            try:
                return build(depth) == build(depth)
            except RecursionError:
                return False

        if compares(chain_length):
            return ["returned", chain_length]
        low, high = 1, chain_length
        while high - low > 1:
            mid = (low + high) // 2
            if compares(mid):
                low = mid
            else:
                high = mid
        return ["RecursionError", low]

    def set_meta_chain():
        root = chain(chain_length)
        return outcome(lambda: root.set_meta(None), calls)

    cycles = {
        "to_pd_str -> _is_valid": lambda: PdCycle()._is_valid(None),
        "_is_valid -> filter": lambda: FilterCycle().filter(Stub()),
        "set_meta override": lambda: SetMetaOverride().set_meta(None),
        "get_children through map": from_native(lambda self: map(GenericRule.set_meta, [self], [None])),
        "get_children through partial": from_native(
            lambda self: map(functools.partial(GenericRule.set_meta, self), [None])),
        "get_children through methodcaller": from_native(
            lambda self: map(operator.methodcaller("set_meta", None), [self])),
        "get_children through __call__": from_native(
            lambda self: map(GenericRule.set_meta.__call__, [self], [None])),
        "__eq__ through a value's __ne__": ne_cycle,
    }
    measured = {name: (lambda call=call: outcome(call, calls)) for name, call in cycles.items()}
    measured["set_meta chain"] = set_meta_chain
    measured["__eq__ chain"] = lambda: deepest(nested)
    measured["__eq__ through a list"] = lambda: deepest(and_tree)
    return measured


CYCLES = ["to_pd_str -> _is_valid", "_is_valid -> filter", "set_meta override", "get_children through map",
          "get_children through partial", "get_children through methodcaller", "get_children through __call__",
          "__eq__ through a value's __ne__"]
CHAINS = ["set_meta chain", "__eq__ chain", "__eq__ through a list"]


def in_thread(fn, stack):
    """fn() in a new thread with a stack of `stack` bytes."""
    threading.stack_size(stack)
    out = []
    thread = threading.Thread(target=lambda: out.append(fn()))
    thread.start()
    thread.join()
    threading.stack_size(0)
    return out[0]
