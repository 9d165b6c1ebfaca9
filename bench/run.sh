#!/usr/bin/env bash
# Benchmark: restore through the host program against GNU tar and bsdtar extracting a tar archive
# of the same tree onto the same file system, in one run, on generated trees: many small files,
# many empty files, a deep chain of folders, a few large files, sparse files (the small, large and
# sparse ones also at four times their size to show that memory stays flat) and a one-item job
# (a single small file: the whole process's fixed cost).
#
#   bash bench/run.sh [--cpus N] [WORK_DIR]   (default /var/tmp/fsr-bench; removed at the end)
#
# --cpus N runs every side under taskset on the first N processors this script may run on (its
# own affinity mask: under `taskset -c 2-7`, --cpus 2 means processors 2 and 3). The first line gives the load
# average at the start (the machine may be shared: a loaded machine stretches every side).
# Sizes come from the environment: SMALL_FILES (20000, about 4 KiB each), EMPTY_FILES (20000),
# DEEP_LEVELS (100, three small files each), LARGE_FILES (4) and LARGE_SIZE (134217728),
# SPARSE_FILES (8) and SPARSE_SIZE (268435456), ROUNDS (2), JOBS (build jobs, all processors by
# default); TREES names the trees to run (default all:
# one small small-over small-x4 empty deep large large-x4 sparse sparse-x4; small-over restores the small
# tree over an older version of itself at the destination). The sides run alternately, ROUNDS times
# each (five times as many for the one-item job and the deep tree), and each side's best run counts; a timed run starts with its archive in the page cache
# (warm cache) and ends when its data is on disk (sync). Prints, per tree: seconds of each side,
# the ratios restore/tar and restore/bsdtar, files/s and MB/s of the restore, peak memory of each
# side, and allocated blocks of the restored tree against the source; a restored tree that the
# comparer finds different from its source fails the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
pin=()
if [ "${1:-}" = "--cpus" ]; then
  [ "${2:-}" -ge 1 ] 2>/dev/null || { echo "usage: bench/run.sh [--cpus N] [WORK_DIR]" >&2; exit 2; }
  allowed=$(taskset -cp $$ | sed 's/.*: //')
  cpus=$(awk -v n="$2" -v list="$allowed" 'BEGIN {
    k = split(list, parts, ","); out = ""; c = 0
    for (i = 1; i <= k && c < n; i++) {
      if (split(parts[i], r, "-") == 1) r[2] = r[1]
      for (p = r[1]; p <= r[2] && c < n; p++) { out = out (c ? "," : "") p; c++ }
    }
    if (c < n) exit 1
    print out }') || { echo "bench/run.sh: fewer than $2 processors allowed ($allowed)" >&2; exit 2; }
  pin=(taskset -c "$cpus")
  shift 2
fi
work=${1:-/var/tmp/fsr-bench}
SMALL_FILES=${SMALL_FILES:-20000}
EMPTY_FILES=${EMPTY_FILES:-20000}
DEEP_LEVELS=${DEEP_LEVELS:-100}
ROUNDS=${ROUNDS:-2}
LARGE_FILES=${LARGE_FILES:-4}
LARGE_SIZE=${LARGE_SIZE:-134217728}
SPARSE_FILES=${SPARSE_FILES:-8}
SPARSE_SIZE=${SPARSE_SIZE:-268435456}
TREES=${TREES:-one small small-over small-x4 empty deep large large-x4 sparse sparse-x4}

bash scripts/setup.sh
if [ ! -x /usr/bin/time ] || ! command -v bsdtar >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq time libarchive-tools
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}" --target fsr-restore fsr-pack fsr-gentree fsr-compare >/dev/null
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
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -v -o "$log" "${pin[@]}" sh -c '"$@" && sync' timed "$@" >"$work/cmd.out" 2>&1
  status=$?
  t1=$(date +%s%N)
  set -e
  # Our own clock: time's "Elapsed" has 10 ms steps, too coarse for the one-item job and the deep tree.
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", (b - a) / 1e9}')
  rss_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
}

read -r load1 load5 load15 _ </proc/loadavg
echo "processors: ${pin[*]:-all $(nproc)}; load average at the start: $load1 $load5 $load15"
printf '%-10s %7s %8s %9s %7s %8s %7s %8s %8s %7s %8s %8s %8s %14s\n' tree files MiB restore_s tar_s bsdtar_s r/tar \
  r/bsdtar files/s MB/s rss_rst rss_tar rss_bsd blocks_rst/src

# Keeps the side's best time in secs_<side> and its largest peak memory in rss_<side>.
minof() { awk -v a="$1" -v b="$2" 'BEGIN {print (b < a ? b : a)}'; }
best() {  # side
  case $1 in
    rst) secs_rst=$(minof "$secs_rst" "$secs"); rss_rst=$((rss_kib > rss_rst ? rss_kib : rss_rst)) ;;
    tar) secs_tar=$(minof "$secs_tar" "$secs"); rss_tar=$((rss_kib > rss_tar ? rss_kib : rss_tar)) ;;
    bsd) secs_bsd=$(minof "$secs_bsd" "$secs"); rss_bsd=$((rss_kib > rss_bsd ? rss_kib : rss_bsd)) ;;
  esac
}

# Where a side restores; with over=1 it holds the tree already, every item older than the archive's
# (a restore over older versions), set up before the timed run.
prepare() {  # folder
  mkdir -p "$1"
  if [ -n "$over" ]; then
    cp -a "$src" "$1/$name"
    find "$1/$name" -exec touch -h -d @1000 {} +
  fi
}

bench() {  # name kind files size [over]
  local name=$1 kind=$2 files=$3 size=$4 over=${5:-}
  local src=$work/$name
  "$bin/fsr-gentree" "$kind" "$src" --files "$files" --size "$size" >/dev/null
  local nfiles bytes src_blocks
  nfiles=$(find "$src" -type f | wc -l)
  bytes=$(du -sb --apparent-size "$src" | cut -f1)
  src_blocks=$(du -s --block-size=512 "$src" | cut -f1)
  mkdir -p "$work/store-$name"
  "$bin/fsr-pack" --store "$work/store-$name" "$src" >/dev/null
  tar --sparse --xattrs --acls -cf "$work/$name.tar" -C "$work" "$name"

  local r_status=0 rst_blocks="-" round
  secs_rst=999999 rss_rst=0 secs_tar=999999 rss_tar=0 secs_bsd=999999 rss_bsd=0
  local rounds=$ROUNDS
  # Runs of a few milliseconds swing with every hiccup of a shared machine: give them more rounds.
  [ "$files" -le 1000 ] && [ "$size" -le 4096 ] && rounds=$((ROUNDS * 5))
  for round in $(seq "$rounds"); do
    prepare "$work/restored"
    settle "$work/store-$name"
    timed "$bin/fsr-restore" --store "$work/store-$name" --dest "$work/restored" --source "$src:$depth" \
      --sparse --no-progress --results "$work/results-$name"
    if [ "$status" -ne 0 ]; then
      r_status=$status
      echo "$name: restore ended with status $status:" >&2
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
    best rst
    rm -rf "$work/restored" "$work/results-$name"
    sync

    prepare "$work/tar-out"
    settle "$work/$name.tar"
    timed tar --xattrs --acls --same-owner --numeric-owner -xpf "$work/$name.tar" -C "$work/tar-out"
    [ "$status" -eq 0 ] || { echo "$name: tar failed" >&2; cat "$work/cmd.out" >&2; }
    best tar
    rm -rf "$work/tar-out"
    sync

    prepare "$work/bsdtar-out"
    settle "$work/$name.tar"
    timed bsdtar --xattrs --acls --numeric-owner -xpf "$work/$name.tar" -C "$work/bsdtar-out"
    [ "$status" -eq 0 ] || { echo "$name: bsdtar failed" >&2; cat "$work/cmd.out" >&2; }
    best bsd
    rm -rf "$work/bsdtar-out"
    sync
  done
  rm -rf "$work/$name.tar" "$work/store-$name" "$src"

  awk -v n="$name" -v f="$nfiles" -v b="$bytes" -v rs="$secs_rst" -v ts="$secs_tar" -v bs="$secs_bsd" \
      -v rr="$rss_rst" -v tr="$rss_tar" -v br="$rss_bsd" -v ok="$r_status" -v rb="$rst_blocks" -v sb="$src_blocks" 'BEGIN {
    if (rs <= 0) rs = 0.01; if (ts <= 0) ts = 0.01; if (bs <= 0) bs = 0.01;
    rt = ok == 0 ? sprintf("%.2f", rs / ts) : "failed";
    rb2 = ok == 0 ? sprintf("%.2f", rs / bs) : "failed";
    printf "%-10s %7d %8.1f %9.3f %7.3f %8.3f %7s %8s %8.0f %7.1f %7.1fM %7.1fM %7.1fM %7s/%-6s\n", n, f, b / 1048576,
           rs, ts, bs, rt, rb2, f / rs, b / 1e6 / rs, rr / 1024, tr / 1024, br / 1024, rb, sb }'
}

want() { [[ " $TREES " == *" $1 "* ]]; }
want one && bench one small 1 4096
want small && bench small small "$SMALL_FILES" 4096
want small-over && bench small-over small "$SMALL_FILES" 4096 1
want small-x4 && bench small-x4 small $((SMALL_FILES * 4)) 4096
want empty && bench empty empty "$EMPTY_FILES" 0
want deep && bench deep deep "$DEEP_LEVELS" 2048
want large && bench large large "$LARGE_FILES" "$LARGE_SIZE"
want large-x4 && bench large-x4 large "$LARGE_FILES" $((LARGE_SIZE * 4))
want sparse && bench sparse sparse "$SPARSE_FILES" "$SPARSE_SIZE"
want sparse-x4 && bench sparse-x4 sparse "$SPARSE_FILES" $((SPARSE_SIZE * 4))
exit 0
