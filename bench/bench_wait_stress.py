"""The long run of the stress of every wait (tests/wait_stress.py): many seeds, a minute each by
default, on the duplex model where it is present. Prints each run's actions and any hang with
every thread's stack.

    PYTHONPATH=build/stage .venv/bin/python bench/bench_wait_stress.py [--seeds 1 2 ...] [--seconds 60]
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import wait_stress  # noqa: E402

if __name__ == "__main__":
    wait_stress.main()
