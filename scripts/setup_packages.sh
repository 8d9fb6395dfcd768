#!/usr/bin/env bash
# Debian packages the build and tests need. Installs only what is missing.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config ccache git patch
  libtbb-dev zlib1g-dev libzstd-dev libexpat1-dev libicu-dev libfcl-dev libeigen3-dev
  libfmt-dev libabsl-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  python3-venv
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "[setup] installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
