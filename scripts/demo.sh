#!/usr/bin/env bash
# The engine in one command: installs what a fresh Debian machine lacks, builds, makes the built-in
# sample tree (every item kind), packs it into an archive file, restores it out of place through
# the host program and compares the result with the source item by item.
# Exit status: the comparer's (0 when the restored tree equals the source).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "=== building"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target fsr-gentree fsr-pack fsr-restore fsr-compare >/dev/null
bin=$(pwd)/build/default

work=$(mktemp -d /tmp/fsr-demo.XXXXXX)   # two components deep: strip level 2 keeps ".../sample"
echo "=== making the sample tree"
"$bin/fsr-gentree" sample "$work/sample"
echo "=== packing it into an archive file"
mkdir "$work/store"
"$bin/fsr-pack" --store "$work/store" "$work/sample"
echo "=== restoring it out of place below $work/restored"
# Device nodes, FIFOs and sockets are made only when the agent's settings say so.
printf '[FileSystemAgent]\nnCreateRawDeviceOnRestore=1\nnRestoreSockets=1\n' >"$work/settings"
mkdir "$work/restored"
set +e
"$bin/fsr-restore" --store "$work/store" --dest "$work/restored" --source "$work/sample:2" --sparse \
  --settings "$work/settings" --results "$work/results"
restore_status=$?
set -e
echo "=== comparing $work/restored/sample with $work/sample"
set +e
if [ -d "$work/restored/sample" ]; then
  # Every aspect, the times of symbolic links too: the engine gives each link its own.
  "$bin/fsr-compare" "$work/sample" "$work/restored/sample"
  compare_status=$?
else
  echo "nothing was restored"
  compare_status=1
fi
set -e
echo
if [ "$restore_status" -eq 0 ] && [ "$compare_status" -eq 0 ]; then
  echo "The restored tree equals the source. Trees, archive and log are in $work"
else
  echo "The restore did not bring the tree back whole (restore status $restore_status, comparer status $compare_status)."
  echo "Trees, archive, results and the engine's log (hbcl.log) are in $work"
fi
exit "$compare_status"
