#!/usr/bin/env python3
# Usage: udevd_tasks_test.py
# The lister of udevd's tasks (platform/linux/guest/bin/sensorevent-udevd-
# tasks) on this machine's sh, against fake proc folders: each case a set of
# tasks as the kernel's /proc/PID/stat gives them ("PID (COMM) STATE PPID
# ..."; COMM is at most 15 bytes, and systemd-udevd renames each forked
# worker "(udev-worker)"), and the PIDs it must name. One PASS or FAIL line
# per case.
import os
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
LISTER = os.path.join(ROOT, "platform", "linux", "guest", "bin", "sensorevent-udevd-tasks")

INIT = (1, "init", "S", 0)
SHELL = (30, "sh", "S", 1)

# name, tasks (PID, COMM, STATE, PARENT), the PIDs expected.
CASES = [
    ("none when no udevd runs", [INIT, SHELL, (31, "sleep", "S", 30)], set()),
    ("the daemon and its workers",
     [INIT, SHELL, (48, "systemd-udevd", "S", 1), (52, "(udev-worker)", "S", 48), (53, "(udev-worker)", "D", 48),
      (54, "sleep", "S", 30)],
     {48, 52, 53}),
    # A worker runs a RUN program or kmod; that program's own child is
    # below it again: every depth counts, whatever the name.
    ("the programs below a worker, to any depth",
     [INIT, (48, "systemd-udevd", "S", 1), (52, "(udev-worker)", "S", 48), (60, "sh", "S", 52),
      (61, "modprobe", "D", 60), (62, "cat", "R", 61), (70, "sh", "S", 1)],
     {48, 52, 60, 61, 62}),
    # PIDs wrap: a chain of children each listed before its parent in
    # proc's order is found all the same.
    ("children with lower PIDs than their parent",
     [INIT, (44, "sleep", "S", 45), (45, "cat", "S", 46), (46, "modprobe", "D", 47), (47, "sh", "S", 52),
      (48, "systemd-udevd", "S", 1), (52, "(udev-worker)", "S", 48)],
     {44, 45, 46, 47, 48, 52}),
    # A worker whose daemon is gone (reparented to init) still runs.
    ("a worker left by its daemon", [INIT, (52, "(udev-worker)", "D", 1)], {52}),
    # A task that has exited and is not yet reaped runs nothing.
    ("not one that has exited (Z)", [INIT, (48, "systemd-udevd", "Z", 1), (52, "(udev-worker)", "Z", 1)], set()),
    # Names that only look alike are other programs.
    ("not programs of similar names",
     [INIT, (40, "systemd-udevd-x", "S", 1), (41, "udevd", "S", 1), (42, "udev-worker", "S", 1),
      (43, "sh (udevd)", "S", 1)],
     set()),
    ("two daemons at once",
     [INIT, (48, "systemd-udevd", "S", 1), (90, "systemd-udevd", "S", 1), (91, "(udev-worker)", "S", 90)],
     {48, 90, 91}),
]

failed = 0


def fake_proc(tmp, tasks):
    proc = os.path.join(tmp, "proc")
    os.makedirs(proc)
    # Things in proc that are not tasks.
    os.makedirs(os.path.join(proc, "sys"))
    with open(os.path.join(proc, "uptime"), "w") as f:
        f.write("12.00 10.00\n")
    for pid, comm, state, parent in tasks:
        os.makedirs(os.path.join(proc, str(pid)))
        with open(os.path.join(proc, str(pid), "stat"), "w") as f:
            f.write(f"{pid} ({comm}) {state} {parent} {pid} 0 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 5\n")
    return proc


def main():
    global failed
    for name, tasks, expected in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            proc = fake_proc(tmp, tasks)
            run = subprocess.run(["sh", LISTER], env=dict(os.environ, SENSOREVENT_PROC=proc), capture_output=True,
                                 text=True, timeout=30)
            lines = run.stdout.splitlines()
            got = {int(w) for w in lines[0].split()} if lines else set()
            words = len(lines[0].split()) if lines else 0
            ok = run.returncode == 0 and len(lines) == 1 and got == expected and words == len(expected)
            if ok:
                print(f"PASS udevd-tasks {name}")
            else:
                failed += 1
                print(f"FAIL udevd-tasks {name}: expected {sorted(expected)}, status {run.returncode}, "
                      f"output {run.stdout!r}, errors {run.stderr!r}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
