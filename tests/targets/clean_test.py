#!/usr/bin/env python3
# Usage: clean_test.py
# make clean and make distclean on a copy of the Makefile with a build/ of
# each kind: clean removes every build product but the Debian kernels that
# fetch-kernel.sh downloaded (build/kernel, a cache) and says that it kept
# them and where; distclean removes them too and says so. Both take what
# Kbuild left beside the sources, never a source. One PASS or FAIL line per
# case.
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

FILES = {
    "build/kernel/6.1.0-59/Makefile": "downloaded",
    "build/kernel/current-6.12/root/bin/busybox": "downloaded",
    "build/host/CMakeCache.txt": "built",
    "build/module/sensorevent.ko": "built",
    "build/test-logs/runner.log": "built",
    "platform/linux/kglue.o": "built",
    "platform/linux/.kglue.o.cmd": "built",
    "platform/linux/kglue.c": "source",
}


def tree(top):
    for rel, kind in FILES.items():
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(kind + "\n")
    shutil.copy(os.path.join(ROOT, "Makefile"), top)
    os.makedirs(os.path.join(top, "scripts"), exist_ok=True)
    shutil.copy(os.path.join(ROOT, "scripts", "kbuild-clean.sh"), os.path.join(top, "scripts"))


def main():
    failed = 0

    def check(name, ok, detail=""):
        nonlocal failed
        print(("PASS " if ok else "FAIL ") + "make clean: " + name + ("" if ok else ": " + detail), flush=True)
        failed += 0 if ok else 1

    # target, the kinds of file that must stay, words its last lines must hold
    cases = [
        ("clean", {"downloaded", "source"}, ["kept", "build/kernel", "distclean"]),
        ("distclean", {"source"}, ["removed build/", "Debian kernels"]),
    ]
    for target, stay, words in cases:
        with tempfile.TemporaryDirectory() as top:
            tree(top)
            env = dict(os.environ, SENSOREVENT_CACHE=os.path.join(top, "cache"))
            done = subprocess.run(
                ["make", "--no-print-directory", "-C", top, target],
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
                check=False,
            )
            left = {rel for rel in FILES if os.path.exists(os.path.join(top, rel))}
            want = {rel for rel, kind in FILES.items() if kind in stay}
            check(
                f"make {target} keeps {', '.join(sorted(stay))} files and removes the built ones",
                done.returncode == 0 and left == want,
                f"exit {done.returncode}; kept {sorted(left)}, wanted {sorted(want)}: {done.stdout.strip()}",
            )
            said = [line for line in done.stdout.splitlines() if line.startswith(target + ":")]
            text = " ".join(said)
            check(
                f"make {target} says what it did with the downloaded kernels and the cache",
                all(w in text for w in words) and os.path.join(top, "cache") in text,
                done.stdout.strip() or "nothing said",
            )
    print(f"make clean: {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
