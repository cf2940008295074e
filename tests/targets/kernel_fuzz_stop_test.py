#!/usr/bin/env python3
# Usage: kernel_fuzz_stop_test.py
# make kernel-fuzz stopped by the user: Ctrl-C (SIGINT to the terminal's
# process group) or SIGTERM to the script alone. On a copy of
# scripts/fuzz/kernel-fuzz.sh whose kernel, builds and guests are stand-ins
# (the kernel and guest scripts, make, the compilers and llvm-objdump are
# small scripts; qemu-system-aarch64 prints a guest's console, an input it
# found among it, and then runs on as a fuzzing guest would), it must stop
# every guest it started (each QEMU runs under timeout, in a process group
# of its own), put the inputs the guests printed into the corpus, say what
# the round found, and exit 130 (SIGINT) or 143 (SIGTERM); the smoke stops
# its guests too. One PASS or FAIL line per case.
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
INPUT = bytes.fromhex("0b0173656e736f72")
NAME = hashlib.sha1(INPUT).hexdigest()

# A guest that boots to the fuzzer, prints an input it found as the
# guest's kfuzz.sh does every half minute, and fuzzes on: its PID, and its
# child's, recorded for the test.
FAKE_QEMU = f"""#!/bin/bash
echo $$ >>"$FAKE_PIDS"
echo "kfuzz: fuzz started"
echo "kfuzz-file corpus {NAME} {INPUT.hex()}"
sleep 600 &
echo $! >>"$FAKE_PIDS"
wait
"""
# A compiler: the file it is asked for, a program that does nothing.
FAKE_CXX = """#!/bin/bash
while [ $# -gt 0 ]; do [ "$1" = -o ] && { printf '#!/bin/sh\\nexit 0\\n' >"$2"; chmod +x "$2"; }; shift; done
"""
FAKE_MAKE_GUEST = """#!/bin/bash
guest=$2
mkdir -p "$guest"
for f in vmlinuz initramfs.cpio.gz sensorevent-two.dtb; do echo stand-in >"$guest/$f"; done
echo cortex-a57 >"$guest/cpu"
"""


def write(path, body, mode=0o755):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(body)
    os.chmod(path, mode)


def setup(top):
    root = os.path.join(top, "checkout")
    for rel in ("scripts/fuzz/kernel-fuzz.sh", "scripts/fuzz/kfuzz_logs.py"):
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        shutil.copy(os.path.join(ROOT, rel), os.path.join(root, rel))
    kernel = os.path.join(top, "kernel")
    write(os.path.join(kernel, ".config"), "CONFIG_KCOV_INSTRUMENT_ALL=y\n", 0o644)
    write(os.path.join(root, "scripts/kernel/build-kernel.sh"), f"#!/bin/sh\necho {kernel}\n")
    write(os.path.join(root, "scripts/kernel/fetch-kernel.sh"), f"#!/bin/sh\necho {top}/debian/root/usr/src/headers\n")
    write(os.path.join(root, "scripts/fuzz/fetch-libfuzzer.sh"), f"#!/bin/sh\necho {top}/libfuzzer.a\n")
    write(os.path.join(root, "scripts/guest/make-guest.sh"), FAKE_MAKE_GUEST)
    write(os.path.join(root, "build/guest/debug/cpu"), "max,pauth-impdef=on\n", 0o644)
    write(os.path.join(root, "build/module/debug/sensorevent.ko"), "stand-in\n", 0o644)
    bin_dir = os.path.join(top, "bin")
    for tool in ("g++", "aarch64-linux-gnu-g++", "arm-linux-gnueabihf-g++"):
        write(os.path.join(bin_dir, tool), FAKE_CXX)
    write(os.path.join(bin_dir, "make"), "#!/bin/sh\nexit 0\n")
    write(os.path.join(bin_dir, "llvm-objdump-19"), "#!/bin/sh\nexit 0\n")
    write(os.path.join(bin_dir, "qemu-system-aarch64"), FAKE_QEMU)
    return root, bin_dir


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for this purpose.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


def stop_run(sig, to_group, args=("run", "60", "2"), guests_started=2):
    """kernel-fuzz.sh ARGS (a run of two guests), stopped by SIG once its
    GUESTS_STARTED guests fuzz: (exit status, output, guest PIDs, those
    still alive, the corpus's files)."""
    with tempfile.TemporaryDirectory() as top:
        root, bin_dir = setup(top)
        pids = os.path.join(top, "pids")
        store = os.path.join(top, "store")
        env = dict(
            os.environ,
            PATH=bin_dir + os.pathsep + os.environ["PATH"],
            FAKE_PIDS=pids,
            KFUZZ_STORE=store,
            KFUZZ_RAM_DIR=top,
        )
        env.pop("KFUZZ_KERNEL", None)
        proc = subprocess.Popen(
            [os.path.join(root, "scripts/fuzz/kernel-fuzz.sh"), *args],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            start_new_session=True,
            # As from a terminal: a shell started in the background (make
            # test under nohup, CI) inherits SIGINT ignored, and bash cannot
            # trap a signal ignored when it starts.
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        )
        guests = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and len(guests) < 2 * guests_started:
            time.sleep(0.5)
            if os.path.exists(pids):
                guests = [int(p) for p in open(pids).read().split()]
        time.sleep(1)
        if to_group:
            os.killpg(proc.pid, sig)
        else:
            os.kill(proc.pid, sig)
        try:
            out, _ = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
        time.sleep(1)
        left = [p for p in guests if alive(p)]
        for p in left:
            os.kill(p, signal.SIGKILL)
        corpus = os.path.join(store, "corpus")
        files = {f: open(os.path.join(corpus, f), "rb").read() for f in os.listdir(corpus)} if os.path.isdir(corpus) else {}
        return proc.returncode, out, guests, left, files


def main():
    failed = 0

    def check(name, ok, detail=""):
        nonlocal failed
        print(("PASS " if ok else "FAIL ") + "kernel-fuzz stop: " + name + ("" if ok else ": " + detail), flush=True)
        failed += 0 if ok else 1

    for label, sig, to_group, status in (("Ctrl-C", signal.SIGINT, True, 130), ("SIGTERM", signal.SIGTERM, False, 143)):
        rc, out, guests, left, files = stop_run(sig, to_group)
        tail = "\n".join(out.strip().splitlines()[-12:])
        check(f"{label}: both guests started", len(guests) == 4, f"guest PIDs {guests}: {tail}")
        check(f"{label}: every guest it started is stopped", guests and not left, f"still running: {left}")
        check(f"{label}: exits {status}", rc == status, f"exit {rc}: {tail}")
        check(f"{label}: the input a guest found is kept in the corpus", files == {NAME: INPUT}, f"corpus {sorted(files)}")
        said = [l for l in out.splitlines() if l.startswith("kernel-fuzz: ")]
        check(
            f"{label}: says it stopped, how each guest ended and what the round found",
            any("stopping the guests" in l for l in said)
            and sum("round 1 guest" in l and "interrupted:" in l for l in said) == 2
            and any("no findings" in l for l in said),
            tail,
        )
    # The smoke's three guests (one fuzzing, two that die on purpose) stop
    # the same way; it keeps no corpus.
    rc, out, guests, left, _ = stop_run(signal.SIGINT, True, ("smoke",), 3)
    tail = "\n".join(out.strip().splitlines()[-12:])
    check("smoke, Ctrl-C: its three guests started", len(guests) == 6, f"guest PIDs {guests}: {tail}")
    check("smoke, Ctrl-C: every guest it started is stopped", guests and not left, f"still running: {left}")
    check("smoke, Ctrl-C: exits 130", rc == 130, f"exit {rc}: {tail}")
    print(f"kernel-fuzz stop: {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
