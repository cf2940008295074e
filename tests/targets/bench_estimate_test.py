#!/usr/bin/env python3
# Usage: bench_estimate_test.py
# make bench says how long it will take before its first boot: on a guest
# folder of stand-ins (qemu-system-aarch64 and dtc are small scripts; a
# boot on the host clock takes 3 s, on the icount clock 1 s), the line
# comes before the first boot and names each clock; a guest that never
# benched gets a first guess, and one that did gets what its last boots
# took (the stand-in's seconds), times the boots asked for; a quick bench
# and a full one are timed apart. One PASS or FAIL line per check.
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
HOST_SECONDS, ICOUNT_SECONDS = 3, 1

FAKE_QEMU = f"""#!/bin/sh
for a in "$@"; do
	case "$a" in *dumpdtb=*) f=${{a#*dumpdtb=}}; echo dtb >"${{f%%,*}}"; exit 0 ;; esac
done
case " $* " in *" -icount "*) sleep {ICOUNT_SECONDS} ;; *) sleep {HOST_SECONDS} ;; esac
echo "=== sensorevent bench"
echo "=== end of bench"
echo "bench: exited with status 0"
"""
FAKE_DTC = """#!/bin/sh
while [ $# -gt 0 ]; do [ "$1" = -o ] && { echo tree >"$2"; }; shift; done
"""


def write(path, body, mode=0o755):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(body)
    os.chmod(path, mode)


def bench(top, guest, **env):
    done = subprocess.run(
        [os.path.join(ROOT, "scripts/guest/bench.sh"), guest],
        env=dict(os.environ, PATH=os.path.join(top, "bin") + os.pathsep + os.environ["PATH"], **env),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=120,
        check=False,
    )
    return done.stdout.splitlines()


def estimate(lines):
    """The estimate line, and whether it came before the first boot."""
    line = next((l for l in lines if l.startswith("bench: this takes about ")), "")
    boots = [i for i, l in enumerate(lines) if l.startswith("bench: booted and benched in ")]
    return line, bool(line) and bool(boots) and lines.index(line) < boots[0]


def figure(line, clock):
    """The seconds the line gives a boot of CLOCK, and where they come from."""
    m = re.search(clock + r" clock: (?:\d+ boots of )?about (\d+) (s|min) \(([^)]*)\)", line)
    if not m:
        return None, ""
    return int(m.group(1)) * (60 if m.group(2) == "min" else 1), m.group(3)


def main():
    failed = 0

    def check(name, ok, detail=""):
        nonlocal failed
        print(("PASS " if ok else "FAIL ") + "make bench: " + name + ("" if ok else ": " + detail), flush=True)
        failed += 0 if ok else 1

    with tempfile.TemporaryDirectory() as top:
        write(os.path.join(top, "bin", "qemu-system-aarch64"), FAKE_QEMU)
        write(os.path.join(top, "bin", "dtc"), FAKE_DTC)
        guest = os.path.join(top, "guest", "debian")
        for name in ("vmlinuz", "initramfs.cpio.gz"):
            write(os.path.join(guest, name), "stand-in\n", 0o644)
        write(os.path.join(guest, "cpu"), "cortex-a57\n", 0o644)

        lines = bench(top, guest)
        line, first = estimate(lines)
        check("the estimate comes before the first boot", first, "\n".join(lines[:12]))
        for clock in ("host", "icount"):
            seconds, source = figure(line, clock)
            check(
                f"a guest that never benched: a first guess for the {clock} clock",
                seconds is not None and seconds > 0 and "first guess" in source,
                line,
            )

        # Benched once: each clock's figure is what its boot took here.
        lines = bench(top, guest, BENCH_BOOTS="2")
        line, first = estimate(lines)
        check("benched before: the estimate comes before the first boot", first, "\n".join(lines[:12]))
        total = 0
        for clock, took in (("host", HOST_SECONDS), ("icount", ICOUNT_SECONDS)):
            seconds, source = figure(line, clock)
            check(
                f"benched before: the {clock} clock's figure is what its last boot took ({took} s)",
                seconds is not None and took <= seconds <= took + 3 and "last boot" in source and "2 boots of" in line,
                line,
            )
            total += 2 * (seconds or 0)
        m = re.match(r"^bench: this takes about (\d+) s;", line)
        check("BENCH_BOOTS=2: the total is each clock's figure twice", m is not None and int(m.group(1)) == total, line)

        # A quick bench runs a few rounds only: the full bench's times are
        # not its own.
        lines = bench(top, guest, BENCH_QUICK="1", BENCH_CLOCK="host")
        line, first = estimate(lines)
        seconds, source = figure(line, "host")
        check(
            "a quick bench is timed apart from a full one",
            first and "first guess" in source and "icount" not in line,
            line,
        )
        shutil.rmtree(guest)
    print(f"make bench: {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
