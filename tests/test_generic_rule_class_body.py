"""GenericRule as the class body defines it: class, method table, code objects, trivial bodies, stub. The class
statement around the body: test_generic_rule_class_statement.py."""
import abc
import ast
import importlib.util
import os
import re

import pytest

import interpreter
from helpers import (ABSTRACT, AUGMENT_DOC, CODE_FILE, FILTER_DOC, METHODS as NAMES, GenericRule, Rule, base,
                     run_python)

# name, def line, variable names, argument count, flags, annotations in order, docstring
METHODS = [
    ("__init__", 12, ("self",), 1, 3, [("return", "None")], "Initialize the rule"),
    ("__repr__", 16, ("self",), 1, 3, [], None),
    ("__len__", 19, ("self",), 1, 3, [], None),
    ("_is_valid", 22, ("self", "df", "pd_str"), 2, 3, [("df", "pd.DataFrame"), ("return", "pd.Series")],
     "Returns a boolean series, if the function is valid."),
    ("get_children", 27, ("self",), 1, 3, [("return", "List['GenericRule']")], None),
    ("to_pd_str", 31, ("self", "df_name"), 2, 3, [("df_name", "str"), ("return", "str")],
     "Get the pandas statement to be evaluated for this rule"),
    ("to_sql_str", 36, ("self",), 1, 3, [("return", "str")], "Get the SQL statement to be evaluated for this rule"),
    ("__eq__", 41, ("self", "other", "other_dict", "k", "v"), 2, 3, [("other", "object"), ("return", "bool")], None),
    ("filter", 54, ("self", "df"), 2, 3, [("df", "pd.DataFrame"), ("return", "pd.DataFrame")], FILTER_DOC),
    ("get_augment_func", 65, ("self", "inverse", "kwargs"), 2, 11,
     [("inverse", "bool"), ("return", "Dict[str, Callable]")], AUGMENT_DOC),
    ("set_meta", 77, ("self", "df_meta", "child"), 2, 3, [("df_meta", "DataFrameMeta")], None),
]
assert [row[0] for row in METHODS] == NAMES
STUB = os.path.join(os.path.dirname(base.__file__), "base.pyi")  # the stub beside the library imported


def test_docstring_texts():
    assert GenericRule.filter.__doc__ == FILTER_DOC
    assert GenericRule.get_augment_func.__doc__ == AUGMENT_DOC
    assert base.__test__ == {"GenericRule.get_augment_func (line 65)": AUGMENT_DOC}
    # The doctest table names the method by the line its code object gives, and holds its docstring.
    method = GenericRule.get_augment_func
    [(key, doc)] = base.__test__.items()
    assert key == "GenericRule.{} (line {})".format(method.__name__, method.__code__.co_firstlineno)
    assert doc == method.__doc__


@pytest.mark.parametrize("name, line, varnames, argcount, flags, annotations, doc", METHODS, ids=NAMES)
def test_method_table(name, line, varnames, argcount, flags, annotations, doc):
    m = GenericRule.__dict__[name]
    assert (m.__name__, m.__qualname__, m.__module__) == (name, "GenericRule." + name, "vostrel.common.rules.base")
    assert m.__doc__ == doc
    assert list(m.__annotations__.items()) == annotations
    assert all(type(text) is str for text in m.__annotations__.values())
    assert getattr(m, "__isabstractmethod__", False) is (name in ABSTRACT)
    assert m.__globals__ is vars(base) and m.__closure__ is None
    code = m.__code__
    assert (code.co_name, code.co_filename, code.co_firstlineno) == (name, CODE_FILE, line)
    # PyCode_New itself adds CO_NOFREE to the flags of a code object without free or cell variables (until 3.11).
    assert (code.co_varnames, code.co_argcount, code.co_nlocals, code.co_flags) == (
        varnames, argcount, len(varnames), flags | interpreter.CODE_FLAGS_ADDED)
    line_table = getattr(code, interpreter.LINE_TABLE_ATTRIBUTE)
    assert (code.co_kwonlyargcount, code.co_stacksize, code.co_code, line_table) == (
        0, interpreter.EMPTY_CODE_STACK_SIZE, b"", b"")
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()


def test_abstract_class_refuses_instances():
    with pytest.raises(TypeError, match=re.escape(
            interpreter.abstract_instantiation("GenericRule", ["get_children", "to_pd_str", "to_sql_str"]))):
        GenericRule()


@pytest.mark.parametrize("missing", sorted(ABSTRACT))
def test_subclass_must_override_every_abstract_method(missing):
    partial = abc.ABCMeta("Partial", (GenericRule,), {n: (lambda self, *a: None) for n in ABSTRACT - {missing}})
    with pytest.raises(TypeError, match=re.escape(interpreter.abstract_instantiation("Partial", [missing]))):
        partial()


@pytest.mark.parametrize("call, expected", [
    (repr, "GenericRule()"),
    (str, "GenericRule()"),
    (len, 1),
    (bool, True),
    (lambda r: GenericRule.__init__(r), None),
    (lambda r: super(Rule, r).get_children(), None),
    (lambda r: super(Rule, r).to_sql_str(), None),
    # to_pd_str's body, with None and an exact str: test_binding.py, beside the refused types
])
def test_trivial_bodies(call, expected):
    r = Rule()
    r.children = [Rule()]  # attributes do not show in the representation
    assert call(r) == expected and type(call(r)) is type(expected)


def test_repr_is_one_shared_string():
    assert Rule().__repr__() is Rule().__repr__()


# Where the stub's types say more than the recorded annotation texts: the frames are pandas or Dask ones,
# _is_valid answers what the rule's text evaluates to, a subclass may narrow the sequence of children, and
# the callables take any arguments (a bare Callable is an error to a strict checker).
STUB_DEPARTURES = {
    ("_is_valid", "df"): "Frame",
    ("_is_valid", "return"): "Any",
    ("get_children", "return"): "Sequence['GenericRule']",
    ("filter", "df"): "FrameT",
    ("filter", "return"): "FrameT",
    ("get_augment_func", "return"): "Dict[str, Callable[..., Any]]",
}


def _stub_exports(tree):
    """The names a stub makes public: `import X as X` re-exports, plain imports do not."""
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update(alias.name for alias in node.names if alias.asname == alias.name)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.ClassDef):
            names.add(node.name)
    return names


def test_stub_matches_module():
    with open(STUB) as f:
        tree = ast.parse(f.read())
    assert _stub_exports(tree) == {k for k in vars(base) if not k.startswith("__")} | {"__test__"}
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef))
    assert [b.id for b in cls.bases] == ["ABC"]
    defs = [n for n in cls.body if isinstance(n, ast.FunctionDef)]
    assert [d.name for d in defs] == NAMES
    for d in defs:
        m = getattr(GenericRule, d.name)
        code = m.__code__
        params = [a.arg for a in d.args.args] + ([d.args.kwarg.arg] if d.args.kwarg else [])
        assert params == list(code.co_varnames[:code.co_argcount + bool(code.co_flags & 0x8)]), d.name
        assert [x.id for x in d.decorator_list] == (["abstractmethod"] if d.name in ABSTRACT else []), d.name
        stub_annotations = {a.arg: a.annotation for a in d.args.args if a.annotation}
        if d.returns is not None:
            stub_annotations["return"] = d.returns
        # The stub spells every annotation the module records, but for its deliberate departures; it names
        # pandas in full, pd being an alias.
        for key, text in m.__annotations__.items():
            text = STUB_DEPARTURES.get((d.name, key), text)
            expected = ast.parse(text.replace("pd.", "pandas."), mode="eval").body
            assert ast.dump(stub_annotations[key]) == ast.dump(expected), (d.name, key)


@pytest.mark.engines  # the demo starts a Dask cluster, and Spark where it can
def test_demo_runs():
    # Under the sanitizers without Spark: the JVM does not start with their runtimes preloaded.
    no_spark = ["--no-spark"] if os.environ.get("VOSTREL_SANITIZE") == "1" else []
    done = run_python("import runpy; runpy.run_module('vostrel.demo', run_name='__main__')", *no_spark)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert 'SELECT * FROM "penguins" WHERE ("island" IN (' in out
    assert re.search(r"^the [2-7] engines agree: True$", out, re.M)
    assert re.search(r"^the [2-4] engines agree on the data sets: True$", out, re.M)
    # An engine this interpreter lacks is skipped, saying why, rather than failing the demo.
    for module, engine in (("duckdb", "DuckDB"), ("distributed", "Dask cluster"), ("polars", "Polars")):
        if importlib.util.find_spec(module) is None:
            assert "skipped: {}: ".format(engine) in out
