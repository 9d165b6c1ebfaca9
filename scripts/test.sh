#!/usr/bin/env bash
# Runs the written checks (scripts/lint.sh: clang-format, clang-tidy), then every test: native
# under ASan/UBSan, the threaded and end-to-end suites under TSan, and the unit suites big-endian on
# ppc64 under qemu user emulation; then every fuzz target for a short fixed time (scripts/fuzz.sh).
# The sanitizer builds carry line tables only and the cross build is optimized lightly (-O1): a
# report still names file and line, and the build costs far less processor time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# Most test time is spent waiting (process start, syncs, the engine's threads handing work on), not
# computing, so twice as many tests as processors run at once.
test_jobs=$((jobs * 2))
# Each stage's end, with the wall time so far and the processor time of everything the run started
# (user and system, from the shell's own account of its children), so that a slow run shows which
# stage cost what.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
stage_end() {
  local cpu
  times >"$times_file"
  cpu=$(tail -n 1 "$times_file")
  echo "=== $1 done after ${SECONDS} s (processor time so far, user and system: ${cpu}) ==="
}
echo "=== lint ==="
FSR_JOBS="$jobs" bash scripts/lint.sh
stage_end lint
for preset in asan tsan ppc64; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$test_jobs" --output-on-failure
  stage_end "$preset"
done
echo "=== fuzz ==="
FSR_JOBS="$jobs" bash scripts/fuzz.sh 10
stage_end fuzz
