"""The optional engines as the tests import them: each module, or None where it does not install on this
interpreter, and the reason a test skips without it."""
try:
    import duckdb
except ImportError:  # no wheel for some interpreters (requirements/test.txt)
    duckdb = None
try:
    import polars as pl
except ImportError:  # no release at or above the backend's floor on CPython 3.7 (requirements/test.txt)
    pl = None

NO_DUCKDB = "DuckDB is not installed on this interpreter (requirements/test.txt)"
NO_POLARS = "Polars is not installed: no release at or above 1.0, the backend's floor, installs on this interpreter"
