"""Every wait of the library at once: threads in the long calls, forks of every kind, Ctrl-C and
SIGALRM at random moments and other processes bundling into the same folder, each seeded run
watched for a hang (which fails with every thread's stack). The long run is
bench/bench_wait_stress.py."""
import pytest

import wait_stress


@pytest.mark.parametrize("seed", [11, 12])
def test_threads_forks_signals_and_publishes_mixed_never_hang(tmp_path, seed):
    model = wait_stress.DUPLEX if wait_stress.DUPLEX.exists() else wait_stress.SMALL
    result = wait_stress.run(seed, 20.0, model, tmp_path)
    assert result["errors"] == [], "\n".join(result["errors"])
    counts = result["counts"]
    for action in ("fork", "fork Pool", "preexec_fn", "Ctrl-C", "SIGALRM"):
        assert counts.get(action, 0) + counts.get(action + " (a late signal)", 0) > 0, (action, counts)
    assert counts.get("thread bundle", 0) > 0, counts
