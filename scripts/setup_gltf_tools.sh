#!/usr/bin/env bash
# Installs the glTF consumers the GLB tests run: the Khronos glTF validator and three.js (npm,
# into tools/.gltf, gitignored) and a headless browser (Debian's chromium). Idempotent: a second
# run only checks the installed versions. Needs node and npm on the PATH.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dest="$(dirname "$here")/tools/.gltf"
validator="2.0.0-dev.3.10"
three="0.187.0"

have() {  # have <package> <version>
  local f="$dest/node_modules/$1/package.json"
  [ -f "$f" ] && grep -q "\"version\": \"$2\"" "$f"
}

if ! have gltf-validator "$validator" || ! have three "$three"; then
  command -v npm >/dev/null || { echo "setup_gltf_tools: npm is not installed" >&2; exit 1; }
  mkdir -p "$dest"
  [ -f "$dest/package.json" ] || echo '{"private": true}' > "$dest/package.json"
  npm install --prefix "$dest" --no-audit --no-fund --silent \
    "gltf-validator@$validator" "three@$three"
fi

if ! command -v chromium >/dev/null; then
  echo "[setup] installing: chromium"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends chromium
fi
