#!/bin/bash
# Runs the README's examples as they are written: every indented block whose commands call the
# built tools (build/default/...), in the README's order, in one shell. They run in a private mount
# namespace with a fresh tmpfs on /tmp, so the names they use there (/tmp/sample, /tmp/store, ...)
# touch nothing of the machine's; build/default is the build folder given.
#
# usage: readme_examples.sh BUILD_DIR README   (exit 77: skipped, it needs root and unshare)
set -u
build=$1
readme=$2

if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
    echo "skipped: the examples run in a mount namespace of their own, which needs root and unshare"
    exit 77
fi
for tool in fsr-gentree fsr-pack fsr-restore fsr-compare; do
    [ -x "$build/$tool" ] || { echo "skipped: $build/$tool is not built"; exit 77; }
done

# The blocks: indented by four spaces after a blank line (or deeper, inside a list item), kept
# when a line of theirs calls a built tool; shell scripts (demo, test, fuzz, benchmark) are not run.
script=$(python3 - "$readme" <<'PY'
import re, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
blocks, block, indent, blank = [], None, 0, True
for line in lines + [""]:
    if not line.strip():
        if block is not None:
            blocks.append(block)
            block = None
        blank = True
        continue
    m = re.match(r"^( {4}| {6})\S", line)
    if block is None and blank and m:
        indent, block = len(m.group(1)), []
    if block is not None and line.startswith(" " * indent):
        block.append(line[indent:])
    elif block is not None:
        blocks.append(block)
        block = None
    blank = False
for b in blocks:
    if any("build/default/" in l for l in b):
        print("\n".join(b))
PY
)
if [ -z "$script" ]; then
    echo "no examples found in $readme"
    exit 1
fi

# A build below /tmp (a clone in a temporary folder) would be hidden by the fresh tmpfs: it is
# bound back read-only at its own path, opened before the tmpfs hides it, so the examples still
# play only in the tmpfs and a write into the build fails.
exec unshare -m bash -c '
    set -eu
    mount --make-rprivate /
    exec 3<"$1"
    mount -t tmpfs -o size=512m,mode=1777 tmpfs /tmp
    case "$1/" in
    /tmp/*)
        mkdir -p "$1"
        mount --no-canonicalize --bind /proc/self/fd/3 "$1"
        mount -o remount,bind,ro "$1"
        ;;
    esac
    exec 3<&-
    mkdir -p /tmp/readme/build
    ln -s "$1" /tmp/readme/build/default
    cd /tmp/readme
    echo "$2" >/tmp/readme/examples.sh
    bash -eux /tmp/readme/examples.sh
    echo "every README example ran"
' readme-examples "$(realpath "$build")" "$script"
