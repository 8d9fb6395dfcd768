#!/usr/bin/env bash
# Installs the wheel in dist/ into a fresh virtual environment and runs tests/wheel_smoke.py
# there, away from the source tree and the build's library paths. Prints `auditwheel show`.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
venv="${BRENLOW_VENV:-$root/.venv}"
wheels=("$root"/dist/brenlow-*.whl)
[ -f "${wheels[0]}" ] || { echo "[wheel-test] no wheel in dist/; run make wheel" >&2; exit 1; }
[ ${#wheels[@]} -eq 1 ] || { echo "[wheel-test] more than one wheel in dist/" >&2; exit 1; }
wheel="${wheels[0]}"
t0=$(date +%s)

PATH="$venv/bin:$PATH" "$venv/bin/auditwheel" show "$wheel"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$venv/bin/python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel"
cp "$root/tests/wheel_smoke.py" "$work/"
(cd "$work" && env -u PYTHONPATH -u LD_LIBRARY_PATH -u BRENLOW_BUILD_DIR \
  "$work/venv/bin/python" wheel_smoke.py)
echo "[wheel-test] passed in $(($(date +%s) - t0)) s"
