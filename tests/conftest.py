"""Fixtures shared by the test files: fresh-interpreter runners (the helpers themselves are in helpers.py), and
the engines that take seconds to start (a Dask cluster, a Spark session), one of each per test file."""
import os
import textwrap

import pytest

import helpers


def pytest_configure(config):
    config.addinivalue_line("markers", "engines: starts a Dask cluster or a Spark session (every file of "
                            "ENGINE_FILES has it); ./dev test --quick leaves these tests to the whole suite")
    # The installed-package run must test the package of the environment, not a copy found elsewhere.
    if not helpers.INSTALLED:
        return
    import sysconfig

    site = {os.path.realpath(sysconfig.get_paths()[k]) for k in ("purelib", "platlib")}
    where = os.path.realpath(helpers.base.__file__)
    if not any(where.startswith(s + os.sep) for s in site):
        raise pytest.UsageError("VOSTREL_TEST_INSTALLED=1, but {} is not in {}".format(where, sorted(site)))


@pytest.fixture
def run_python():
    """helpers.run_python: runs code in a fresh interpreter; answers the CompletedProcess."""
    return helpers.run_python


@pytest.fixture
def python_result():
    """Runs code in a fresh interpreter (as run_python does) and answers the value that the code passed to
    report(value), a JSON-able value printed as the last line. frames(exc) and module_entries(exc) are
    predefined there as helpers.py gives them, tuples turned into lists; nothing else is imported."""

    def run(code, *args, timeout=240):
        return helpers.last_json(helpers.run_python(helpers.PRELUDE + "\n" + textwrap.dedent(code), *args,
                                                    timeout=timeout))

    return run


# --- engines beyond one process: one of each per test file -----------------------------------------------

# The files of the engines beyond one process. They run last: closing an engine can leave threads of its
# library behind (an event loop, a gateway), and those must never run beside the leak checks of a later
# file, which count every reference and block the process gains.
ENGINE_FILES = ("test_distributed.py", "test_pandas_on_spark.py", "test_spark_sql.py")


@pytest.hookimpl(tryfirst=True)  # before -m deselects by the marker added here
def pytest_collection_modifyitems(config, items):
    for item in items:
        if os.path.basename(str(item.fspath)) in ENGINE_FILES:
            item.add_marker(pytest.mark.engines)
    items.sort(key=lambda item: os.path.basename(str(item.fspath)) in ENGINE_FILES)  # stable: else as collected


# The engines are closed after the test file that uses them: their threads (the cluster's event loop and
# profiler, Spark's gateway) would otherwise run beside the later tests, and the leak checks count every
# reference count change in the process, None's included.

@pytest.fixture(scope="module")
def cluster():
    """A distributed.Client of a Dask LocalCluster of two worker processes on loopback, shared by the tests of
    a file and closed after them. It is no default scheduler: tests compute on it explicitly."""
    pytest.importorskip("distributed")
    from vostrel.engines import dask_cluster

    with dask_cluster(workers=2, threads=1, timeout=60) as client:
        yield client


@pytest.fixture(scope="module")
def spark():
    """A SparkSession in local mode on two cores (vostrel.engines.start_spark), shared by the tests of a file
    and stopped after them; the tests are skipped where Spark cannot start, saying why."""
    from vostrel import engines

    if os.environ.get("VOSTREL_SANITIZE") == "1":
        pytest.skip("Spark is not run under the sanitizers: their preloaded runtimes would be the JVM's as well")
    missing = engines.spark_missing()
    if missing is not None:
        # CI's Spark runs must not pass by skipping everything.
        if os.environ.get("VOSTREL_REQUIRE_SPARK") == "1":
            pytest.fail("Spark: " + missing + " (VOSTREL_REQUIRE_SPARK=1)")
        pytest.skip("Spark: " + missing)
    session = engines.start_spark(cores=2)
    yield session
    engines.stop_spark(session)


@pytest.fixture(scope="module")
def pandas_on_spark(spark):
    """pyspark.pandas over the session (vostrel.engines.pandas_on_spark), for the tests of a module; skipped
    where it does not import. The ANSI mode that it may turn off for the pandas API is restored after them."""
    from vostrel import engines

    ansi = spark.conf.get("spark.sql.ansi.enabled", None)
    try:
        ps = engines.pandas_on_spark(spark)
    except ImportError as e:
        import pandas

        pytest.skip("pandas-on-Spark does not import with pandas {}: {}".format(pandas.__version__, e))
    yield ps
    if ansi is None:
        spark.conf.unset("spark.sql.ansi.enabled")
    else:
        spark.conf.set("spark.sql.ansi.enabled", ansi)
