"""Every wait of the library at once: threads in the long calls, threads started and ended all
along, forks of every kind (from the main thread, from threads in calls, from a signal handler
inside a call) whose children call the long functions, Ctrl-C and SIGALRM at random moments and
other processes bundling into the same folder, each seeded run and each child watched for a hang
(which fails with the stacks). The long run is bench/bench_wait_stress.py."""
import pytest

import wait_stress


@pytest.mark.parametrize("seed", [11, 12])
def test_threads_forks_signals_and_publishes_mixed_never_hang(tmp_path, seed):
    model = wait_stress.DUPLEX if wait_stress.DUPLEX.exists() else wait_stress.SMALL
    result = wait_stress.run(seed, 20.0, model, tmp_path)
    assert result["errors"] == [], "\n".join(result["errors"])
    counts = result["counts"]
    for action in ("fork", "fork Pool", "preexec_fn", "fork in a handler", "Ctrl-C", "SIGALRM"):
        assert counts.get(action, 0) + counts.get(action + " (a late signal)", 0) > 0, (action, counts)
    for drawn in ("thread bundle", "thread clash", "fork from a thread", "thread started for iter_point_cloud"):
        assert counts.get(drawn, 0) > 0, (drawn, counts)
