#!/usr/bin/env bash
# Installs web-ifc (npm), the peer of the mesh benchmark, into bench/.webifc (gitignored).
# Idempotent: a second run only checks the installed version. Needs node and npm on the PATH.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dest="$(dirname "$here")/bench/.webifc"
version="0.0.78"
command -v npm >/dev/null || { echo "setup_webifc: npm is not installed" >&2; exit 1; }
if [ -f "$dest/node_modules/web-ifc/package.json" ] &&
   grep -q "\"version\": \"$version\"" "$dest/node_modules/web-ifc/package.json"; then
  exit 0
fi
mkdir -p "$dest"
[ -f "$dest/package.json" ] || echo '{"private": true}' > "$dest/package.json"
npm install --prefix "$dest" --no-audit --no-fund --silent "web-ifc@$version"
