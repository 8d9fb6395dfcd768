import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SHARED = pathlib.Path(os.environ.get("BRENLOW_SHARED_DIR", ROOT.parent / "shared"))
TESTDATA = SHARED / "testdata"


@pytest.fixture(scope="session")
def core():
    import brenlow._core as core

    return core


@pytest.fixture(scope="session")
def testdata():
    if not TESTDATA.is_dir():
        pytest.skip("shared test data not present")
    return TESTDATA
