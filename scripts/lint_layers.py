#!/usr/bin/env python3
"""The layering the build keeps: no file of clRestore/objects/ or clRestore/factory/ reads the
session's header (clRestore/session/clRestoreLib.h), and no file of clRestore/objects/ reads a
header of clRestore/factory/, directly or through another header. Restore objects and the factory
see the job through their own narrow views (objects/FsrJobView.h, objects/FsrObjectJob.h); a path to
the session header would let them reach every session field again, and one from the objects to the
factory would make the two depend on each other.

Usage: lint_layers.py BUILD_DIR JOBS. Asks the compiler which headers each file reads (-H, with the
file's own flags from the build's compile commands) and prints, for every file that reaches a header
it must not, the chain of includes that leads there; exit status 1 when there is one.
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys

from lint_tidy import compile_args

LAYERS = re.compile(r"/clRestore/(objects|factory)/[^/]+\.cpp$")
SESSION_HEADER = "clRestore/session/clRestoreLib.h"
FACTORY_FOLDER = "/clRestore/factory/"


def forbidden(source, header):
    """What source must not read in header ("" when it may)."""
    if header.endswith("/" + SESSION_HEADER):
        return "the session header"
    if "/clRestore/objects/" in source and FACTORY_FOLDER in header:
        return "a factory header"
    return ""


def chain_to_forbidden(entry):
    """The include chain from the file to the first header it must not read and what that header is,
    or [] when it reads none."""
    cmd = compile_args(entry)
    # -H prints every header read, one line each, its nesting depth as leading dots.
    out = subprocess.run(cmd + ["-E", "-H", "-o", os.devnull], cwd=entry["directory"], capture_output=True,
                         text=True)
    if out.returncode != 0:
        return None, out.stderr.strip(), ""
    stack = []
    for line in out.stderr.splitlines():
        m = re.match(r"^(\.+) (.*)$", line)
        if not m:
            continue
        depth, header = len(m.group(1)), os.path.normpath(os.path.join(entry["directory"], m.group(2)))
        del stack[depth - 1:]
        stack.append(header)
        what = forbidden(entry["file"], header)
        if what:
            return stack, "", what
    return [], "", ""


def main():
    build, jobs = sys.argv[1], int(sys.argv[2])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = [e for e in json.load(f) if LAYERS.search(e["file"]) and e["file"].startswith(root + "/")]
    bad = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for entry, (chain, err, what) in zip(entries, pool.map(chain_to_forbidden, entries)):
            rel = os.path.relpath(entry["file"], root)
            if chain is None:
                print(f"{rel}: error: the compiler could not read it: {err}")
                bad += 1
            elif chain:
                steps = " -> ".join(os.path.relpath(h, root) for h in chain)
                print(f"{rel}: error: reads {what}: {rel} -> {steps}")
                bad += 1
    print(f"layers: {len(entries)} files of objects/ and factory/, {bad} reaching a header of a layer above")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
