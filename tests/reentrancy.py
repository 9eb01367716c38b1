"""Fixtures that run Python code in the middle of a native call.

- CollidingKey: a non-str dictionary key with the hash of a name, so that a lookup of that name compares
  with it; the comparison runs an action.
- FinaliserTrap: a finaliser that the collector runs at a chosen allocation of a tracked object (a tuple, a
  dict, a frame ...) after the trap is armed; it runs an action.
- class_swapper / metaclass_swapper: actions that move an object to another class (or a class to another
  metaclass) and drop the last reference to the old one, so that a pointer read before is left dangling.

The release build shows most of these faults as wrong results; the sanitizer run of the suite shows every
use of a freed object.
"""
import gc


class CollidingKey:
    """A key with the hash of `name` that equals nothing. Every comparison counts itself in `calls`; the first
    runs `action`."""

    def __init__(self, name, action=None):
        self.name, self.action, self.calls = name, action, 0

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.calls += 1
        action, self.action = self.action, None
        if action is not None:
            action()
        return False

    def __repr__(self):
        return "CollidingKey(%r)" % (self.name,)


def plant_before(mapping, key, name):
    """Puts `key` into the dict `mapping` ahead of its entry `name` on their common probe sequence, so that a
    lookup of `name` compares with `key` first. The entry `name` keeps its value and moves to the end. The
    comparison that putting `name` back makes neither runs the key's action nor counts."""
    action, key.action = key.action, None
    value = mapping.pop(name)
    try:
        mapping[key] = None
    finally:
        mapping[name] = value
        key.action, key.calls = action, 0


def drained(kind):
    """Objects to hold while a test runs, taken from the interpreter's free list of `kind` (a tuple size, or
    "dict") until it is empty: the next object of that kind is then a fresh allocation, at which the collector
    can run."""
    if kind == "dict":
        return [{} for _ in range(100)]
    return [tuple([i] * kind) for i in range(2100)]


class FinaliserTrap:
    """Runs `action` from a finaliser at about the `after`-th allocation of a tracked object once armed
    (`with trap:`); 0 is the next one. `fired` tells whether it ran. Leaving the block disarms it.

    Tuples and dicts often come from the interpreter's free lists, which never start the collector; `fresh`
    names free lists to empty on arming (tuple sizes, "dict"), so that the next tuple of such a size, or the
    next dict, is a fresh allocation."""

    def __init__(self, action, after=0, fresh=()):
        self.action, self.after, self.fired = action, after, False
        self.fresh = fresh
        self.held = None
        self.saved = None
        self.closed = False

    def __enter__(self):
        trap = self

        class Bait:
            def __del__(self):
                trap.disarm()
                if not trap.fired and not trap.closed:
                    trap.fired = True
                    trap.action()

        self.saved = gc.get_threshold()
        first, second, third = self.saved
        enabled = gc.isenabled()
        gc.collect(0)  # garbage freed now cannot refill the free lists emptied next
        gc.disable()  # nor can a collection started by the emptying
        self.held = [drained(kind) for kind in self.fresh]
        bait = Bait()
        bait.cycle = bait
        del bait
        # `after` counts from the generation's count as it is now. (No call here may free a tuple of an
        # emptied size, as max(1, n) would: the free list would have one again.)
        threshold = gc.get_count()[0] + self.after
        gc.set_threshold(threshold if threshold > 0 else 1, second, third)
        if enabled:
            gc.enable()
        return self

    def disarm(self):
        if self.saved is not None:
            gc.set_threshold(*self.saved)

    def __exit__(self, *exc):
        self.disarm()
        self.closed = True
        self.held = None
        gc.collect(0)  # an unfired bait goes here, without its action
        return False


def class_swapper(obj, make_class):
    """An action that moves `obj` to a new class made by `make_class()` and drops the reference this module
    holds to its old class (the caller must hold none)."""

    def swap():
        obj.__class__ = make_class()
        gc.collect()

    return swap


def sibling_classes(base, make_body, count=2):
    """`count` distinct classes deriving from `base` with the namespace `make_body()` gives, named Rule0, Rule1,
    ...; each is referenced only by what the caller keeps."""
    return [type("Rule%d" % i, (base,), make_body()) for i in range(count)]
