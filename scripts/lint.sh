#!/usr/bin/env bash
# The written checks: clang-format in dry-run mode over the project's own C++ files (a file that
# formatting would change fails), then clang-tidy with the project's .clang-tidy over clRestore/
# and sdmrestore/ (their headers through the header filter), on every processor at once; a file
# whose preprocessed text, flags and checks are unchanged since an earlier run is not looked at
# again (scripts/lint_tidy.py keeps the findings by that key); and the layering: no file of
# clRestore/objects/ or clRestore/factory/ reads the session's header, and no file of
# clRestore/objects/ reads a header of clRestore/factory/ (scripts/lint_layers.py).
#   scripts/lint.sh            both
#   scripts/lint.sh format     clang-format only
#   scripts/lint.sh tidy       clang-tidy and the layering (need the asan build's compile commands)
# FSR_JOBS sets the number of clang-tidy processes (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
jobs=${FSR_JOBS:-$(nproc)}

if [ "$what" = all ] || [ "$what" = format ]; then
  echo "--- clang-format ---"
  mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '^build/')
  clang-format --dry-run --Werror "${files[@]}"
  echo "${#files[@]} files formatted"
fi

if [ "$what" = all ] || [ "$what" = tidy ]; then
  echo "--- clang-tidy ---"
  db=build/asan
  [ -f "$db/compile_commands.json" ] || cmake --preset asan >/dev/null
  python3 scripts/lint_tidy.py "$db" "$jobs"
  echo "--- layers ---"
  python3 scripts/lint_layers.py "$db" "$jobs"
fi
