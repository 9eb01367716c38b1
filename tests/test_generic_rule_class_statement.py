"""The class statement that builds GenericRule: bases, metaclass, namespace and the metaclass call.

The class-creation protocol with inputs this statement never has: test_probe_class_creation.py; what the class
body defines: test_generic_rule_class_body.py."""
import abc
import importlib.machinery
import importlib.util
import shutil

from helpers import ABSTRACT, CLASS_DOC, METHODS, MODULE as NAME, GenericRule, base


def test_class():
    assert isinstance(GenericRule, type) and type(GenericRule) is type(abc.ABC) is abc.ABCMeta
    assert GenericRule.__bases__ == (abc.ABC,) and base.ABC is abc.ABC
    assert GenericRule.__name__ == GenericRule.__qualname__ == "GenericRule"
    assert (GenericRule.__module__, GenericRule.__doc__) == (NAME, CLASS_DOC)
    assert GenericRule.__abstractmethods__ == frozenset(ABSTRACT)
    assert GenericRule.__dict__["__hash__"] is None
    # The namespace in its order; type() keeps __qualname__ out of the class dictionary. All bases are
    # classes, so there is no __orig_bases__.
    assert list(GenericRule.__dict__)[:2 + len(METHODS)] == ["__module__", "__doc__"] + METHODS
    assert "__orig_bases__" not in GenericRule.__dict__ and not hasattr(GenericRule, "__orig_bases__")


def test_metaclass_call(python_result):
    # The class statement takes its base from the module global ABC, so a stand-in for abc.ABC whose
    # metaclass records its call shows what the statement hands over.
    got = python_result("""
        import abc
        import pandas  # its own classes must not meet the stand-in
        calls = []

        class Recording(abc.ABCMeta):
            def __new__(mcls, *args, **kwargs):
                name, bases, namespace = args
                calls.append({"args": len(args), "kwargs": sorted(kwargs), "name": name,
                              "bases": [b is StandIn for b in bases], "namespace type": type(namespace).__name__,
                              "namespace": list(namespace), "qualname": namespace["__qualname__"],
                              "module": namespace["__module__"], "doc": namespace.get("__doc__")})
                return super().__new__(mcls, *args, **kwargs)

        class StandIn(metaclass=Recording):
            __slots__ = ()

        del calls[:]
        abc.ABC = StandIn
        import vostrel.common.rules.base as m
        report([calls, type(m.GenericRule) is Recording, m.GenericRule.__bases__ == (StandIn,)])
    """)
    assert got == [[{
        "args": 3, "kwargs": [], "name": "GenericRule", "bases": [True], "namespace type": "dict",
        "namespace": ["__module__", "__qualname__", "__doc__"] + METHODS,
        "qualname": "GenericRule", "module": NAME, "doc": "Base class mixin for generic rules",
    }], True, True]


def test_names_fixed_under_another_module_name(python_result, tmp_path):
    # The same library, loaded as other.pkg.sub.base: the relative import of metadata three levels up then
    # finds other.metadata.
    sub = tmp_path / "other" / "pkg" / "sub"
    sub.mkdir(parents=True)
    for package in (tmp_path / "other", tmp_path / "other" / "pkg", sub):
        (package / "__init__.py").write_text("")
    (tmp_path / "other" / "metadata.py").write_text("class DataFrameMeta:\n    pass\n")
    shutil.copy(importlib.util.find_spec(NAME).origin, str(sub / ("base" + importlib.machinery.EXTENSION_SUFFIXES[0])))
    got = python_result("""
        import sys
        sys.path.insert(0, %r)
        import other.pkg.sub.base as m
        import other.metadata
        try:
            m.GenericRule.__repr__()
        except TypeError as e:
            entry = frames(e)[-1][2]
        report({"__name__": m.__name__, "__package__": m.__package__,
                "DataFrameMeta": m.DataFrameMeta is other.metadata.DataFrameMeta,
                "vostrel imported": "vostrel" in sys.modules,
                "registered": sys.modules["vostrel.common.rules.base"] is m,
                "class": [m.GenericRule.__qualname__, m.GenericRule.__module__],
                "method": [m.GenericRule.filter.__qualname__, m.GenericRule.filter.__module__],
                "entry": entry})
    """ % str(tmp_path))
    assert got == {"__name__": "other.pkg.sub.base", "__package__": "other.pkg.sub", "DataFrameMeta": True,
                   "vostrel imported": False, "registered": True,
                   "class": ["GenericRule", NAME], "method": ["GenericRule.filter", NAME],
                   "entry": "vostrel.common.rules.base.GenericRule.__repr__"}
