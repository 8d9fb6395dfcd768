#!/usr/bin/env bash
# Builds the abi3 wheel into dist/ and makes it portable: auditwheel copies the shared libraries
# the extension needs from this machine (TBB, fmt, Abseil, ICU, Expat, zlib, ...) into the wheel
# and tags it with the manylinux policy those libraries and our own code allow. Arrow and Parquet
# are not copied: they come from the pyarrow wheel the package depends on (found through the
# extension's $ORIGIN/../pyarrow run path).
#   scripts/wheel.sh            (JOBS: build parallelism)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
venv="${BRENLOW_VENV:-$root/.venv}"
dist="$root/dist"
t0=$(date +%s)

rm -rf "$dist/raw" && mkdir -p "$dist/raw"
rm -f "$dist"/brenlow-*.whl
CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-$(nproc)}" "$venv/bin/python" -m pip wheel -q \
  --no-build-isolation --no-deps -w "$dist/raw" "$root"
t1=$(date +%s)
PATH="$venv/bin:$PATH" "$venv/bin/auditwheel" repair -w "$dist" \
  --exclude 'libarrow*.so*' --exclude 'libparquet*.so*' "$dist"/raw/brenlow-*.whl
rm -rf "$dist/raw"
echo "[wheel] built in $((t1 - t0)) s, repaired in $(($(date +%s) - t1)) s: $(cd "$dist" && ls brenlow-*.whl)"
