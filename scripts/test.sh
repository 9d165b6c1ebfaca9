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
echo "=== lint ==="
FSR_JOBS="$jobs" bash scripts/lint.sh
for preset in asan tsan ppc64; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --output-on-failure
done
echo "=== fuzz ==="
FSR_JOBS="$jobs" bash scripts/fuzz.sh 10
