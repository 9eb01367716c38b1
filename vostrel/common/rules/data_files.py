"""Data files for the command line: CSV, Parquet and JSON lines into a pandas frame, read in chunks so that
a caller can show the rows read so far.

A column that the rules compare with dates or timestamps is read as timestamps: CSV and JSON lines carry
them as text, and text compared with a timestamp is an error on every engine.
"""
from __future__ import annotations

import os
from typing import Any, Callable, Dict, Iterable, List, Optional

import pandas as pd

# The formats, and the suffixes that name them.
SUFFIXES = {".csv": "csv", ".parquet": "parquet", ".pq": "parquet", ".jsonl": "jsonl", ".ndjson": "jsonl",
            ".json": "jsonl"}
FORMATS = ("csv", "parquet", "jsonl")
# Rows per chunk: the progress moves on at each one.
CHUNK_ROWS = 100000


class DataError(Exception):
    """The data file cannot be read; the message is one line."""


def format_of(path: str) -> Optional[str]:
    """The format a path's suffix names (a compression suffix after it is looked through), or None."""
    name = path.lower()
    for compressed in (".gz", ".bz2", ".zst", ".xz", ".zip"):
        if name.endswith(compressed):
            name = name[:-len(compressed)]
            break
    return SUFFIXES.get(os.path.splitext(name)[1])


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return "{}: {}".format(type(error).__name__, text) if text else type(error).__name__


def _concat(parts: List[pd.DataFrame]) -> pd.DataFrame:
    if not parts:
        return pd.DataFrame()
    return parts[0] if len(parts) == 1 else pd.concat(parts, ignore_index=True)


def _read_text(path: str, kind: str, on_rows: Callable[[int], Any]) -> pd.DataFrame:
    reader = pd.read_csv(path, chunksize=CHUNK_ROWS) if kind == "csv" else \
        pd.read_json(path, lines=True, chunksize=CHUNK_ROWS)
    parts = []
    with reader:
        for chunk in reader:
            parts.append(chunk)
            on_rows(len(chunk))
    return _concat(parts)


def _read_parquet(path: str, on_rows: Callable[[int], Any]) -> pd.DataFrame:
    try:
        import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
        import pyarrow.parquet as pq  # type: ignore[import-untyped,unused-ignore]
    except ImportError:
        raise DataError("reading Parquet needs pyarrow: pip install 'vostrel-rules-base[parquet]'") from None
    f = pq.ParquetFile(path)
    batches = []
    for batch in f.iter_batches(batch_size=CHUNK_ROWS):
        batches.append(batch)
        on_rows(batch.num_rows)
    # One conversion of the whole table, as pandas' own reader makes.
    frame: pd.DataFrame = pa.Table.from_batches(batches, schema=f.schema_arrow).to_pandas()
    return frame


def _kind(path: str, format: Optional[str]) -> str:
    """The format to read the file at `path` in (by its suffix unless given); DataError for a file that is
    not there or a format that is not known."""
    kind = format or format_of(path)
    if kind is None:
        raise DataError("cannot tell the format of {} from its name: give --data-format ({})".format(
            path, ", ".join(FORMATS)))
    if kind not in FORMATS:
        raise DataError("unknown data format {!r}: one of {}".format(kind, ", ".join(FORMATS)))
    if not os.path.isfile(path):
        raise DataError("no data file {}".format(path))
    return kind


def read(path: str, format: Optional[str] = None, time_columns: Iterable[str] = (),
         on_rows: Optional[Callable[[int], Any]] = None) -> pd.DataFrame:
    """The file at `path` as a pandas frame (format by suffix unless given), the `time_columns` it has read
    as timestamps; `on_rows(n)` is called as each chunk of n rows is read. DataError when it cannot be."""
    kind = _kind(path, format)
    count = on_rows if on_rows is not None else (lambda n: None)
    try:
        df = _read_parquet(path, count) if kind == "parquet" else _read_text(path, kind, count)
    except DataError:
        raise
    except Exception as e:  # the readers' own errors (pandas', pyarrow's), a file that went away: all one line
        raise DataError("cannot read {} as {}: {}".format(path, kind, _one_line(e))) from None
    for column in time_columns:
        if column in df.columns and not pd.api.types.is_datetime64_any_dtype(df[column].dtype):
            try:
                df[column] = pd.to_datetime(df[column])
            except (ValueError, TypeError, OverflowError) as e:
                raise DataError("the column {!r} of {} is compared with dates, but holds values that are not: {}"
                                .format(column, path, _one_line(e))) from None
    return df


def read_polars(path: str, format: Optional[str] = None, time_columns: Iterable[str] = (),
                on_rows: Optional[Callable[[int], Any]] = None) -> Any:
    """The file at `path` as a Polars frame, read by Polars itself (pl.read_csv, read_parquet, read_ndjson),
    the `time_columns` it has read as text turned into timestamps; `on_rows(n)` is called with the rows read.
    DataError when it cannot be."""
    import polars as pl

    kind = _kind(path, format)
    readers: Dict[str, Callable[[str], Any]] = {"csv": pl.read_csv, "parquet": pl.read_parquet,
                                                "jsonl": pl.read_ndjson}
    try:
        df = readers[kind](path)
    except Exception as e:  # Polars' own errors: all one line
        raise DataError("cannot read {} as {}: {}".format(path, kind, _one_line(e))) from None
    if on_rows is not None:
        on_rows(df.height)
    for column in time_columns:
        if column in df.columns and df.schema[column] == pl.String:
            try:
                df = df.with_columns(pl.col(column).str.to_datetime(time_unit="us"))
            except Exception as e:
                raise DataError("the column {!r} of {} is compared with dates, but holds values that are not: {}"
                                .format(column, path, _one_line(e))) from None
    return df


__all__ = ["DataError", "FORMATS", "format_of", "read", "read_polars"]
