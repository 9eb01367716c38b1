"""Engines on one machine, set up as the demo, the tests and the benchmarks use them: Dask's distributed
scheduler with worker processes, and Spark in local mode, both on the loopback interface only; and frames
handed to SQL engines as tables.

    with dask_cluster(workers=2) as client:      # a LocalCluster; computed with dask.compute(..., scheduler=client)
        ...
    spark = start_spark(cores=2)                  # local[2], UI off, Spark's logs at ERROR
    spark_table(spark, "orders", df)              # the frame as a view, for spark.sql
    stop_spark(spark)
    duckdb_table(connection, "orders", df)        # the frame registered in a DuckDB connection

Spark needs pyspark (PyPI) and a Java runtime: `spark_missing()` says why it cannot start, or None.
"""
import atexit
import contextlib
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import warnings
from typing import Any, Dict, Iterator, Optional

LOOPBACK = "127.0.0.1"


# --- frames as SQL tables -----------------------------------------------------------------------------------

def check_sql_columns(df: Any) -> None:
    """ValueError when column names of `df` differ only by case. SQL engines read a name regardless of case:
    DuckDB registers `a` and `A` as `a` and `A_1`, so that "A" reads `a`, and Spark finds both; a rule about
    one would be answered with the other's values, or fail."""
    seen: Dict[str, Any] = {}
    clashes = []
    for name in df.columns:
        folded = str(name).lower()
        if folded in seen and seen[folded] != name:
            clashes.append((seen[folded], name))
        seen.setdefault(folded, name)
    if clashes:
        raise ValueError("the frame's columns {} differ only by case, which SQL engines read as one name: rename "
                         "one of each before running SQL over the frame".format(
                             ", ".join("{!r} and {!r}".format(a, b) for a, b in clashes)))


def nan_as_null(df: Any) -> Any:
    """`df` with its float extension columns (nullable Float64, Arrow's doubles) as numpy floats, so that a
    NaN they hold beside NA (0/0) reaches an SQL engine as NULL, as numpy's NaN does: the rules read NaN as
    missing, where DuckDB (before 2.0) and Spark would keep it as a number above every other. `df` itself
    when it has no such column."""
    import numpy as np

    floats = [name for name, dtype in df.dtypes.items() if dtype.kind == "f" and not isinstance(dtype, np.dtype)]
    if not floats:
        return df
    return df.assign(**{name: df[name].to_numpy(dtype="float64", na_value=np.nan) for name in floats})


def duckdb_table(connection: Any, table: str, df: Any) -> None:
    """Registers `df` (pandas) as the table `table` of a DuckDB connection, after check_sql_columns, with
    NaN as NULL (nan_as_null)."""
    check_sql_columns(df)
    connection.register(table, nan_as_null(df))


def spark_table(spark: Any, table: str, df: Any) -> Any:
    """`df` (pandas) as a Spark frame and as the temporary view `table`, after check_sql_columns, with NaN
    as NULL (nan_as_null); the Spark frame is answered."""
    check_sql_columns(df)
    frame = spark.createDataFrame(nan_as_null(df))
    frame.createOrReplaceTempView(table)
    return frame


@contextlib.contextmanager
def dask_cluster(workers: int = 2, threads: int = 1, timeout: float = 60, **worker_options: Any) -> Iterator[Any]:
    """A distributed.Client of a LocalCluster of `workers` worker processes with `threads` threads each, on
    loopback, without dashboards; closed on leaving. The client is not made the default scheduler: pass it
    as `scheduler=` (or set it with dask.config.set(scheduler=client)). Starting, connecting and closing
    each give up after `timeout` seconds. The workers keep their scratch files in a directory of their own,
    removed on leaving."""
    from distributed import Client, LocalCluster

    # The workers' scratch space (older releases make it in the working directory).
    scratch = tempfile.mkdtemp(prefix="vostrel-dask-")
    try:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True, host=LOOPBACK,
                               dashboard_address=None, worker_dashboard_address=None, silence_logs=logging.ERROR,
                               death_timeout=timeout, local_directory=scratch, **worker_options)
        try:
            client = Client(cluster, set_as_default=False, timeout=timeout)
            try:
                client.wait_for_workers(workers, timeout=timeout)
                yield client
            finally:
                client.close(timeout=timeout)
        finally:
            cluster.close(timeout=timeout)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def java() -> Optional[str]:
    """The Java launcher Spark starts ($JAVA_HOME/bin/java, else java on PATH), if it runs; else None."""
    home = os.environ.get("JAVA_HOME")
    launcher = os.path.join(home, "bin", "java") if home else shutil.which("java")
    if not launcher:
        return None
    try:
        subprocess.run([launcher, "-version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    return launcher


def spark_missing() -> Optional[str]:
    """Why Spark cannot start here, or None when it can."""
    try:
        import pyspark  # noqa: F401
    except ImportError as e:
        return "pyspark is not installed ({})".format(e)
    if java() is None:
        return ("no Java runtime (neither $JAVA_HOME/bin/java nor java on PATH runs); on Debian: "
                "apt-get install openjdk-17-jre-headless")
    return None


def pandas_on_spark(spark: Any) -> Any:
    """pyspark.pandas, Spark's pandas API, over `spark`; its ImportError says why it does not import (pyspark
    4.3's, for one, refuses pandas 3). pyspark 4.0's pandas API refuses ANSI mode, which Spark 4 turns on
    by default, and asks for it to be off: then it is turned off on `spark`."""
    # pyarrow's own time-zone handling would differ from Spark's; pandas-on-Spark warns unless told.
    os.environ.setdefault("PYARROW_IGNORE_TIMEZONE", "1")
    import pyspark.pandas

    if spark.conf.get("spark.sql.ansi.enabled") == "true":
        try:
            supported = pyspark.pandas.get_option("compute.ansi_mode_support")
        except KeyError:  # an option of later releases: the earlier ones refuse
            supported = False
        if not supported:
            spark.conf.set("spark.sql.ansi.enabled", "false")
    return pyspark.pandas


# Spark's logs at ERROR, the same from the first line on. Spark lowers the level of what it takes for an
# interactive shell (pyspark's driver) to WARN and says so unless its own loggers carry a level.
LOG4J2 = """\
rootLogger.level = error
rootLogger.appenderRef.console.ref = console
logger.spark.name = org.apache.spark
logger.spark.level = error
appender.console.type = Console
appender.console.name = console
appender.console.target = SYSTEM_ERR
appender.console.layout.type = PatternLayout
appender.console.layout.pattern = %d{HH:mm:ss} %p %c{1}: %m%n
"""


def start_spark(cores: int = 2, memory: str = "1g", **conf: str) -> Any:
    """A SparkSession in local mode on `cores` cores, its driver given `memory`: bound to loopback, UI and
    progress bars off, Spark's logs at ERROR, Python workers on this interpreter, as many shuffle
    partitions as cores, frames from pandas converted through Arrow (pandas' NaN becomes NULL, Spark's
    missing value), scratch files in a directory of its own that stop_spark removes. `conf` holds more
    settings by their names (**{"spark.sql.ansi.enabled": "false"})."""
    from pyspark.sql import SparkSession

    # Spark takes the address to bind and to advertise from here; otherwise it picks a network interface.
    os.environ.setdefault("SPARK_LOCAL_IP", LOOPBACK)
    # The interpreter of the Python workers (pandas-on-Spark runs some methods in them): the driver's.
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ.setdefault("PYARROW_IGNORE_TIMEZONE", "1")
    scratch = tempfile.mkdtemp(prefix="vostrel-spark-")
    atexit.register(shutil.rmtree, scratch, True)  # should the session not be stopped
    log_config = os.path.join(scratch, "log4j2.properties")
    with open(log_config, "w") as f:
        f.write(LOG4J2)
    settings = {
        "spark.master": "local[{}]".format(cores),
        "spark.app.name": "vostrel",
        "spark.driver.memory": memory,
        "spark.driver.host": LOOPBACK,
        "spark.driver.bindAddress": LOOPBACK,
        "spark.driver.extraJavaOptions": "-Dlog4j2.configurationFile=file:" + log_config,
        "spark.ui.enabled": "false",
        "spark.ui.showConsoleProgress": "false",
        "spark.sql.shuffle.partitions": str(cores),
        "spark.sql.execution.arrow.pyspark.enabled": "true",
        "spark.local.dir": scratch,
        "spark.sql.warehouse.dir": os.path.join(scratch, "warehouse"),
    }
    settings.update(conf)
    builder = SparkSession.builder
    for key, value in settings.items():
        builder = builder.config(key, value)
    # Spark 3.4, the last release for CPython 3.7, warns that it will be, through a filter of its own.
    with warnings.catch_warnings(record=True) as caught:
        spark = builder.getOrCreate()
    for w in caught:
        if not str(w.message).startswith("Python 3.7 support is deprecated"):
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def stop_spark(spark: Any) -> None:
    """Stops the session and removes its scratch directory."""
    scratch = spark.conf.get("spark.local.dir")
    spark.stop()
    if scratch and os.path.basename(scratch).startswith("vostrel-spark-"):
        shutil.rmtree(scratch, ignore_errors=True)
