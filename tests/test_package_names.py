"""The names of vostrel.common.rules: `__all__` is written out for type checkers, and the lazy table (`_WHERE`)
loads each name on first use; the two, and the imports that type checkers read, must name the same things."""
import ast
import importlib

import vostrel.common.rules as rules


def type_checking_imports():
    """name -> module of the imports under `if TYPE_CHECKING:` in the package's source."""
    with open(rules.__file__) as f:
        tree = ast.parse(f.read())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.If) and getattr(node.test, "id", None) == "TYPE_CHECKING":
            for imported in node.body:
                for alias in imported.names:
                    names[alias.asname or alias.name] = imported.module
    return names


def test_all_names_exactly_the_lazy_table():
    assert len(rules.__all__) == len(set(rules.__all__)), "a name twice in __all__"
    assert sorted(rules.__all__) == sorted(rules._WHERE)


def test_type_checkers_see_each_name_where_it_is_loaded_from():
    expected = {name: rules.__name__ + "." + where for name, where in rules._WHERE.items()}
    assert type_checking_imports() == expected


def test_star_import_gives_every_lazy_name_from_its_module():
    namespace = {}
    exec("from vostrel.common.rules import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(rules._WHERE)
    for name, where in rules._WHERE.items():
        assert namespace[name] is getattr(importlib.import_module(rules.__name__ + "." + where), name), name
