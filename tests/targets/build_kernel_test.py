#!/usr/bin/env python3
# Usage: build_kernel_test.py
# What scripts/kernel/build-kernel.sh tells a user while it builds a kernel
# that is not in the cache, on a copy of it whose kernel build is a stand-in
# (make, the kernel source's merge_config.sh, check-kconfig.sh and the
# toolchain are small scripts; make sleeps as a long build would): before
# it starts, how long a first build takes; while make runs, a line at each
# interval (BUILD_KERNEL_ALIVE_SECONDS, a minute by default); at the end,
# one line for the configuration check's proofs, not one per refusal; and
# once it has printed the tree, nothing of it holds the caller's pipe. The
# estimate of a second kernel then comes from the first's recorded time.
# One PASS or FAIL line per case.
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# make as the kernel's Makefile: olddefconfig writes O=/.config, Image
# takes BUILD_SECONDS and leaves arch/arm64/boot/Image, a line at a time
# into the log as Kbuild's quiet lines go.
FAKE_MAKE = r"""#!/bin/bash
out=
for a in "$@"; do case "$a" in O=*) out=${a#O=} ;; esac; done
for a in "$@"; do
	case "$a" in
	olddefconfig) cp "$out/.config.merged" "$out/.config" 2>/dev/null || : >"$out/.config" ;;
	Image)
		for i in $(seq 1 "$FAKE_BUILD_STEPS"); do echo "  CC      kernel/step$i.o"; sleep 1; done
		mkdir -p "$out/arch/arm64/boot"; echo image >"$out/arch/arm64/boot/Image" ;;
	esac
done
"""
FAKE_MERGE = r"""#!/bin/bash
out=
while [ $# -gt 0 ]; do case "$1" in -O) out=$2; shift ;; esac; shift; done
mkdir -p "$out"; : >"$out/.config.merged"
"""
# The check: the configuration is right; a proof's (-r) is refused for
# each option a proof leaves out, one line each, as the real check names them.
FAKE_CHECK = r"""#!/bin/bash
case " $* " in *" -r "*)
	for o in CONFIG_TIMERFD CONFIG_FTRACE CONFIG_SECRETMEM CONFIG_SLUB_RCU_DEBUG; do
		echo "check-kconfig: $o is not set, though a fragment asks for it"
	done
	exit 1 ;;
esac
exit 0
"""
TOOLS = ["clang-19", "ld.lld-19", "llvm-nm-19", "flex", "bison", "bc"]


def setup(top):
    root = os.path.join(top, "checkout")
    os.makedirs(os.path.join(root, "scripts", "kernel"))
    shutil.copy(os.path.join(ROOT, "scripts", "kernel", "build-kernel.sh"), os.path.join(root, "scripts", "kernel"))
    shutil.copytree(os.path.join(ROOT, "platform", "linux", "kconfig"), os.path.join(root, "platform", "linux", "kconfig"))
    bin_dir = os.path.join(top, "bin")
    os.makedirs(bin_dir)
    scripts = {
        "make": FAKE_MAKE,
        "dpkg-query": "#!/bin/sh\necho 6.1.999-1\n",
        "clang-19": "#!/bin/sh\necho 'stand-in clang version 19'\n",
    }
    for tool in TOOLS:
        scripts.setdefault(tool, "#!/bin/sh\nexit 0\n")
    scripts_dir = {os.path.join(bin_dir, n): body for n, body in scripts.items()}
    scripts_dir[os.path.join(root, "scripts", "kernel", "check-kconfig.sh")] = FAKE_CHECK
    cache = os.path.join(top, "cache")
    src = os.path.join(cache, "kernels", "source-6.1.999-1", "linux-source-6.1")
    scripts_dir[os.path.join(src, "scripts", "kconfig", "merge_config.sh")] = FAKE_MERGE
    for path, body in scripts_dir.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(body)
        os.chmod(path, 0o755)
    open(os.path.join(src, ".unpacked"), "w").close()
    return root, bin_dir, cache


def build(root, bin_dir, cache, kind, steps):
    """Runs build-kernel.sh KIND as make runs it, $(...): the time until its
    stdout closes, its stdout and its stderr lines."""
    env = dict(
        os.environ,
        PATH=bin_dir + os.pathsep + os.environ["PATH"],
        SENSOREVENT_CACHE=cache,
        BUILD_KERNEL_ALIVE_SECONDS="1",
        FAKE_BUILD_STEPS=str(steps),
    )
    err_path = os.path.join(cache, kind + ".stderr")
    start = time.monotonic()
    with open(err_path, "w") as err:
        done = subprocess.run(
            [os.path.join(root, "scripts", "kernel", "build-kernel.sh"), kind],
            env=env,
            stdout=subprocess.PIPE,
            stderr=err,
            text=True,
            timeout=120,
            check=False,
        )
    took = time.monotonic() - start
    return done.returncode, took, done.stdout, open(err_path).read().splitlines()


def main():
    failed = 0

    def check(name, ok, detail=""):
        nonlocal failed
        print(("PASS " if ok else "FAIL ") + "build-kernel: " + name + ("" if ok else ": " + detail), flush=True)
        failed += 0 if ok else 1

    with tempfile.TemporaryDirectory() as top:
        root, bin_dir, cache = setup(top)
        steps = 5
        rc, took, out, err = build(root, bin_dir, cache, "debug", steps)
        text = "\n".join(err)
        check("a kernel not in the cache builds (stand-ins) and prints its tree", rc == 0 and os.path.basename(out.strip()).startswith("debug-") and os.path.isdir(out.strip()), f"exit {rc}: {text}")
        first = next((i for i, l in enumerate(err) if "not in the cache" in l), None)
        configuring = next((i for i, l in enumerate(err) if "configuring in" in l), len(err))
        check(
            "before it starts, it says how long a first build takes",
            first is not None and first < configuring and re.search(r"about \d+ min", err[first]) is not None,
            text,
        )
        alive = [l for l in err if "still building" in l]
        check(
            f"while make runs ({steps} s), a line at each interval (1 s here) with what it is at",
            len(alive) >= steps - 2 and all(re.search(r"\d+ min \d+ s in: CC +kernel/step\d+\.o", l) for l in alive),
            text,
        )
        proof_lines = [l for l in err if "refused" in l]
        check(
            "the configuration check's proofs: one line for all, with the options they left out",
            len(proof_lines) == 1 and "CONFIG_FTRACE" in proof_lines[0] and "CONFIG_TIMERFD" in proof_lines[0],
            "\n".join(proof_lines) or text,
        )
        check(
            "once the tree is printed nothing holds the caller's pipe (the ticker's sleep ends with it)",
            took < steps + 10,
            f"the pipe closed after {took:.0f} s, the build took {steps}",
        )
        rc, took, out, err = build(root, bin_dir, cache, "kcsan", 1)
        estimate = next((l for l in err if "not in the cache" in l), "")
        check(
            "the next kernel's estimate comes from the first one's recorded time",
            rc == 0 and "the last build here" in estimate and "debug-" in estimate,
            estimate or "\n".join(err),
        )
        rc, took, out, err = build(root, bin_dir, cache, "debug", 1)
        check(
            "a cached kernel says nothing of a build",
            rc == 0 and not any("not in the cache" in l or "still building" in l for l in err),
            "\n".join(err),
        )
    print(f"build-kernel: {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
