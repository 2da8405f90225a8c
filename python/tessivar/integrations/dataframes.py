"""Verdict columns for data frames: pandas, and Dask or PySpark through pandas.

The scan itself is :meth:`tessivar.Guard.scan_batch`, which uses the cores of
the machine it runs on; the engines spread partitions over machines.

pandas::

    verdicts = scan_series(df["prompt"], {"role": "prompt"})
    df = df.join(verdicts)

Dask (each partition is a pandas frame)::

    ddf.map_partitions(scan_frame, "prompt", {"role": "prompt"}, meta=verdict_meta())

PySpark (a pandas UDF returning a struct)::

    @pandas_udf(SPARK_SCHEMA)
    def verdict(texts: pd.Series) -> pd.DataFrame:
        return scan_series(texts, {"role": "prompt"}).reset_index(drop=True)

    sdf.withColumn("verdict", verdict("prompt"))

``guard`` may be a :class:`tessivar.Guard` or a dict of its settings. A Guard
cannot be pickled, so engines that ship work to other processes (Dask's
distributed scheduler, Spark executors) need the dict: each process builds the
guard once and keeps it. Null cells (None, NaN, pd.NA) are "no text"; a text
over ``max_bytes`` gets null verdict columns and its message under ``error``.
"""

from __future__ import annotations

import functools
import json
from collections.abc import Mapping
from typing import Any

import pandas as pd

from tessivar import Guard

__all__ = ["VERDICT_DTYPES", "SPARK_SCHEMA", "guard_from", "scan_series", "scan_frame",
           "verdict_meta"]

#: The verdict columns and their (nullable) dtypes.
VERDICT_DTYPES: dict[str, str] = {
    "allowed": "boolean",
    "risk": "Float64",
    "model_probability": "Float64",
    "classifier_logit": "Float64",
    "adversarial": "boolean",
    "reasons_total": "Int64",
    "error": "string",
}

#: The same columns as a Spark DDL schema, for a pandas UDF returning a struct.
SPARK_SCHEMA = ("allowed boolean, risk double, model_probability double, "
                "classifier_logit double, adversarial boolean, reasons_total long, "
                "error string")


@functools.lru_cache(maxsize=32)
def _cached_guard(settings: str) -> Guard:
    return Guard(**json.loads(settings))


def guard_from(guard: Guard | Mapping[str, Any] | None) -> Guard:
    """``guard`` itself, or a Guard built once per process from a dict of settings."""
    if isinstance(guard, Guard):
        return guard
    if guard is None:
        guard = {}
    if not isinstance(guard, Mapping):
        raise TypeError(f"guard must be a tessivar.Guard or a dict of its settings, "
                        f"not {type(guard).__name__}")
    settings = {}
    for k, v in guard.items():
        if not isinstance(k, str):
            raise TypeError(f"guard settings are named by str, not {type(k).__name__}")
        v = list(v) if isinstance(v, (tuple, list)) else v
        try:
            json.dumps(v)
        except (TypeError, ValueError):
            raise TypeError(f"guard setting {k!r} must be a str, a number, None or a list of "
                            f"str, not {type(v).__name__}") from None
        settings[k] = v
    return _cached_guard(json.dumps(settings, sort_keys=True))


def verdict_meta(prefix: str = "") -> pd.DataFrame:
    """An empty frame with the verdict columns, for Dask's ``meta=``."""
    return pd.DataFrame({prefix + k: pd.Series(dtype=t) for k, t in VERDICT_DTYPES.items()})


def scan_series(texts: pd.Series, guard: Guard | Mapping[str, Any] | None = None, *,
                threads: int | None = None, prefix: str = "") -> pd.DataFrame:
    """The verdict columns of every text in ``texts``, on the same index."""
    cells = [None if _is_null(t) else t for t in texts]
    cols = guard_from(guard).scan_batch(cells, threads=threads, columns=True)
    out = pd.DataFrame({prefix + k: pd.array(cols[k], dtype=t)
                        for k, t in VERDICT_DTYPES.items()})
    out.index = texts.index
    return out


def scan_frame(df: pd.DataFrame, column: str, guard: Guard | Mapping[str, Any] | None = None,
               *, threads: int | None = None, prefix: str = "") -> pd.DataFrame:
    """The verdict columns of ``df[column]`` (for ``map_partitions``)."""
    return scan_series(df[column], guard, threads=threads, prefix=prefix)


def _is_null(value: Any) -> bool:
    if value is None:
        return True
    if isinstance(value, str):
        return False
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):  # list-like cells are not null; scan_batch refuses them
        return False
