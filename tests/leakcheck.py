"""Reference and memory-block growth of calls repeated many times.

A path is a zero-argument callable that makes one call into the module and drops whatever that call
raised (see `dropping`): an exception kept alive would keep its traceback, whose frames hold the module
dictionary and every argument, and would count as a leak of its own.

`measure` warms a path up (the first failure at a site fills the traceback code-object cache, the
interpreter fills its free lists and type caches), then runs it in rounds with the collector paused.
Before and after each round the collector runs and the watched objects' reference counts and
`sys.getallocatedblocks()` are read. A leak grows in every round; a cache fills once; so a path leaks
when even its smallest round grows beyond the tolerance.
"""
import gc
import json
import os
import sys

WARMUP = 100
ROUND = 1000
ROUNDS = 3

# Growth allowed per round, beyond which a path counts as leaking. References: none at all on any
# watched object. Blocks: a handful, for the interpreter's own caches (free lists, the type attribute
# cache, dictionary key tables resized once); a leak of one block per call shows as ROUND blocks.
REF_TOLERANCE = 0
BLOCK_TOLERANCE = 16

# Under PYTHONMALLOC=malloc (the sanitizer run) the interpreter counts no blocks; AddressSanitizer
# watches memory there instead.
BLOCKS_COUNTED = sys.getallocatedblocks() > 0


def dropping(call, kind=Exception):
    """A path that makes the call and drops what it raised of class `kind` (a class or a tuple of them, as an
    except clause takes), traceback and all."""

    def path():
        try:
            call()
        except kind:
            pass

    return path


def outcome(call):
    """The class of the exception the call raises, or None; used to confirm a path does what it says."""
    try:
        call()
    except Exception as exc:
        return type(exc)
    return None


class Growth:
    """Smallest growth over the rounds, per watched label, and of the allocated blocks."""

    def __init__(self, path, calls, refs, blocks):
        self.path = path
        self.calls = calls
        self.refs = refs
        self.blocks = blocks

    def largest_ref(self):
        return max(self.refs.values(), default=0)

    def leaks(self):
        bad = ["refcount of {} +{}".format(label, n) for label, n in sorted(self.refs.items())
               if n > REF_TOLERANCE]
        if self.blocks > BLOCK_TOLERANCE:
            bad.append("allocated blocks +{}".format(self.blocks))
        return bad


# From 3.12 None, True, False, small ints and the like are immortal: their counts are fixed at a value far
# beyond any real count, and increments and decrements leave them alone, so they tell nothing of a leak.
# An extension built for the stable ABI of an earlier version increments the whole count, which moves such
# an object off that value; from then on the interpreter's own code, which skips immortal objects'
# decrements, makes its count grow with every use. Such objects are left out of the watch.
IMMORTAL_FLOOR = 1 << 30 if sys.version_info >= (3, 12) else None


def measure(name, path, watched, round_calls=ROUND, rounds=ROUNDS, warmup=WARMUP):
    """Runs `path` warmup + rounds * round_calls times; `watched` is a list of (label, object)."""
    if IMMORTAL_FLOOR is not None:
        watched = [(label, obj) for label, obj in watched if sys.getrefcount(obj) < IMMORTAL_FLOOR]
    objects = [obj for _, obj in watched]
    labels = [label for label, _ in watched]
    for _ in range(warmup):
        path()
    smallest_refs = None
    smallest_blocks = None
    was_enabled = gc.isenabled()
    try:
        for _ in range(rounds):
            gc.collect()
            before = [sys.getrefcount(obj) for obj in objects]
            blocks_before = sys.getallocatedblocks()
            gc.disable()
            for _ in range(round_calls):
                path()
            gc.enable()
            gc.collect()
            after = [sys.getrefcount(obj) for obj in objects]
            blocks = sys.getallocatedblocks() - blocks_before
            refs = [a - b for a, b in zip(after, before)]
            smallest_refs = refs if smallest_refs is None else [min(x, y) for x, y in zip(smallest_refs, refs)]
            smallest_blocks = blocks if smallest_blocks is None else min(smallest_blocks, blocks)
    finally:
        if was_enabled:
            gc.enable()
        else:
            gc.disable()
    # Labels may repeat (the same object watched under two names); keep the largest.
    per_label = {}
    for label, n in zip(labels, smallest_refs):
        per_label[label] = max(n, per_label.get(label, n))
    growth = Growth(name, warmup + rounds * round_calls, per_label, smallest_blocks)
    record("leak", path=name, calls=growth.calls, ref_growth=growth.largest_ref(), block_growth=growth.blocks)
    return growth


def record(kind, **data):
    """Appends one JSON line to $VOSTREL_RELIABILITY_SUMMARY, if set: figures for a run's report."""
    target = os.environ.get("VOSTREL_RELIABILITY_SUMMARY")
    if not target:
        return
    data["kind"] = kind
    with open(target, "a") as out:
        out.write(json.dumps(data) + "\n")
