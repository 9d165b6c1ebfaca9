#!/usr/bin/env python3
"""clang-tidy over the engine's own sources (clRestore/, sdmrestore/), in parallel, with a cache.

A file's findings are kept under a key made of its preprocessed text (every header it reads), the
compile flags, .clang-tidy and the clang-tidy version, so that only the files a change reaches are
looked at again; the cache lives in $FSR_TIDY_CACHE (default ~/.cache/fsr-tidy).
Usage: lint_tidy.py BUILD_DIR JOBS. Prints the findings; exit status 1 when there are any.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

SOURCES = re.compile(r"/(clRestore|sdmrestore)/[^/]+/?[^/]*\.cpp$")
FINDING = re.compile(r": (warning|error): ")


def compile_args(entry):
    """The file's compile command without its output, dependency-file and compile-only flags, for
    running the compiler's preprocessor on it."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        out.append(a)
    return out


def key_of(entry, salt):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    # The compiler's own preprocessor gives the text every header contributes, comments included.
    pre = compile_args(entry) + ["-E", "-P", "-C", "-o", "-"]  # comments kept: a NOLINT changes the findings
    out = subprocess.run(pre, cwd=entry["directory"], capture_output=True)
    if out.returncode != 0:
        return None
    h = hashlib.sha256(salt)
    h.update(" ".join(args).encode())
    h.update(out.stdout)
    return h.hexdigest()


def tidy(entry, build, cache, salt):
    path = entry["file"]
    key = key_of(entry, salt)
    stored = os.path.join(cache, key) if key else None
    if stored and os.path.exists(stored):
        with open(stored, encoding="utf-8", errors="replace") as f:
            return path, f.read(), True
    run = subprocess.run(["clang-tidy", "-p", build, "--quiet", path], capture_output=True, text=True)
    text = "\n".join(l for l in (run.stdout + run.stderr).splitlines()
                     if FINDING.search(l) or l.startswith(" ") or l.startswith("\t"))
    if run.returncode != 0 and not FINDING.search(text):
        text = (run.stdout + run.stderr).strip() or f"{path}: error: clang-tidy failed ({run.returncode})"
    elif stored:
        tmp = stored + ".tmp%d" % os.getpid()
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, stored)
    return path, text, False


def main():
    build, jobs = sys.argv[1], int(sys.argv[2])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    cache = os.environ.get("FSR_TIDY_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "fsr-tidy")
    os.makedirs(cache, exist_ok=True)
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        salt = version + f.read()
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = [e for e in json.load(f) if SOURCES.search(e["file"]) and e["file"].startswith(root + "/")]
    findings, reused = set(), 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, text, hit in pool.map(lambda e: tidy(e, build, cache, salt), entries):
            reused += hit
            for line in text.splitlines():
                if FINDING.search(line):
                    findings.add(line)
    for line in sorted(findings):
        print(line)
    print(f"clang-tidy: {len(entries)} files ({reused} unchanged since an earlier run), {len(findings)} findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
