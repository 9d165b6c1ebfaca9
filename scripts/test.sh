#!/usr/bin/env bash
# Runs the written checks (scripts/lint.sh: clang-format, clang-tidy), then every test: native
# under ASan/UBSan, the threaded suites under TSan, and big-endian ppc64 under qemu user emulation;
# then every fuzz target for a short fixed time (scripts/fuzz.sh).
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
