#!/usr/bin/env bash
# Benchmark: restore through the host program, on both engines and without writer threads, against
# GNU tar and bsdtar extracting a tar archive of the same tree onto the same file system, in one run,
# on generated trees: many small files,
# many empty files, a deep chain of folders, a few large files, sparse files (the small, large and
# sparse ones also at four times their size to show that memory stays flat) and a one-item job
# (a single small file: the whole process's fixed cost).
#
# The restore sides run as a deployed agent runs them, with the agent's folder set
# (`[FileSystemAgent] dAGENTDIR`, so every job keeps its folder record there): `rst` the main engine as a
# job runs by default, `r0` the same job without the agent's folder (no folder record), `nw` the main
# engine without writer threads (`[Fieldkit] nRestoreWriterThreads=0`, as for a job acting as another
# user), `if` the index-free engine (`--index-free`, the tree packed as an interleaved stream of two
# chunks). SIDES names the sides to run (default: rst r0 nw if tar bsd). Once per tree, untimed, each
# of rst, nw and if runs again with the test suite's preloaded call counter on the agent's folder: the
# folder record's own syncs per 1,000 files (rec_*/1k; what a batch's syncfs covers is not counted).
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
# tree over an older version of itself at the destination). The sides take turns within each round,
# ROUNDS rounds (five times as many for the one-item job and the deep tree), and each side's best run
# counts; a timed run starts with its archive in the page cache (warm cache) and ends when its data is
# on disk (sync). Prints, per tree: seconds of each side, the ratios of each restore side to tar, of
# the index-free engine to the main engine and of the main engine to bsdtar, files/s and MB/s of the
# main engine's restore, peak memory of each side, and allocated blocks of the restored tree against the source; a restored tree that the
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
SIDES=${SIDES:-rst r0 nw if tar bsd}
side() { [[ " $SIDES " == *" $1 "* ]]; }

bash scripts/setup.sh
if [ ! -x /usr/bin/time ] || ! command -v bsdtar >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq time libarchive-tools
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}" --target fsr-restore fsr-pack fsr-gentree fsr-compare \
  fsr_fault_inject >/dev/null
bin=$root/build/default
counter=$bin/tests/libs/libfsr_fault_inject.so

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
depth=$(awk -F/ '{print NF-1}' <<<"$work")  # strip level that puts a tree at <dest>/<name>

# Warm cache: what was written before is on disk, and the archive about to be read is in memory.
settle() {
  sync
  local d
  for d; do
    if [ -e "$d" ]; then find "$d" -type f -exec cat {} + >/dev/null; fi
  done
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

# The agent's folder as deployed: on the file system the jobs restore to.
agent="[FileSystemAgent]\ndAGENTDIR=$work/agent\n"
printf "$agent" >"$work/agent.ini"
printf "$agent[Fieldkit]\nnRestoreWriterThreads=0\n" >"$work/no-writers.ini"
read -r load1 load5 load15 _ </proc/loadavg
echo "processors: ${pin[*]:-all $(nproc)}; load average at the start: $load1 $load5 $load15"
echo "sides: $SIDES (seconds: best run of each; ratios: each restore side's time over tar's; r/r0: the"
echo "main engine's with the folder record over without; if/rst: the index-free engine's over the main engine's;"
echo "rec_*/1k: the folder record's own syncs per 1,000 files)"
printf '%-10s %7s %8s %8s %8s %8s %8s %7s %8s %6s %6s %6s %6s %6s %6s %8s %7s %7s %7s %7s %7s %14s %8s %8s %8s\n' \
  tree files MiB rst_s r0_s nw_s if_s tar_s bsdtar_s r/tar r/r0 nw/tar if/tar if/rst r/bsd files/s MB/s rss_rst rss_nw \
  rss_if rss_tar blocks_rst/src rec_r/1k rec_nw/1k rec_if/1k

# Keeps the side's best time in secs_<side> and its largest peak memory in rss_<side>.
minof() { awk -v a="$1" -v b="$2" 'BEGIN {print (b < a ? b : a)}'; }
best() {  # side
  local s="secs_$1" r="rss_$1"
  printf -v "$s" '%s' "$(minof "${!s}" "$secs")"
  printf -v "$r" '%s' $((rss_kib > ${!r} ? rss_kib : ${!r}))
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

# The host arguments of a restore side.
side_args() {  # side
  case $1 in
    rst) echo --store "$work/store-$name" --settings "$work/agent.ini" ;;
    r0) echo --store "$work/store-$name" ;;
    nw) echo --store "$work/store-$name" --settings "$work/no-writers.ini" ;;
    if) echo --store "$work/istore-$name" --index-free --settings "$work/agent.ini" ;;
  esac
}

# The folder record's own syncs per 1,000 files of a side's job, untimed: the preloaded call counter
# counts the syncs of files below the agent's folder.
record_syncs() {  # side
  side "$1" || { echo "-"; return; }
  prepare "$work/restored"
  rm -f "$work/calls"
  # shellcheck disable=SC2046
  if ! env LD_PRELOAD="$counter" FSR_FAULT_UNDER="$work/agent" FSR_FAULT_NTH=0 FSR_FAULT_RECORD="$work/calls" \
    "$bin/fsr-restore" $(side_args "$1") --dest "$work/restored" --source "$src:$depth" --sparse --no-progress \
    --results "$work/results-$name" >"$work/cmd.out" 2>&1; then
    echo "failed"
  else
    awk -v f="$nfiles" '$1 == "fsync" || $1 == "syncfs" { n += $2 } END { printf "%.1f", n * 1000 / f }' \
      "$work/calls" 2>/dev/null || echo "0.0"
  fi
  rm -rf "$work/restored" "$work/results-$name"
  sync
}

# One timed restore of the tree into $work/restored by the side named, checked against its source.
restore_side() {  # side
  local which=$1
  prepare "$work/restored"
  settle "$work/store-$name" "$work/istore-$name"
  # shellcheck disable=SC2046
  timed "$bin/fsr-restore" $(side_args "$which") --dest "$work/restored" --source "$src:$depth" --sparse --no-progress \
    --results "$work/results-$name"
  if [ "$status" -ne 0 ]; then
    r_status=$status
    echo "$name ($which): restore ended with status $status:" >&2
    sed 's/^/    /' "$work/cmd.out" >&2
  else
    [ "$which" = rst ] && rst_blocks=$(du -s --block-size=512 "$work/restored/$name" | cut -f1)
    # The restored tree must be the source's, item for item (allocated blocks are shown apart: the
    # file system may give a file a block of bookkeeping more).
    if ! "$bin/fsr-compare" --skip blocks "$src" "$work/restored/$name" >"$work/compare.out" 2>&1; then
      echo "$name ($which): the restored tree differs from its source:" >&2
      sed 's/^/    /' "$work/compare.out" | head -20 >&2
      r_status=1
    fi
  fi
  best "$which"
  rm -rf "$work/restored" "$work/results-$name"
  sync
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

  if side if; then
    mkdir -p "$work/istore-$name"
    "$bin/fsr-pack" --store "$work/istore-$name" --archive-id 1 --interleave 2 "$src" >/dev/null
  fi

  local r_status=0 rst_blocks="-" round s
  local secs_rst=999999 rss_rst=0 secs_r0=999999 rss_r0=0 secs_nw=999999 rss_nw=0 secs_if=999999 rss_if=0
  local secs_tar=999999 rss_tar=0 secs_bsd=999999 rss_bsd=0
  local rounds=$ROUNDS
  # Runs of a few milliseconds swing with every hiccup of a shared machine: give them more rounds.
  [ "$files" -le 1000 ] && [ "$size" -le 4096 ] && rounds=$((ROUNDS * 5))
  for round in $(seq "$rounds"); do
    # The sides take turns within each round, so that a slow stretch of a shared machine falls on all.
    for s in $SIDES; do
      case $s in
        rst | r0 | nw | if) restore_side "$s" ;;
        tar)
          prepare "$work/tar-out"
          settle "$work/$name.tar"
          timed tar --xattrs --acls --same-owner --numeric-owner -xpf "$work/$name.tar" -C "$work/tar-out"
          [ "$status" -eq 0 ] || { echo "$name: tar failed" >&2; cat "$work/cmd.out" >&2; }
          best tar
          rm -rf "$work/tar-out"
          sync
          ;;
        bsd)
          prepare "$work/bsdtar-out"
          settle "$work/$name.tar"
          timed bsdtar --xattrs --acls --numeric-owner -xpf "$work/$name.tar" -C "$work/bsdtar-out"
          [ "$status" -eq 0 ] || { echo "$name: bsdtar failed" >&2; cat "$work/cmd.out" >&2; }
          best bsd
          rm -rf "$work/bsdtar-out"
          sync
          ;;
      esac
    done
  done
  local rec_rst rec_nw rec_if
  rec_rst=$(record_syncs rst)
  rec_nw=$(record_syncs nw)
  rec_if=$(record_syncs if)
  rm -rf "$work/$name.tar" "$work/store-$name" "$work/istore-$name" "$src"

  awk -v n="$name" -v f="$nfiles" -v b="$bytes" -v rs="$secs_rst" -v zs="$secs_r0" -v ns="$secs_nw" -v is="$secs_if" \
      -v ts="$secs_tar" -v qr="$rec_rst" -v qn="$rec_nw" -v qi="$rec_if" \
      -v bs="$secs_bsd" -v rr="$rss_rst" -v nr="$rss_nw" -v ir="$rss_if" -v tr="$rss_tar" -v ok="$r_status" \
      -v rb="$rst_blocks" -v sb="$src_blocks" 'BEGIN {
    # 999999: the side did not run (SIDES).
    sec = "%8.3f"
    rst = rs < 999999 ? sprintf(sec, rs) : "-"; nw = ns < 999999 ? sprintf(sec, ns) : "-"
    r0 = zs < 999999 ? sprintf(sec, zs) : "-"
    ifs = is < 999999 ? sprintf(sec, is) : "-"; tar = ts < 999999 ? sprintf(sec, ts) : "-"
    bsd = bs < 999999 ? sprintf(sec, bs) : "-"
    ratio = "%.2f"
    rt = ok == 0 && rs < 999999 && ts < 999999 ? sprintf(ratio, rs / ts) : (ok == 0 ? "-" : "failed")
    rz = ok == 0 && rs < 999999 && zs < 999999 ? sprintf(ratio, rs / zs) : (ok == 0 ? "-" : "failed")
    nt = ok == 0 && ns < 999999 && ts < 999999 ? sprintf(ratio, ns / ts) : (ok == 0 ? "-" : "failed")
    it = ok == 0 && is < 999999 && ts < 999999 ? sprintf(ratio, is / ts) : (ok == 0 ? "-" : "failed")
    ir2 = ok == 0 && is < 999999 && rs < 999999 ? sprintf(ratio, is / rs) : (ok == 0 ? "-" : "failed")
    rb2 = ok == 0 && rs < 999999 && bs < 999999 ? sprintf(ratio, rs / bs) : (ok == 0 ? "-" : "failed")
    fast = rs < 999999 ? rs : (ns < 999999 ? ns : is); if (fast <= 0) fast = 0.0001
    printf "%-10s %7d %8.1f %8s %8s %8s %8s %7s %8s %6s %6s %6s %6s %6s %6s %8.0f %7.1f %6.1fM %6.1fM %6.1fM %6.1fM %7s/%-6s %8s %8s %8s\n",
           n, f, b / 1048576, rst, r0, nw, ifs, tar, bsd, rt, rz, nt, it, ir2, rb2, f / fast, b / 1e6 / fast, rr / 1024,
           nr / 1024, ir / 1024, tr / 1024, rb, sb, qr, qn, qi }'
}

want() { [[ " $TREES " == *" $1 "* ]]; }
want one && bench one small 1 4096
want small && bench small small "$SMALL_FILES" 4096
want small-over && bench small-over small "$SMALL_FILES" 4096 1
want small-x4 && bench small-x4 small $((SMALL_FILES * 4)) 4096
want empty && bench empty empty "$EMPTY_FILES" 1  # the size is not used: every file is empty
want deep && bench deep deep "$DEEP_LEVELS" 2048
want large && bench large large "$LARGE_FILES" "$LARGE_SIZE"
want large-x4 && bench large-x4 large "$LARGE_FILES" $((LARGE_SIZE * 4))
want sparse && bench sparse sparse "$SPARSE_FILES" "$SPARSE_SIZE"
want sparse-x4 && bench sparse-x4 sparse "$SPARSE_FILES" $((SPARSE_SIZE * 4))
exit 0
