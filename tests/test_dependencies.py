"""A Parquet file written by the C++ side through Arrow reads back in pyarrow and duckdb."""

import os
import subprocess
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

REPO = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("BRENLOW_BUILD_DIR", REPO / "build"))
PROBE = BUILD / "tools" / "parquet_probe"


@pytest.fixture(scope="module")
def probe_file(tmp_path_factory):
    if not PROBE.exists():
        pytest.skip(f"{PROBE} not built")
    path = tmp_path_factory.mktemp("probe") / "probe.parquet"
    subprocess.run([str(PROBE), str(path)], check=True, timeout=60)
    return path


def test_values_round_trip(probe_file):
    table = pq.read_table(probe_file)
    assert table.schema.names == ["id", "name", "coords"]
    coords = table.schema.field("coords").type
    assert pa.types.is_list(coords) and coords.value_type == pa.float32()
    assert not table.schema.field("id").nullable
    assert table.to_pydict() == {
        "id": [1, 2, 3],
        "name": ["wall", "sl\u00e4b", ""],
        "coords": [[0.5, 1.25], [], [-3.0]],
    }


def test_zstd_and_key_value_metadata(probe_file):
    meta = pq.ParquetFile(probe_file).metadata
    codecs = {
        meta.row_group(g).column(c).compression
        for g in range(meta.num_row_groups)
        for c in range(meta.num_columns)
    }
    assert codecs == {"ZSTD"}
    # In the file footer itself, next to the serialized Arrow schema.
    assert meta.metadata[b"brenlow.probe"] == b"1"
    assert b"ARROW:schema" in meta.metadata


def test_duckdb_reads_it(probe_file):
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    rows = con.execute(
        "SELECT count(*), sum(len(coords)) FROM read_parquet(?)", [str(probe_file)]
    ).fetchone()
    assert rows == (3, 3)
