#!/usr/bin/env python3
# Usage: stage_times_test.py
# The DKMS test's stage table (scripts/dkms/stage-times.py) on a small log
# in the form dkms-test.sh prints: each stage's time is the guest's uptime at
# its mark less the mark before; the host's time beyond the last mark is
# QEMU's start and the power-off. One PASS or FAIL line per check.
import importlib.machinery
import os
import subprocess
import sys
import tempfile
import types

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TOOL = os.path.join(ROOT, "scripts", "dkms", "stage-times.py")
# The tool's file name has a hyphen: loaded by path, not imported.
stage_times = types.ModuleType("stage_times")
stage_times.__file__ = TOOL
importlib.machinery.SourceFileLoader("stage_times", TOOL).exec_module(stage_times)

LOG = """\
dkms-test: root /cache/dkms-root/abc (kernels 6.1.0-59-arm64, 6.12.122+deb12-arm64)
dkms-test: copying the root image
dkms-test: boot install (vmlinuz-6.1.0-59-arm64; console: build/dkms-test/console-install.log)
dkms-test: install at 41 s: system up
  | Building module:
  | dkms-test: boot61 at 999 s: a DKMS line that only looks like a mark
PASS install dpkg -i: dpkg -i sensorevent-dkms_1.0_all.deb
dkms-test: install at 233 s: package installed, DKMS built for 6.1.0-59-arm64
guest-watchdog: the console has been silent for 300 s: dump 1, ...
dkms-test: install at 250 s: steps done
dkms-test: boot install: 281 s
dkms-test: boot boot61 (vmlinuz-6.1.0-59-arm64; console: build/dkms-test/console-boot61.log)
dkms-test: boot61 at 38 s: system up
dkms-test: install at 7 s: a mark of another boot
dkms-test: boot61 at 60 s: checks after the boot done
dkms-test: boot61 at 300 s: 6.12 headers installed, DKMS built for it
dkms-test: boot61 at 310 s: steps done
dkms-test: boot boot61: 330 s
dkms-test: boot boot612 (vmlinuz-6.12.122+deb12-arm64; console: build/dkms-test/console-boot612.log)
dkms-test: boot612 at 45 s: system up
FAIL dkms boot612: the guest did not finish the step within 5400 s (console: build/dkms-test/console-boot612.log)
"""

EXPECTED_ROWS = [
    ("install", "system up", 41),
    ("install", "package installed, DKMS built for 6.1.0-59-arm64", 192),
    ("install", "steps done", 17),
    ("install", "QEMU's start and the power-off (host time less the last mark)", 31),
    ("boot61", "system up", 38),
    ("boot61", "checks after the boot done", 22),
    ("boot61", "6.12 headers installed, DKMS built for it", 240),
    ("boot61", "steps done", 10),
    ("boot61", "QEMU's start and the power-off (host time less the last mark)", 20),
    # A boot that never ended: its stages so far, no host time.
    ("boot612", "system up", 45),
]

failed = 0


def check(name, ok, detail):
    global failed
    if ok:
        print("PASS stage-times " + name)
    else:
        failed += 1
        print("FAIL stage-times {}: {}".format(name, detail))


def main():
    rows, host = stage_times.stages(LOG.splitlines(True))
    check("each stage from the mark before, each boot from power-on", rows == EXPECTED_ROWS, rows)
    check("each ended boot's host time, not the one cut short", host == {"install": 281, "boot61": 330}, host)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "dkms.log")
        with open(path, "w") as f:
            f.write(LOG)
        run = subprocess.run([sys.executable, TOOL, path], capture_output=True, text=True)
        lines = run.stdout.splitlines()
        check("prints a table with the boots' totals",
              run.returncode == 0 and "| boot61 | 6.12 headers installed, DKMS built for it | 240 |" in lines
              and "| install | **the boot, host time** | **281** |" in lines
              and lines[-1] == "| all | **the boots, host time** | **611** |", run.stdout + run.stderr)
        empty = os.path.join(tmp, "empty.log")
        open(empty, "w").close()
        run = subprocess.run([sys.executable, TOOL, empty], capture_output=True, text=True)
        check("fails on a log where no boot ended", run.returncode == 1 and "no boot ended" in run.stderr,
              (run.returncode, run.stderr))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
