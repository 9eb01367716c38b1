"""The engines the rules run on, one module each: what a rule means is said once, by the rule; a backend is
the one place that knows its engine's API and renders or evaluates that meaning.

- ``pandas``: the text that ``GenericRule.filter`` evaluates (pandas, Dask and pandas-on-Spark frames), its
  masks and a report's counts;
- ``sql``: the SQL condition, in the dialects of ``quoting`` (``"duckdb"``, ``"spark"``);
- ``polars``: ``polars.Expr`` over ``polars.DataFrame`` and ``polars.LazyFrame``.

A rule of the library names its kind (``rule_kind``: "compare", "between", "not_null", "is_null", "is_in",
"matches", "unique", "and", "or", "not") and holds its checked arguments; each backend has one function per kind.
``for_frame`` picks the backend of a frame by the module its class comes from, so that no engine is
imported before a frame of it is seen. No backend imports another.
"""
import importlib
from types import ModuleType
from typing import Any

# The frame's top-level package: the backend that evaluates its frames. Anything else is read as pandas
# (pandas itself, Dask, pandas-on-Spark and whatever else answers pandas' API).
_FRAMES = {"polars": "polars"}


def backend(name: str) -> ModuleType:
    """The backend module of that name ("pandas", "sql", "polars")."""
    return importlib.import_module(__name__ + "." + name)


def for_frame(df: Any) -> ModuleType:
    """The backend that evaluates rules over `df`."""
    package = type(df).__module__.partition(".")[0]
    return backend(_FRAMES.get(package, "pandas"))


def no_rendering(rule: Any, engine: str, hook: str) -> TypeError:
    """The error for a rule from outside the library that has no rendering for an engine."""
    return TypeError("{!r} ({}) has no rendering for {}: it is not one of the library's rules and defines no {}()"
                     .format(rule, type(rule).__name__, engine, hook))
