#!/usr/bin/env bash
# Builds manifold once from the pinned manifold3d source distribution into a cache prefix, with
# the patches under scripts/patches applied. The prefix name carries a build number: a change to
# the patches bumps it, so a machine whose cache holds an older build builds this one beside it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
version="3.5.4"
build="b2"
patches=("$here/patches/manifold-$version-alloc.patch")
cache="${BRENLOW_CACHE:-$HOME/.cache/brenlow}"
prefix="$cache/manifold-$version-$build"
if [ -f "$prefix/.complete" ]; then
  exit 0
fi
venv="${BRENLOW_VENV:-$root/.venv}"
work="$cache/build/manifold-$version-$build"
rm -rf "$work" "$prefix" && mkdir -p "$work"
"$venv/bin/python" -m pip download -q --no-deps --no-binary :all: --no-build-isolation \
  "manifold3d==$version" -d "$work/dl" 2>/dev/null || \
  "$venv/bin/python" -m pip download -q --no-deps --no-binary :all: "manifold3d==$version" -d "$work/dl"
tar -xzf "$work"/dl/manifold3d-*.tar.gz -C "$work"
src="$(ls -d "$work"/manifold3d-*/ | head -1)"
for p in "${patches[@]}"; do
  # A patch that does not apply whole stops the set-up before anything is built.
  patch -d "$src" -p1 --forward --batch --dry-run --quiet < "$p" || { echo "[setup] $p does not apply" >&2; exit 1; }
  patch -d "$src" -p1 --forward --batch --quiet < "$p"
done
cmake -S "$src" -B "$work/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DMANIFOLD_TEST=OFF -DMANIFOLD_CBIND=OFF -DMANIFOLD_PYBIND=OFF \
  -DMANIFOLD_CROSS_SECTION=OFF -DMANIFOLD_DOWNLOADS=OFF -DMANIFOLD_PAR=ON \
  -DBUILD_SHARED_LIBS=OFF -DMANIFOLD_EXPORT=OFF -DMANIFOLD_DEBUG=OFF
cmake --build "$work/build"
cmake --install "$work/build"
touch "$prefix/.complete"
rm -rf "$work"
