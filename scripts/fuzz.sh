#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang's libFuzzer with ASan/UBSan) and runs each for a
# fixed time: `bash scripts/fuzz.sh` runs every target 12 s (CI runs 10 s), `bash scripts/fuzz.sh 600`
# ten minutes each. A crash, hang, leak, sanitizer report or false success (an item a job reports
# restored that differs from the archive's) ends the script with a failure and leaves the input
# that caused it in build/fuzz/findings/<target>/. Each target's corpus is kept in
# build/fuzz/corpus/<target>/, so that a long run builds on the runs before it.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-12}
jobs=${FSR_JOBS:-$(nproc)}
cmake --preset fuzz >/dev/null
# FSR_SEEDS_ONLY=1: make the seeds (in build/fuzz/fuzz-work/seeds) and stop, for runs of one's own.
seeds_only=${FSR_SEEDS_ONLY:-0}
# Only what the runs need: the targets and the archive writer that makes the stream seeds.
if [ "$seeds_only" = 1 ]; then
  cmake --build --preset fuzz -j "$jobs" --target fsr-pack fuzz_seeds
else
  cmake --build --preset fuzz -j "$jobs" --target fsr-pack fuzz_seeds stream_fuzz winstream_fuzz mapping_fuzz settings_fuzz \
      xml_fuzz sync_table_fuzz db_names_fuzz share_options_fuzz indexfree_fuzz appfree_fuzz rerun_fuzz \
      folder_journal_fuzz readers_fuzz controller_fuzz
fi
bin=build/fuzz
work=$bin/fuzz-work
rm -rf "$work"
mkdir -p "$work"

# Bytes from hexadecimal text ("0a1b..."), for hand-made records.
hexbytes() {
  local h=$1 out="" i
  for ((i = 0; i < ${#h}; i += 2)); do out+="\\x${h:i:2}"; done
  printf "$out"
}
# One record of an archive file without checksums (the form the stream target reads): type and
# payload length, the 96-byte buffer header (payload length at 36, stored bytes at 40, archive
# file 1 at 44), then the payload, all given in hexadecimal.
record() {
  local type=$1 payload=$2 len
  len=$(printf '%08x' $((${#payload} / 2)))
  hexbytes "$(printf '%08x' "$type")$len"
  hexbytes "$(printf '%072d' 0)${len}${len}00000001$(printf '%096d' 0)$payload"
}
hexname() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
# The records of an archive file in the format with checksums, as hexadecimal text of the format
# without them: each record's 4-byte checksum after its type and length dropped.
unchecked() {
  local h i=0 len out=""
  h=$(tail -c +33 "$1" | od -An -v -tx1 | tr -d ' \n')
  while ((i < ${#h})); do
    len=$((16#${h:i+8:8}))
    out+=${h:i:16}${h:i+24:$((2 * (96 + len)))}
    i=$((i + 24 + 2 * (96 + len)))
  done
  printf '%s' "$out"
}
# One record a line, of records in hexadecimal text (format without checksums).
records() {
  local h=$1 i=0 n
  while ((i < ${#h})); do
    n=$((16 + 2 * (96 + 16#${h:i+8:8})))
    echo "${h:i:n}"
    i=$((i + n))
  done
}
# The records, each buffer header naming archive file $2 instead.
relabel() {
  local r id
  id=$(printf '%08x' "$2")
  records "$1" | while read -r r; do printf '%s' "${r:0:104}$id${r:112}"; done
}

# Seeds made by code: archive streams of a small tree with every item kind the writer makes, and
# a few texts for the readers.
seeds=$work/seeds
mkdir -p "$seeds"/{stream,winstream,mapping,settings,xml,sync_table,db_names,share_options,indexfree,appfree,rerun,folder_journal,readers,controller}
tree=$work/tree
mkdir -p "$tree/dir/sub" "$tree/store" "$tree/small/d" "$tree/small/e" "$tree/small-store" "$tree/small-store2" \
    "$tree/pieces-store"
printf 'data\n' >"$tree/dir/file"
head -c 70000 /dev/zero >"$tree/dir/zeros"
truncate -s 200000 "$tree/dir/holes" && printf 'x' | dd of="$tree/dir/holes" bs=1 seek=150000 conv=notrunc 2>/dev/null
ln -s file "$tree/dir/link"
ln "$tree/dir/file" "$tree/dir/hard"
ln -s file "$tree/dir/slink" && ln "$tree/dir/slink" "$tree/dir/slink2"
mkfifo "$tree/dir/fifo"
setfattr -n user.seed -v 1 "$tree/dir/file" 2>/dev/null || true
long="$tree/dir/sub"
for i in $(seq 1 12); do long="$long/$(printf 'n%.0s' $(seq 1 95))$i"; done
mkdir -p "$long" && printf 'deep\n' >"$long/f"
"$bin/fsr-pack" --store "$tree/store" --format 1 "$tree/dir" >/dev/null
tail -c +33 "$tree/store/afile_1.fsra" >"$seeds/stream/tree"
# The whole tree is past the inputs' length bound: its long-path items (names of 1,024 bytes and
# more, which take the index-header and long-path handlers) get a seed of their own.
mkdir -p "$tree/long-store"
"$bin/fsr-pack" --store "$tree/long-store" --format 1 "$long" >/dev/null
tail -c +33 "$tree/long-store/afile_1.fsra" >"$seeds/stream/long-path"
# Small seeds, so that the mutator runs fast: a folder with one short file and one with a hole,
# alone, behind a hard-link pre-header, behind a pre-header with a long name (and with names longer
# than the record holds), and twice in a row.
printf 'ab' >"$tree/small/d/f"
truncate -s 70000 "$tree/small/d/h" && printf 'y' >>"$tree/small/d/h"
"$bin/fsr-pack" --store "$tree/small-store" --format 1 "$tree/small/d" >/dev/null
# Its records without the close record (104 bytes in this format), as hexadecimal text.
small=$(tail -c +33 "$tree/small-store/afile_1.fsra" | head -c -104 | od -An -v -tx1 | tr -d ' \n')
{ hexbytes "$small"; record $((0x84)) ""; } >"$seeds/stream/small"
{ record $((0x89)) "00000007""00000001$(hexname /d/f)00"; hexbytes "$small"; record $((0x84)) ""; } \
    >"$seeds/stream/prehdr-hardlink"
long=/d/$(printf 'L%.0s' $(seq 1 300))/$(printf 'M%.0s' $(seq 1 300))/f
{ record $((0x89)) "00000009""00000002$(hexname "$long")00"; hexbytes "$small"; record $((0x84)) ""; } \
    >"$seeds/stream/prehdr-long-name"
# Names running past the 1,024 bytes a pre-header holds: a group's first name and a further member.
past=/d/$(printf 'P%.0s' $(seq 1 600))/$(printf 'Q%.0s' $(seq 1 500))/f
{ record $((0x89)) "00000007""00000001$(hexname "$past")"; hexbytes "$small"; record $((0x84)) ""; } \
    >"$seeds/stream/prehdr-first-past-record"
{ record $((0x89)) "00000007""00000001$(hexname /d/f)00"; hexbytes "$small"
  record $((0x89)) "00000003""00000001$(hexname "$past")"; record $((0x84)) ""; } \
    >"$seeds/stream/prehdr-member-past-record"
{ hexbytes "$small"; hexbytes "$small"; record $((0x84)) ""; } >"$seeds/stream/twice"
# A file with an ACL naming a user and an extended attribute, with a second name (a hard-link
# group in the writer's form: a carrier item and its names), beside a plain file; restored alone,
# and twice (keeping, then replacing).
mkdir -p "$tree/small/acl" "$tree/acl-store"
printf 'ac' >"$tree/small/acl/a" && printf 'x' >"$tree/small/acl/c"
setfacl -m u:4321:r "$tree/small/acl/a" 2>/dev/null || true
setfattr -n user.k -v v "$tree/small/acl/a" 2>/dev/null || true
ln "$tree/small/acl/a" "$tree/small/acl/b"
"$bin/fsr-pack" --store "$tree/acl-store" --format 1 "$tree/small/acl" >/dev/null
tail -c +33 "$tree/acl-store/afile_1.fsra" >"$seeds/stream/acl"
# Names with blanks, inside and at the end (a results line gives them as they are): a folder and
# a file in it, read whole and from the folder on (the byte before the last chooses the job's
# source path among the stream's names, stream_fuzz).
mkdir -p "$tree/small/b/d " "$tree/blank-store"
printf 'x' >"$tree/small/b/d /f g" && printf 'y' >"$tree/small/b/d /f"
"$bin/fsr-pack" --store "$tree/blank-store" --format 1 "$tree/small/b/d " >/dev/null
tail -c +33 "$tree/blank-store/afile_1.fsra" >"$seeds/stream/blanks"
# The small folder and others with a narrower source path: the folder's file, the folder itself.
for k in small:03 small:01 blanks:02 blanks:03 acl:02; do
  { head -c -2 "$seeds/stream/${k%:*}"; printf "\x${k#*:}"; tail -c 1 "$seeds/stream/${k%:*}"; } \
      >"$seeds/stream/${k%:*}-subtree-${k#*:}"
done
# Whole archive files as they stand (the file header and the checksums kept as the input gives
# them): the small folder in the checked format, then with a wrong checksum in the record of its
# file's data (the fourth) and with a damaged file header.
mkdir -p "$tree/small-checked"
"$bin/fsr-pack" --store "$tree/small-checked" "$tree/small/d" >/dev/null
cp "$tree/small-checked/afile_1.fsra" "$seeds/stream/whole"
at=32
for _ in 1 2 3; do at=$((at + 12 + 96 + 16#$(od -An -v -tx1 -j $((at + 4)) -N 4 "$seeds/stream/whole" | tr -d ' \n'))); done
cp "$seeds/stream/whole" "$seeds/stream/whole-bad-checksum"
printf '\x5a' | dd of="$seeds/stream/whole-bad-checksum" bs=1 seek=$((at + 8)) conv=notrunc 2>/dev/null
cp "$seeds/stream/whole" "$seeds/stream/whole-bad-header"
printf '\x5a' | dd of="$seeds/stream/whole-bad-header" bs=1 seek=24 conv=notrunc 2>/dev/null
# Restored twice into the same destination (rerun_fuzz): read whole, then with unconditional
# overwrite, by a seek to the first record, in the checked format, and behind the padding that
# makes the records straddle the reader's window.
for flags in 00 01 02 03 04 05 08 0c 0e; do
  { hexbytes "${flags}0000"; cat "$seeds/stream/small"; } >"$seeds/rerun/small-$flags"
done
{ hexbytes "060000"; cat "$seeds/stream/long-path"; } >"$seeds/rerun/long-path"
{ hexbytes "010000"; cat "$seeds/stream/prehdr-hardlink"; } >"$seeds/rerun/prehdr-hardlink"
# The second job under each overwrite rule of the task (never, only existing items, only stubs),
# and over a whole archive file as it stands.
for flags in 10 20 30; do
  { hexbytes "${flags}0000"; cat "$seeds/stream/small"; } >"$seeds/rerun/small-$flags"
done
{ hexbytes "010000"; cat "$seeds/stream/whole"; } >"$seeds/rerun/whole"
{ hexbytes "000000"; cat "$seeds/stream/acl"; } >"$seeds/rerun/acl"
{ hexbytes "010000"; cat "$seeds/stream/acl"; } >"$seeds/rerun/acl-replaced"
{ hexbytes "100000"; cat "$seeds/stream/acl"; } >"$seeds/rerun/acl-never"
# The same with its ACL entry of user 4321 given an unknown tag: the ACL cannot be set, and every
# name of the group says so.
acl=$(od -An -v -tx1 "$seeds/stream/acl" | tr -d ' \n')
hexbytes "${acl/00020004000010e1/ff020004000010e1}" >"$seeds/stream/acl-refused"
# And with its extended attribute under a name no file system knows ("zzzz.k"): refused for good
# (a rerun would meet the same answer), so the file keeps its archived time.
hexbytes "${acl//$(hexname user.k)/$(hexname zzzz.k)}" >"$seeds/stream/xattr-refused"
{ hexbytes "000000"; cat "$seeds/stream/xattr-refused"; } >"$seeds/rerun/xattr-refused"
# Hard-link groups met again by the second job: a file with two names as the writer archives it
# (one item carrying both names; the second job keeps them, or replaces them overwriting
# unconditionally), the small folder's file as two items of one inode (the later name is linked to
# the first, and the second job, overwriting, finds it taken), and a pre-header group of that file
# whose later member's name the second job keeps.
mkdir -p "$tree/small/k" "$tree/link-store"
printf 'ef' >"$tree/small/k/a" && ln "$tree/small/k/a" "$tree/small/k/b"
"$bin/fsr-pack" --store "$tree/link-store" --format 1 "$tree/small/k" >/dev/null
carried=$(tail -c +33 "$tree/link-store/afile_1.fsra" | od -An -v -tx1 | tr -d ' \n')
close=$(record $((0x84)) "" | od -An -v -tx1 | tr -d ' \n')
# The small folder's records: the folder's header and end, then f's header, data and end, ...
mapfile -t part < <(records "$small")
# The small folder with its file's end missing (the stream ends inside the file).
hexbytes "${part[0]}${part[1]}${part[2]}${part[3]}" >"$seeds/stream/cut"
# The same with its file's data record dropped: the file's end comes short of its header's size.
hexbytes "${part[0]}${part[1]}${part[2]}${part[4]}$close" >"$seeds/stream/short-data"
# The folder named "/" (its results line names it "/"), and the file at a name the engine makes for
# its own work (the name's length and h_namesize, at byte 12 of the header, changed with it).
root=${part[0]:0:232}00000002${part[0]:240:232}2f$(printf '%02054d' 0)${part[0]:2528}
hexbytes "$root${part[1]}${part[2]}${part[3]}${part[4]}$close" >"$seeds/stream/root-item"
staged=$(hexname "$(realpath "$tree/small/d")/.fsr-staged.k1")00
staged=${part[2]:0:232}$(printf '%08x' $((${#staged} / 2)))${part[2]:240:232}$staged
staged+=$(printf "%0$((2056 - ${#staged} + 472))d" 0)${part[2]:2528}
hexbytes "${part[0]}${part[1]}$staged${part[3]}${part[4]}$close" >"$seeds/stream/engine-name"
first=${part[2]:0:224}00000002${part[2]:232}  # f's header with two links
later=${first/2f642f6600/2f642f6700}          # the same with the name .../d/g
inode=${part[0]}${part[1]}$first${part[3]}${part[4]}$later${part[3]}${part[4]}$close
f=$(realpath "$tree/small/d/f")
group=${part[0]}${part[1]}$(record $((0x89)) "00000007""00000001$(hexname "$f")00" | od -An -v -tx1 | tr -d ' \n')
group+=${part[2]}${part[3]}${part[4]}$(record $((0x89)) "00000003""00000001$(hexname "${f%f}g")00" |
  od -An -v -tx1 | tr -d ' \n')$close
hexbytes "000000$carried" >"$seeds/rerun/carried-group"
hexbytes "010000$carried" >"$seeds/rerun/carried-group-replaced"
hexbytes "010000$inode" >"$seeds/rerun/inode-group"
hexbytes "000000$group" >"$seeds/rerun/prehdr-group"
# The other small folder: a file and a link to it.
printf 'cd' >"$tree/small/e/g" && ln -s g "$tree/small/e/l"
"$bin/fsr-pack" --store "$tree/small-store2" --format 1 "$tree/small/e" >/dev/null
small2=$(tail -c +33 "$tree/small-store2/afile_1.fsra" | head -c -104 | od -An -v -tx1 | tr -d ' \n')
# Two pre-header groups in one job, each a file and a later name, of other contents: a later name
# must be its own group's file. Alone, and met again by a second job (keeping, then replacing).
mapfile -t epart < <(records "$small2")
e=$(realpath "$tree/small/e")
# (Without a version, which would go at the end of the names.)
prehdr() { record $((0x89)) "$1$(printf '%08x' 0)$(hexname "$2")00" | od -An -v -tx1 | tr -d ' \n'; }
groups=${part[0]}${part[1]}${epart[0]}${epart[1]}$(prehdr 00000006 "$f")${part[2]}${part[3]}${part[4]}
groups+=$(prehdr 00000002 "${f%f}m")$(prehdr 00000006 "$e/g")${epart[2]}${epart[3]}${epart[4]}$(prehdr 00000002 "$e/n")
hexbytes "$groups$close" >"$seeds/stream/prehdr-two-groups"
hexbytes "000000$groups$close" >"$seeds/rerun/prehdr-two-groups"
hexbytes "010000$groups$close" >"$seeds/rerun/prehdr-two-groups-replaced"
# The other small folder's file and link without the folder's own records: the first job makes the
# folder as their parent, and the second finds another user's file at each item's staged name in it,
# made sticky (rerun_fuzz), keeping the items or replacing them.
loose=$(printf '%s' "${epart[@]:2}")$close
hexbytes "000000$loose" >"$seeds/rerun/staged-name-taken"
hexbytes "010000$loose" >"$seeds/rerun/staged-name-taken-replaced"
# A file and its folder of owners and groups other than root's: alone, and replaced by a second job.
mkdir -p "$tree/small/o" "$tree/owner-store"
printf 'o' >"$tree/small/o/f"
chown 4321:8765 "$tree/small/o/f" && chown 0:8765 "$tree/small/o"
"$bin/fsr-pack" --store "$tree/owner-store" --format 1 "$tree/small/o" >/dev/null
tail -c +33 "$tree/owner-store/afile_1.fsra" >"$seeds/stream/owners"
{ hexbytes "010000"; cat "$seeds/stream/owners"; } >"$seeds/rerun/owners"
# Items cut by a damaged record (a record's first bytes at the file's end): the small folder's file,
# which the second job finds newer at its name and keeps, so that the cut must leave the user's
# file; and the group above as a symbolic link carrying both names, cut after its target, so that
# neither name may hold a link.
hexbytes "000000${part[0]}${part[1]}${part[2]}$(printf '%040d' 0)" >"$seeds/rerun/cut-kept"
mapfile -t kpart < <(records "$carried")
linkcarrier=${kpart[2]:0:240}000000000000a1ff${kpart[2]:256} # the carrier's mode: a link, 0777
hexbytes "${kpart[0]}${kpart[1]}$linkcarrier${kpart[3]}${kpart[4]}${kpart[5]}$(printf '%040d' 0)" \
    >"$seeds/stream/cut-link-group"
# A file of a Windows client (its data a Windows backup stream: a security stream, then the data
# stream) and one whose stream breaks the format (an unknown stream id), restored alone and twice;
# and the small folder's second job seeking with version-10 seeks (flag bits 6-7).
winhdr=${part[2]:0:464}00000002${part[2]:472} # f's header, from a Windows client (h_ostype)
winstream=0300000000000000080000000000000000000000$(hexname SECURITY)
winstream+=01000000000000000200000000000000000000006162
win=$(record $((0x02)) "$winstream" | od -An -v -tx1 | tr -d ' \n')
bad=$(record $((0x02)) "0c000000000000000200000000000000000000006162" | od -An -v -tx1 | tr -d ' \n')
hexbytes "${part[0]}${part[1]}$winhdr$win${part[4]}$close" >"$seeds/stream/windows"
hexbytes "${part[0]}${part[1]}$winhdr$bad${part[4]}$close" >"$seeds/stream/windows-bad-stream"
hexbytes "010000${part[0]}${part[1]}$winhdr$win${part[4]}$close" >"$seeds/rerun/windows"
for flags in 42 82; do
  { hexbytes "${flags}0000"; cat "$seeds/stream/small"; } >"$seeds/rerun/small-$flags"
done
# Index-free: the small folder as archive file 7 and another (a file and a link to it) as archive
# file 9, their records dealt out in turn into one chunk (archive file 100) or two (100 and 101).
mapfile -t seven < <(records "$(relabel "$small" 7)")
mapfile -t nine < <(records "$(relabel "$small2" 9)")
dealt=""
for ((k = 0; k < ${#seven[@]} || k < ${#nine[@]}; k++)); do dealt+="${seven[k]:-}${nine[k]:-}"; done
close100=$(relabel "$(record $((0x84)) "" | od -An -v -tx1 | tr -d ' \n')" 100)
close101=$(relabel "$close100" 101)
hexbytes "030000$dealt$close100" >"$seeds/indexfree/one-chunk"
hexbytes "000000$dealt$close100" >"$seeds/indexfree/never-ending"
first=$(printf '%s' "${seven[@]}")${nine[0]}$close100
rest=$(printf '%s' "${nine[@]:1}")$close101
hexbytes "01$(printf '%04x' $((${#first} / 2)))$first$rest" >"$seeds/indexfree/two-chunks"
# A hard-link pre-header of archive file 7 ahead of its items.
pre=$(relabel "$(record $((0x89)) "00000007""00000001$(hexname /d/f)00" | od -An -v -tx1 | tr -d ' \n')" 7)
hexbytes "030000$pre$dealt$close100" >"$seeds/indexfree/prehdr"
# One chunk that ends both members while archive file 9's file is cut (its end and the link after it
# never come): the file must not be reported restored.
cut=""
for ((k = 0; k < ${#seven[@]}; k++)); do cut+="${seven[k]}"; ((k >= 4)) || cut+="${nine[k]}"; done
hexbytes "030000$cut$close100" >"$seeds/indexfree/cut-by-chunk"
# Archive file 7's items whole and held for their batch when the chunk breaks off at a damaged record
# (a record's first bytes): the job fails with them held, and they still take their names and lines.
hexbytes "000000$(printf '%s' "${seven[@]}")${nine[0]}$(printf '%040d' 0)" >"$seeds/indexfree/held-at-failure"
# Archive file 7's folder as a Windows item with an empty name (h_ostype 2, the name's first byte
# 0), which reads as the archive's root: its line names "/", never nothing. The same in one stream.
rootless=("${seven[@]}")
rootless[0]=${seven[0]:0:464}0000000200${seven[0]:474}
rootdealt=""
for ((k = 0; k < ${#rootless[@]} || k < ${#nine[@]}; k++)); do rootdealt+="${rootless[k]:-}${nine[k]:-}"; done
hexbytes "030000$rootdealt$close100" >"$seeds/indexfree/windows-empty-name"
hexbytes "${part[0]:0:464}0000000200${part[0]:474}$(printf "%s" "${part[@]:1}")$close" >"$seeds/stream/windows-empty-name"
# Application-free: DB2 image and log archive files (wide and narrow log-file headers) and the two
# stripes of a Sybase dump, each behind the case byte that names it in appfree_fuzz.
pieces=$tree/pieces-store
printf 'image\n' >"$tree/small/img"
printf 'log five\n' >"$tree/small/S0000005.LOG"
printf 'six\n' >"$tree/small/S0000006.LOG"
"$bin/fsr-pack" --store "$pieces" --pieces --archive-id 1 --app-id 30 --backup-job 500 --piece-name \
    DB2INST1_SAMPLE_NODE0000_20240101120000_1 "$tree/small/img" >/dev/null
"$bin/fsr-pack" --store "$pieces" --db2-logs DB2INST1_SAMPLE_NODE0000_C0000001_S0000005.LOG --archive-id 2 \
    --app-id 30 --backup-job 501 "$tree/small/S0000005.LOG" "S0000006.LOG=$tree/small/S0000006.LOG" >/dev/null
"$bin/fsr-pack" --store "$pieces" --db2-logs DB2INST1_SAMPLE_NODE0000_N0000002_S0000007.LOG --narrow-headers \
    --archive-id 3 --app-id 30 --backup-job 501 "$tree/small/S0000005.LOG" >/dev/null
"$bin/fsr-pack" --store "$pieces" --pieces --archive-id 4 --app-id 9 --backup-job 1234 --backup-kind 1 \
    --sybase-dump my-db "$tree/small/img" "$tree/small/S0000006.LOG" >/dev/null
"$bin/fsr-pack" --store "$pieces" --pieces --archive-id 6 --app-id 5 --backup-job 41 --piece-name arch_1_41.dbf \
    "$tree/small/img" >/dev/null
mkdir -p "$tree/small/pg/data" && printf '16\n' >"$tree/small/pg/data/PG_VERSION"
"$bin/fsr-pack" --store "$pieces" --archive-id 7 --backup-job 31 "$tree/small/pg" >/dev/null
"$bin/fsr-pack" --store "$pieces" --archive-id 8 --app-id 6 --backup-job 31 "$tree/small/d" >/dev/null
for n in 1 2 3 4 5 6 7 8; do
  hexbytes "$(printf '%02x' $((n - 1)))$(unchecked "$pieces/afile_$n.fsra")" >"$seeds/appfree/afile$n"
done
# The PostgreSQL archive file as a log restore (case 8), whole and with its file's end missing (the
# list must name the folders restored and not the file).
pg=$(unchecked "$pieces/afile_7.fsra")
hexbytes "08$pg" >"$seeds/appfree/pg-log-list"
mapfile -t pgpart < <(records "$pg")
hexbytes "08$(printf '%s' "${pgpart[@]:0:${#pgpart[@]}-3}")" >"$seeds/appfree/pg-log-list-cut"
# A log file with a carriage return in its name (the same length as its own): listed by no line.
hexbytes "08${pg//$(hexname PG_VERSION)/$(hexname PG_VER)0d$(hexname ION)}" >"$seeds/appfree/pg-log-list-cr"
# The plain engine's archive file with its first file's data record dropped: that file comes short.
mapfile -t plain < <(records "$(unchecked "$pieces/afile_8.fsra")")
hexbytes "07${plain[0]}${plain[1]}${plain[2]}$(printf '%s' "${plain[@]:4}")" >"$seeds/appfree/plain-short-data"
printf '"/dir","/r/dir"\n"/a/b","/r/x",10,20\n"/e",""\n' >"$seeds/mapping/map"
printf '[FileSystemAgent]\nnRestoreSockets=1\n# c\n[Platform]\nsClientName=c\nk=0x10\n' >"$seeds/settings/ini"
printf '<a x="1"><b>t&amp;<![CDATA[z]]></b><!-- c --><?p q?></a>' >"$seeds/xml/doc"
printf '<MapFilePath><field id="1">/s</field><field id="2">/d</field></MapFilePath>' >"$seeds/xml/map"
printf 'job 42 "/srv/sync" 1500000000 1 0 0\nmap 42 "/home/u" "/srv/sync/u"\nmap 42 "/x" ""\nowner 42 "/srv/sync/u" 1000 100\n' \
    >"$seeds/sync_table/job"
printf 'INST_DB_NODE0000_20261214120000_1_CATN0000' >"$seeds/db_names/image"
printf 'INST_DB_C0000001_1.LOG' >"$seeds/db_names/log"
printf '12-sales-2.dmp.00' >"$seeds/db_names/sybase"
printf 'vers=3.0,username=u,password=p,domain=d,ro' >"$seeds/share_options/options"
printf '/server/share/dir/file' >"$seeds/share_options/share"
# One data stream of a Windows backup: id 1, size 4, no name (the first byte is the cut length).
# A folder record of two folders (one made by its run, one being written in when it ended) and a
# record never written.
{ printf 'FSRFOLD1'; hexbytes 0000000000000000
  hexbytes 0000000000000803000000000000002a17a2f1d2a3b4c5d60000000100000000
  hexbytes 0000000000000803000000000000002b17a2f1d2a3b4c5d60000000200000000
  hexbytes 0000000000000000000000000000000000000000000000000000000000000000; } >"$seeds/folder_journal/two"
# A record of a tree "/dest" (its path's record, then its own) and a folder made in it.
{ printf 'FSRFOLD1'; hexbytes 17a2f1d2a3b4c5d6
  hexbytes 2f64657374000000000000000000000000000000000000000000004000000000
  hexbytes 0000000000000803000000000000002900000000000000050000002000000000
  hexbytes 0000000000000803000000000000002a17a2f1d2a3b4c5d60000000100000000; } >"$seeds/folder_journal/tree"
# The readers (readers_fuzz: a byte that picks the reader, then the file): an item index of the
# small folder, a restart-info record, the store's table of archive files, a task file with options,
# schedule lines and mapping entries, the configuration table, an interleave plan and results files
# in both forms.
{ printf '\x00'; cat "$tree/small-store/afile_1.fsri"; } >"$seeds/readers/index"
{ printf '\x00'; cat "$tree/store/afile_1.fsri"; } >"$seeds/readers/index-tree"
{ printf '\x01'; hexbytes 0300000000000000; printf '/d/f'; head -c $((1040 - 8 - 4)) /dev/zero; } >"$seeds/readers/restart"
{ printf '\x02'; cat "$pieces/afiles.tab"; } >"$seeds/readers/afiles"
{ printf '\x03'; printf 'option 0x5e93ea78 <MapFilePath><srcPath>/data/db</srcPath><destPath>/r/db</destPath></MapFilePath>\n'
  printf 'option 0x5e93ea78 <MapFilePath><srcPath><![CDATA[/a&b]]></srcPath><destPath>/x&#10;</destPath></MapFilePath>\n'
  printf 'schedule 3 7 true\noption 0x10 false\nsrcclient 5\n'; } >"$seeds/readers/task"
{ printf '\x04'; printf 'client client id=1 short=c host=h.example os=Linux osid=16 nas=0 workstation=0\n'
  printf 'application client=1 type=37 instance=3 id=30 backupset=40\ninstance id=3 name=DB2INST1 version=SQL10050\n'
  printf 'backupset id=40 name=SAMPLE catalog=12 sis=1\nsubclient backupset=40 id=7 name=default default=1 dir=/s\n'
  printf 'backupjob id=500 attrs=0x8 fleet=2\n# c\n'; } >"$seeds/readers/config"
mkdir -p "$tree/plan-store"
"$bin/fsr-pack" --store "$tree/plan-store" --interleave 2 "$tree/small/d" "$tree/small/e" >/dev/null
{ printf '\x05'; cat "$tree/plan-store/interleave.plan"; } >"$seeds/readers/plan"
# Numbers at the ends of what their fields hold, one change short of past them: a plan's archive-file
# ids of 2^32 - 1, and a task option of 2^31 - 1 whose id is the file's first four bytes ("opti").
{ printf '\x05'; printf 'chunk 3 4294967295 4294967295 7\n'; } >"$seeds/readers/plan-limits"
{ printf '\x03'; printf 'option 0x6974706f 2147483647\noption 0x10 -2147483648\n'; } >"$seeds/readers/task-limits"
{ printf '\x06'; printf '5 /r/d/f \n4 /r/d/g  [0x1] cause\n7 /r/d/h\n'; } >"$seeds/readers/results"
{ printf '\x07'; printf '/r/d/f 5\n/r/d/\033[2Jg 4\n'; } >"$seeds/readers/results-raw"
# Controller messages (controller_fuzz: a byte that picks where, then each message a byte of its
# kind, a byte of its length and its bytes): a stop while the stream runs and before it starts, a
# second restore end, a seek past the file, a destination path and a second open.
printf '\x00\x00\x00' >"$seeds/controller/stop-running"
# The archive file opened again while its stream runs, and the stop right behind the open: the
# pipeline thread the open launches after the stop must end with the job.
{ printf '\x00\x09\x18'; hexbytes 020000000000000001000000000000000100000000000000; printf '\x00\x00'; } \
    >"$seeds/controller/open-again-then-stop"
printf '\x01\x00\x00' >"$seeds/controller/stop-first"
printf '\x00\x02\x00\x01\x00' >"$seeds/controller/restore-end"
{ printf '\x00\x18\x10'; hexbytes 00ffffffffffff7f0000000000000000; } >"$seeds/controller/seek"
{ printf '\x01\x11\x0c'; hexbytes 0100000000000000; printf 'sub\0'; } >"$seeds/controller/dest-path"
{ printf '\x00\x09\x10'; hexbytes 02000000000000000100000000000000; } >"$seeds/controller/open"
# Whole jobs' message sequences, each message a byte of its kind (its place in controller_fuzz's
# list), a byte of its length and its bytes: the sources, the destination, the archive file's open
# (fleet 2, policy 1, archive file 1), its read, its close and the restore end; the same read by a
# seek to its first record; a stop while the stream runs, then the end; and the archive file closed
# and opened again while it runs.
le64() { printf '%016x' "$1" | sed -E 's/(..)(..)(..)(..)(..)(..)(..)(..)/\8\7\6\5\4\3\2\1/'; }
open=$(printf '%0128d' 0)$(le64 2)$(le64 1)$(le64 1)
msg() { printf '%02x%02x%s' "$1" $((${#2} / 2)) "$2"; }
src=$(msg 16 "$(le64 0)$(le64 0)$(le64 0)2f00")
dest=$(msg 17 "$(le64 1)$(hexname sub)00")
hexbytes "01$src$dest$(msg 9 "$open")$(msg 4 "")$(msg 1 "")$(msg 2 "")" >"$seeds/controller/job-read-all"
hexbytes "01$(msg 9 "$open")$(msg 24 "$(le64 32)$(le64 0)")$(msg 3 "")$(msg 1 "")$(msg 2 "")" \
    >"$seeds/controller/job-seek"
hexbytes "00$(msg 5 "")$(msg 0 "")$(msg 2 "")$(msg 5 "")" >"$seeds/controller/job-stopped"
hexbytes "00$(msg 1 "")$(msg 9 "$open")$(msg 4 "")$(msg 1 "")$(msg 2 "")" >"$seeds/controller/job-reopened"
# The item kinds a tree here cannot hold (Windows and macOS items, stubs and their copies, extents,
# silo paths), made with the end-to-end tests' stream builder, for the stream and rerun targets.
"$bin/fuzz/fuzz_seeds" "$seeds"
# Holes written as zeros (the host program's way) rather than sparse: the jobs' choice is the input's
# last byte (bit 0 set), here that of the close record's buffer header.
for k in small acl twice; do
  { head -c -1 "$seeds/stream/$k"; printf '\x01'; } >"$seeds/stream/$k-flat"
done
{ head -c -1 "$seeds/rerun/small-01"; printf '\x01'; } >"$seeds/rerun/small-01-flat"
printf '\x07\x01\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00abcd' \
    >"$seeds/winstream/data"
for n in 2147483647 2147483648 -2147483648 -2147483649 0x7fffffff 0x80000000 4294967295 4294967296 \
    18446744073709551615 18446744073709551616 -1; do
  echo "\"$n\""
done >"$work/readers.dict"
if [ "$seeds_only" = 1 ]; then
  rm -rf "$tree"
  exit 0
fi

# The targets run side by side, as many at a time as there are jobs; each one's lines are printed
# in order once all have ended.
run_target() {
  local target=$1 corpus=$bin/corpus/$1 findings=$bin/findings/$1 maxlen=4096
  mkdir -p "$corpus" "$findings"
  # Whole streams stay short, so that each input runs fast; the other inputs are texts. No seed is
  # cut: the bound is at least the largest seed.
  case $target in stream | indexfree | appfree | rerun) maxlen=16384 ;; esac
  local largest
  largest=$(find "$seeds/$target" -type f -printf '%s\n' | sort -n | tail -1)
  [ "${largest:-0}" -le "$maxlen" ] || maxlen=$largest
  # The readers' numbers at and past the ends of their fields, which a mutation seldom writes.
  local dict=()
  [ "$target" != readers ] || dict=(-dict="$work/readers.dict")
  echo "=== ${target}_fuzz: $secs s"
  if ! "$bin/fuzz/${target}_fuzz" -max_total_time="$secs" -timeout=120 -rss_limit_mb=4096 -max_len=$maxlen \
      -artifact_prefix="$findings/" -print_final_stats=1 "${dict[@]}" "$corpus" "$seeds/$target" \
      >"$work/$target.log" 2>&1; then
    touch "$work/$target.failed"
    grep -E "ERROR|SUMMARY|artifact|_fuzz: " "$work/$target.log" | head -20 || true
    echo "${target}_fuzz failed: see $work/$target.log and $findings"
  else
    grep -E "^stat::number_of_executed_units|^Done" "$work/$target.log" || true
  fi
}
# The job targets' watchdog, which sees a stalled job where libFuzzer's -timeout cannot (it runs on
# SIGALRM, which the engine ignores while it receives requests): with a bound of 0 s every job is
# past it, so the run must end with the watchdog's report and the input kept as a finding.
wd=$work/watchdog
mkdir -p "$wd/corpus"
cp "$seeds/stream/small" "$wd/corpus/"
if FSR_FUZZ_JOB_LIMIT_SEC=0 "$bin/fuzz/stream_fuzz" -runs=1 -artifact_prefix="$wd/" "$wd/corpus" >"$wd/log" 2>&1 ||
    ! grep -q "stream_fuzz: the job did not end within 0 s" "$wd/log" || ! compgen -G "$wd/crash-*" >/dev/null; then
  echo "the watchdog of the job targets did not report a job past its bound: see $wd/log"
  exit 1
fi
echo "watchdog: a job past its bound ends the run and keeps its input ($(basename "$(compgen -G "$wd/crash-*")"))"

targets=(stream winstream mapping settings xml sync_table db_names share_options indexfree appfree rerun folder_journal
  readers controller)
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$target" >"$work/$target.out" &
done
wait
status=0
for target in "${targets[@]}"; do
  cat "$work/$target.out"
  [ ! -e "$work/$target.failed" ] || status=1
done
rm -rf "$tree"
exit $status
