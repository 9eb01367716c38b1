"""What the interpreter itself says and sets, where that differs between CPython versions.

The module's own messages are the same on every version; the tests compare some results with what the
interpreter produces (its messages for Python functions, built-ins and abstract classes, the flags its code
constructor adds, its errors for odd source text). Each entry lists, by the first version that has it, what
the interpreter running the tests gives.
"""
import sys
import sysconfig

VERSION = sys.version_info[:2]
# A free-threaded build (configure --disable-gil, 3.13t and later): its collector, reference counts and dict
# internals differ from those of the builds with the GIL, whatever the version.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# Why fixtures that rest on the collector, the dictionary layout or reference counts of a build with the GIL
# are not run on a free-threaded build.
NO_FINALISER_TRAP = ("the collector of a free-threaded build runs at no chosen allocation: a finaliser "
                     "trap never fires")
NO_PLANTED_COLLISION = ("a free-threaded build's instance dictionaries do not probe the planted key first: "
                        "the Python-written loop compares it zero times, and the case is not reached")
NO_GC_PRESSURE = ("a free-threaded build's collector stops every thread for each collection and, as from 3.12 "
                  "with the GIL, runs only where the evaluation loop checks for it: the suite under a threshold "
                  "of 1 takes ten times as long there and reaches no allocation the 3.14 run does not")
DEFERRED_REFCOUNTS = ("a free-threaded build counts references to classes and functions in deferred, "
                      "per-thread parts: sys.getrefcount does not show a kept reference")


def by_version(table):
    """The entry of the newest version in `table` (first version -> value) that is not newer than this one."""
    return table[max(v for v in table if v <= VERSION)]


# Flags that the code constructor adds itself: CO_NOFREE (0x40) for a code without free or cell variables,
# until 3.11 drops the flag.
CODE_FLAGS_ADDED = by_version({(3, 7): 0x40, (3, 11): 0})

# Where a code object shows its line table: co_lnotab until 3.9, then co_linetable (co_lnotab is deprecated
# from 3.12 and warns on every read).
LINE_TABLE_ATTRIBUTE = by_version({(3, 7): "co_lnotab", (3, 10): "co_linetable"})

# The name under which the module registers its method-object type: from 3.9 the type takes calls through
# vectorcall, another call contract than 3.7's, and so a name of its own (the registry module stays).
SHARED_TYPE_NAME = by_version({(3, 7): "_norvath_3_0a7.norvath_function_or_method",
                               (3, 9): "_norvath_3_0a7.norvath_function_or_method_vectorcall"})

# The call-protocol flags of the method-object type: Py_TPFLAGS_METHOD_DESCRIPTOR from 3.8, so that the
# interpreter's obj.method(...) makes no bound method, and Py_TPFLAGS_HAVE_VECTORCALL from 3.9, where the
# interpreter calls a method object straight from the vector of a call.
METHOD_TYPE_CALL_FLAGS = by_version({(3, 7): 0, (3, 8): 1 << 17, (3, 9): (1 << 17) | (1 << 11)})

# The stack size of a code object made with size 0: from 3.13 the constructor makes it at least 1.
EMPTY_CODE_STACK_SIZE = by_version({(3, 7): 0, (3, 13): 1})

# Comparing two chains of objects 100 000 deep with the recursion limit raised: from 3.12 each comparison also
# counts against a fixed budget of native calls that sys.setrecursionlimit does not raise, for Python classes
# and the module's alike, so the comparison ends in RecursionError whatever the limit; from 3.14 that check
# measures the thread's stack instead, and on a large stack the comparison completes again.
DEEP_COMPARISON_OUTCOME = by_version({(3, 7): "returned", (3, 12): "RecursionError", (3, 14): "returned"})

# How many levels less than the Python class a recursion through the module may reach where the interpreter's
# fixed native budget bounds it (3.12 and 3.13): the module pays that budget for its outermost level as if
# native code had entered it, since Python code may have (a == b).
OUTERMOST_LEVEL_SLACK = by_version({(3, 7): 0, (3, 12): 2, (3, 14): 0})

# The class the interpreter's method call hands a descriptor's __get__ when the instance-dictionary probe moved
# the object to another class: the class after the probe up to 3.13, from 3.14 the one the descriptor was found
# on (the module's calls follow the interpreter; the same fixture written as plain Python code, a.m(),
# crashes 3.14.10 and 3.15.2 themselves, so it is not run there).
DESCRIPTOR_GET_OWNER = by_version({(3, 7): "after the probe", (3, 14): "before the probe"})

# Whether the collector, made due by an allocation, runs before a call binds its arguments (up to 3.13, at the
# allocation of the keyword conversion's names tuple or at the next check of the evaluation loop) or only later
# in the call (from 3.14, in the called method's own Python code).
COLLECTOR_RUNS_BEFORE_BINDING = by_version({(3, 7): True, (3, 14): False})

# Whether a call m(**d) hands the method's call slot the caller's own dictionary d (up to 3.8), or, from 3.9, a
# vector with names that the interpreter made from a copy of d (the compiler's BUILD_MAP and DICT_MERGE): then
# no finaliser can change the dictionary that a keyword conversion walks.
CALL_PASSES_CALLERS_DICT = by_version({(3, 7): True, (3, 9): False})
NO_CALLERS_DICT = ("from 3.9 a call m(**d) passes the method a vector made from a copy of d: no finaliser can "
                   "change the dictionary that the module's keyword conversion walks")

# Whether a finaliser trap armed just before GenericRule.set_meta(*(), **d) on a rule without children fires
# inside the call: up to 3.10 at the allocation of the names tuple, from 3.14 at a check of the evaluation loop
# in the rule's get_children. On 3.11 to 3.13 the call makes no allocation at which the collector runs
# (measured on 3.11.7, 3.12.1 and 3.13.0).
COLLECTOR_RUNS_IN_CHILDLESS_KEYWORD_CALL = by_version({(3, 7): True, (3, 11): False, (3, 14): True})
NO_COLLECTION_IN_CHILDLESS_KEYWORD_CALL = ("on 3.11 to 3.13 a keyword call of set_meta on a rule without children "
                                           "allocates nothing at which the collector runs: the trap cannot fire")

# eval() of a text holding a NUL character.
NUL_IN_SOURCE = by_version({(3, 7): ValueError, (3, 11): SyntaxError})

# From 3.9 built-in classes such as list take a subscript (list[int]); before, subscribing one fails.
BUILTIN_CLASSES_SUBSCRIPTABLE = by_version({(3, 7): False, (3, 9): True})


def not_a_container(type_name):
    """The error of `x in y` where y's type supports neither membership nor iteration."""
    return by_version({(3, 7): "argument of type '{}' is not iterable",
                       (3, 14): "argument of type '{}' is not a container or iterable"}).format(type_name)


def type_name(cls):
    """A class as the interpreter's messages name it from 3.15 (%T): module and qualified name, the module left
    out for builtins and __main__."""
    if cls.__module__ in ("builtins", "__main__"):
        return cls.__qualname__
    return "{}.{}".format(cls.__module__, cls.__qualname__)


def bad_iterator(cls, result):
    """The error of iter(x) where the __iter__ of x's class `cls` answers a non-iterator of type `result`."""
    return by_version({(3, 7): "iter() returned non-iterator of type '{1}'",
                       (3, 15): "{0}.__iter__() must return an iterator, not {1}"}).format(type_name(cls), result)


def bad_bool(cls, result):
    """The error of a truth test of x where the __bool__ of x's class `cls` answers an object of type `result`."""
    return by_version({(3, 7): "__bool__ should return bool, returned {1}",
                       (3, 15): "{0}.__bool__() must return a bool, not {1}"}).format(type_name(cls), result)


def function_name(qualname):
    """The name of a Python function in the interpreter's call errors: its qualified name from 3.10."""
    return by_version({(3, 7): qualname.rpartition(".")[2], (3, 10): qualname})


def builtin_method_name(owner, name):
    """The name of a method of a built-in type in the interpreter's call errors."""
    return by_version({(3, 7): name, (3, 9): "{}.{}".format(owner, name)})


def descriptor_needs_argument(owner, name):
    """The error of a method descriptor of a built-in type called without self."""
    return by_version({(3, 7): "descriptor '{}' of '{}' object needs an argument".format(name, owner),
                       (3, 9): "unbound method {}.{}() needs an argument".format(owner, name)})


def abstract_instantiation(cls, methods):
    """The error of instantiating an abstract class, with its abstract methods in sorted order."""
    methods = sorted(methods)
    plural = "s" if len(methods) > 1 else ""
    return by_version({
        (3, 7): "Can't instantiate abstract class {} with abstract methods {}".format(cls, ", ".join(methods)),
        (3, 9): "Can't instantiate abstract class {} with abstract method{} {}".format(
            cls, plural, ", ".join(methods)),
        (3, 12): "Can't instantiate abstract class {} without an implementation for abstract method{} {}".format(
            cls, plural, ", ".join("'{}'".format(m) for m in methods)),
    })


# Whether a method fetch lets through the error of its instance-dictionary probe (a colliding key whose
# __eq__ raises): from 3.8; 3.7 swallows it and takes the class's method.
METHOD_PROBE_RAISES = VERSION >= (3, 8)

# Whether an import of a module already in sys.modules fails where the lookup of its __spec__ raises: from
# 3.13; up to 3.12 the module is taken as it is.
IMPORT_SPEC_LOOKUP_RAISES = VERSION >= (3, 13)

# Whether a function's frames see the builtins of the globals it was defined in, whatever the globals'
# __builtins__ becomes later: from 3.10; up to 3.9 each frame reads them anew.
FUNCTIONS_KEEP_BUILTINS = VERSION >= (3, 10)
