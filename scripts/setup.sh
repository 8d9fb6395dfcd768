#!/usr/bin/env bash
# Installs whatever this machine lacks to build and test brenlow. Idempotent: a second run only
# checks and returns in seconds.
#   scripts/setup.sh            Debian packages, the project venv, manifold
# Environment:
#   BRENLOW_CACHE   cache prefix for built dependencies (default: ~/.cache/brenlow)
#   BRENLOW_VENV    the project virtual environment (default: <repo>/.venv)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
t0=$(date +%s)
phase() { local now; now=$(date +%s); echo "[setup] $1: $((now - t0)) s"; t0=$now; }

"$here/setup_packages.sh"; phase "debian packages"
"$here/setup_venv.sh"; phase "python environment"
"$here/setup_manifold.sh"; phase "manifold"
"$here/setup_gltf_tools.sh"; phase "glTF tools"
