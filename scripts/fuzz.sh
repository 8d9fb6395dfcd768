#!/usr/bin/env bash
# Builds every libFuzzer target (core/tests/fuzz/*.cpp) with clang and runs each in turn.
#   scripts/fuzz.sh [seconds per target]          default 60
# Environment:
#   FUZZ_DIR      build folder (default <repo>/build-fuzz); each target's corpus is kept in
#                 $FUZZ_DIR/corpus/<target> between runs, reproducers go to $FUZZ_DIR/artifacts
#   FUZZ_TIMEOUT  seconds one input may take before it counts as a hang (default 25)
#   JOBS          build parallelism (default: all processors)
#   FUZZ_BUILD_ONLY=1   build the targets and stop
# Small real models and IDS documents from ../shared/testdata seed the corpus when present, with
# the hand-written models of core/tests/fuzz/seeds/<target>; a target that needs seeds of its own
# making (fuzz_clash: the Parquet files of a bundle) writes them to $BRENLOW_FUZZ_SEED_DIR at
# start-up. core/tests/fuzz/<target>.dict, when present, is the target's dictionary.
# A crash, a sanitizer report, a leak or a hang fails the run (exit status 1).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
seconds="${1:-60}"
out="${FUZZ_DIR:-$root/build-fuzz}"
timeout="${FUZZ_TIMEOUT:-25}"
jobs="${JOBS:-$(nproc)}"
py="${BRENLOW_VENV:-$root/.venv}/bin/python"
testdata="$root/../shared/testdata"

"$here/setup_fuzz.sh"
t0=$(date +%s)
mkdir -p "$out"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRENLOW_FUZZ=ON -DBRENLOW_TESTS=ON -DBRENLOW_PYTHON=OFF \
  -DBRENLOW_PYTHON_EXECUTABLE="$py" > "$out/configure.log" 2>&1 \
  || { cat "$out/configure.log"; exit 1; }
targets=()
for f in "$root"/core/tests/fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
cmake --build "$out" -j "$jobs" --target "${targets[@]}"
echo "[fuzz] built ${#targets[@]} targets in $(($(date +%s) - t0)) s"
[ "${FUZZ_BUILD_ONLY:-0}" = 1 ] && exit 0

# Seeds: the inputs each target reads, small enough to mutate quickly.
seed_files() {
  [ -d "$root/core/tests/fuzz/seeds/$1" ] && find "$root/core/tests/fuzz/seeds/$1" -type f
  [ -d "$testdata" ] || return 0
  case "$1" in
    *ids*) find "$testdata" -name '*.ids' -size -64k ;;
    *ifczip*) find "$testdata" -name '*.ifczip' -size -64k ;;
    *clash*) ;;
    *) find "$testdata" -name '*.ifc' -size -16k ;;
  esac
}

failed=()
for n in "${targets[@]}"; do
  corpus="$out/corpus/$n" seeds="$out/seeds/$n" artifacts="$out/artifacts/$n"
  mkdir -p "$corpus" "$seeds" "$artifacts" "$out/logs"
  seed_files "$n" | while read -r s; do cp -n "$s" "$seeds/"; done
  dict=()
  [ -f "$root/core/tests/fuzz/$n.dict" ] && dict=(-dict="$root/core/tests/fuzz/$n.dict")
  echo "[fuzz] $n: ${seconds} s"
  if BRENLOW_FUZZ_SEED_DIR="$seeds" "$out/core/tests/$n" -max_total_time="$seconds" -timeout="$timeout" \
      -print_final_stats=1 "${dict[@]}" -artifact_prefix="$artifacts/" "$corpus" "$seeds" > "$out/logs/$n.log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$out/logs/$n.log" | tr '\n' ' '
    echo
  else
    failed+=("$n")
    tail -n 60 "$out/logs/$n.log"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "[fuzz] FAILED: ${failed[*]} (reproducers in $out/artifacts)" >&2
  exit 1
fi
echo "[fuzz] all ${#targets[@]} targets ran clean"
