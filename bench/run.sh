#!/usr/bin/env bash
# Benchmark: restore through the host program against GNU tar extracting a tar archive of the same
# tree onto the same file system, in one run, on three generated trees (many small files, a few
# large files, sparse files), each also at four times its size to show that memory stays flat.
#
#   bash bench/run.sh [WORK_DIR]          (default /var/tmp/fsr-bench; removed at the end)
#
# Sizes come from the environment: SMALL_FILES (20000, about 4 KiB each), LARGE_FILES (4) and
# LARGE_SIZE (134217728), SPARSE_FILES (8) and SPARSE_SIZE (268435456). Each side runs twice,
# alternating, and its better run counts; a timed run starts with its archive in the page cache
# (warm cache) and ends when its data is on disk (sync). Prints, per tree: seconds of both, the ratio
# restore/tar, files/s and MB/s of the restore, peak memory of both, and allocated blocks of the
# restored tree against the source; a restored tree that the comparer finds different from its source
# fails the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=${1:-/var/tmp/fsr-bench}
SMALL_FILES=${SMALL_FILES:-20000}
LARGE_FILES=${LARGE_FILES:-4}
LARGE_SIZE=${LARGE_SIZE:-134217728}
SPARSE_FILES=${SPARSE_FILES:-8}
SPARSE_SIZE=${SPARSE_SIZE:-268435456}

bash scripts/setup.sh
if [ ! -x /usr/bin/time ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq time
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target fsr-restore fsr-pack fsr-gentree fsr-compare >/dev/null
bin=$root/build/default

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
depth=$(awk -F/ '{print NF-1}' <<<"$work")  # strip level that puts a tree at <dest>/<name>

# Warm cache: what was written before is on disk, and the archive about to be read is in memory.
settle() {
  sync
  find "$@" -type f -exec cat {} + >/dev/null
}

# Runs a command and then sync under /usr/bin/time -v; sets secs, rss_kib and status.
timed() {
  local log=$work/time.log
  set +e
  /usr/bin/time -v -o "$log" sh -c '"$@" && sync' timed "$@" >"$work/cmd.out" 2>&1
  status=$?
  set -e
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$log")
  rss_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
}

printf '%-14s %8s %9s %9s %9s %7s %9s %8s %10s %10s %14s\n' tree files MiB restore_s tar_s ratio files/s MB/s rss_restore rss_tar blocks_rst/src
bench() {  # name kind files size
  local name=$1 kind=$2 files=$3 size=$4
  local src=$work/$name
  "$bin/fsr-gentree" "$kind" "$src" --files "$files" --size "$size" >/dev/null
  local nfiles bytes src_blocks
  nfiles=$(find "$src" -type f | wc -l)
  bytes=$(du -sb --apparent-size "$src" | cut -f1)
  src_blocks=$(du -s --block-size=512 "$src" | cut -f1)
  mkdir -p "$work/store-$name"
  "$bin/fsr-pack" --store "$work/store-$name" "$src" >/dev/null
  tar --sparse --xattrs --acls -cf "$work/$name.tar" -C "$work" "$name"

  local r_secs=999999 r_rss=0 r_status=0 rst_blocks="-" t_secs=999999 t_rss=0 round
  for round in 1 2; do
    mkdir -p "$work/restored"
    settle "$work/store-$name"
    timed "$bin/fsr-restore" --store "$work/store-$name" --dest "$work/restored" --source "$src:$depth" \
      --sparse --no-progress --results "$work/results-$name"
    r_status=$status
    if [ "$r_status" -ne 0 ]; then
      echo "$name: restore ended with status $r_status:" >&2
      sed 's/^/    /' "$work/cmd.out" >&2
    else
      rst_blocks=$(du -s --block-size=512 "$work/restored/$name" | cut -f1)
      # The restored tree must be the source's, item for item (allocated blocks are shown apart: the
      # file system may give a file a block of bookkeeping more).
      if ! "$bin/fsr-compare" --skip blocks "$src" "$work/restored/$name" >"$work/compare.out" 2>&1; then
        echo "$name: the restored tree differs from its source:" >&2
        sed 's/^/    /' "$work/compare.out" | head -20 >&2
        r_status=1
      fi
    fi
    r_secs=$(awk -v a="$r_secs" -v b="$secs" 'BEGIN {print (b < a ? b : a)}')
    r_rss=$(( rss_kib > r_rss ? rss_kib : r_rss ))
    rm -rf "$work/restored" "$work/results-$name"
    sync

    mkdir -p "$work/tar-out"
    settle "$work/$name.tar"
    timed tar --xattrs --acls --same-owner --numeric-owner -xpf "$work/$name.tar" -C "$work/tar-out"
    [ "$status" -eq 0 ] || { echo "$name: tar failed" >&2; cat "$work/cmd.out" >&2; }
    t_secs=$(awk -v a="$t_secs" -v b="$secs" 'BEGIN {print (b < a ? b : a)}')
    t_rss=$(( rss_kib > t_rss ? rss_kib : t_rss ))
    rm -rf "$work/tar-out"
    sync
  done
  rm -rf "$work/$name.tar" "$work/store-$name" "$src"

  awk -v n="$name" -v f="$nfiles" -v b="$bytes" -v rs="$r_secs" -v ts="$t_secs" -v rr="$r_rss" -v tr="$t_rss" \
      -v ok="$r_status" -v rb="$rst_blocks" -v sb="$src_blocks" 'BEGIN {
    if (rs <= 0) rs = 0.01; if (ts <= 0) ts = 0.01;
    ratio = ok == 0 ? sprintf("%.2f", rs / ts) : "failed";
    printf "%-14s %8d %9.1f %9.2f %9.2f %7s %9.0f %8.1f %8.1fMiB %8.1fMiB %7s/%-6s\n", n, f, b / 1048576, rs, ts, ratio,
           f / rs, b / 1e6 / rs, rr / 1024, tr / 1024, rb, sb }'
}

bench small small "$SMALL_FILES" 4096
bench small-x4 small $((SMALL_FILES * 4)) 4096
bench large large "$LARGE_FILES" "$LARGE_SIZE"
bench large-x4 large "$LARGE_FILES" $((LARGE_SIZE * 4))
bench sparse sparse "$SPARSE_FILES" "$SPARSE_SIZE"
bench sparse-x4 sparse "$SPARSE_FILES" $((SPARSE_SIZE * 4))
