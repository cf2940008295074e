#!/usr/bin/env python3
# Usage: deb_path_test.py
# make deb, into a build folder of its own, ends with the path of the
# package it made: a line "deb: the package: PATH" whose PATH is a Debian
# package of the binary package debian/control names, at the version of
# debian/changelog, and the only .deb there. One PASS or FAIL line per
# check.
import glob
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def control_package():
    with open(os.path.join(ROOT, "debian", "control")) as f:
        names = re.findall(r"^Package: *(\S+)", f.read(), re.M)
    return names[0] if len(names) == 1 else None


def changelog_version():
    with open(os.path.join(ROOT, "debian", "changelog")) as f:
        m = re.match(r"^\S+ \(([^)]+)\)", f.readline())
    return m.group(1) if m else None


def main():
    failed = 0

    def check(name, ok, detail=""):
        nonlocal failed
        print(("PASS " if ok else "FAIL ") + "make deb: " + name + ("" if ok else ": " + detail), flush=True)
        failed += 0 if ok else 1

    with tempfile.TemporaryDirectory() as build:
        done = subprocess.run(
            ["make", "--no-print-directory", "-C", ROOT, "deb", "BUILD=" + build],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            check=False,
        )
        lines = done.stdout.strip().splitlines()
        last = lines[-1] if lines else ""
        check("builds", done.returncode == 0, "\n".join(lines[-15:]))
        m = re.match(r"^deb: the package: (/\S+)$", last)
        check("its last line names the package", m is not None, repr(last))
        path = m.group(1) if m else ""
        made = glob.glob(os.path.join(build, "**", "*.deb"), recursive=True)
        check("the path is the one .deb it made", bool(path) and made == [path], f"named {path!r}, made {made}")
        if path and os.path.isfile(path):
            fields = subprocess.run(
                ["dpkg-deb", "-f", path, "Package", "Version"], stdout=subprocess.PIPE, text=True, check=False
            ).stdout
            got = dict(l.split(": ", 1) for l in fields.splitlines() if ": " in l)
            want = {"Package": control_package(), "Version": changelog_version()}
            check("the package is debian/control's at debian/changelog's version", got == want, f"{got} != {want}")
        else:
            check("the package is debian/control's at debian/changelog's version", False, f"no file {path!r}")
    print(f"make deb: {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
