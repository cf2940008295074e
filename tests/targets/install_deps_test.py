#!/usr/bin/env python3
# Usage: install_deps_test.py
# What each make target installs on a machine that has nothing: the
# profiles of scripts/install-deps.sh that the target's prerequisites name
# (read from make's database, `make -p -q`, which runs no recipe), and the
# packages install-deps.sh then asks apt-get for (dpkg-query, apt-cache,
# apt-get and id are stand-ins on PATH that record what they were asked).
# Each target must get what its scripts run and nothing of the others' big
# sets: make dt-check no kernel sources, make module no QEMU. And the
# profile all, which make test installs, holds every other profile's
# packages. One PASS or FAIL line per case.
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "install-deps.sh")

KERNEL_SOURCES = {"linux-source-6.1", "linux-source-6.12"}
KERNEL_TOOLS = {"clang-19", "lld-19", "llvm-19"}
# make module's build and its checks (check-module.sh runs Python's).
CROSS = {"g++-aarch64-linux-gnu", "gcc-aarch64-linux-gnu", "linux-kbuild-6.1", "python3"}
GUEST = CROSS | {"qemu-system-arm", "g++-arm-linux-gnueabihf", "cpio", "device-tree-compiler"}
PACKAGING = {"debhelper", "dh-dkms", "lintian"}

# target, make variables, packages it must install, packages it must not
CASES = [
    ("module", [], CROSS, {"qemu-system-arm", "dt-schema", "debootstrap"} | KERNEL_SOURCES | KERNEL_TOOLS),
    ("demo", [], GUEST, {"dwarves", "debootstrap", "dt-schema"} | KERNEL_SOURCES | KERNEL_TOOLS | PACKAGING),
    ("shell", [], GUEST, KERNEL_SOURCES | KERNEL_TOOLS | PACKAGING),
    ("guest", ["KERNEL=debian-6.12"], GUEST | {"dwarves"}, KERNEL_SOURCES | KERNEL_TOOLS),
    ("guest", ["KERNEL=gki"], GUEST | KERNEL_TOOLS | {"linux-source-6.1", "dwarves", "flex", "bison", "bc"},
     {"linux-source-6.12", "debootstrap"} | PACKAGING),
    ("guest", ["KERNEL=kcsan-6.12"], GUEST | KERNEL_TOOLS | {"linux-source-6.12", "dwarves"}, {"linux-source-6.1"}),
    ("dt-check", [], {"dt-schema", "device-tree-compiler"}, {"debootstrap"} | KERNEL_SOURCES | KERNEL_TOOLS | PACKAGING),
    ("deb", [], PACKAGING, {"qemu-system-arm", "debootstrap", "dt-schema"} | KERNEL_SOURCES | KERNEL_TOOLS),
    ("deb-check", [], PACKAGING | CROSS | {"dwarves"}, {"qemu-system-arm", "debootstrap"} | KERNEL_SOURCES | KERNEL_TOOLS),
    ("dkms-test", [], PACKAGING | {"debootstrap", "e2fsprogs", "qemu-system-arm"}, KERNEL_SOURCES | KERNEL_TOOLS),
    ("kernel-fuzz", [], GUEST | KERNEL_TOOLS | {"linux-source-6.1", "python3"},
     {"linux-source-6.12", "debootstrap", "dt-schema"} | PACKAGING),
    ("kernel-fuzz", ["KERNEL=debug-6.12"], KERNEL_TOOLS | {"linux-source-6.12"}, {"linux-source-6.1"}),
    ("kernel-fuzz-replay", [], KERNEL_TOOLS | {"linux-source-6.1"}, {"linux-source-6.12"} | PACKAGING),
    ("bench", [], GUEST, KERNEL_SOURCES | KERNEL_TOOLS | PACKAGING),
    ("host-test", [], {"cmake", "g++", "libgtest-dev"}, {"qemu-system-arm"} | KERNEL_SOURCES | KERNEL_TOOLS),
    ("host-test-tsan", [], {"cmake", "libgtest-dev"}, {"qemu-system-arm"} | KERNEL_SOURCES | KERNEL_TOOLS),
    ("fuzz", [], {"clang", "libclang-rt-14-dev", "cmake"}, {"qemu-system-arm"} | KERNEL_SOURCES | KERNEL_TOOLS),
    ("lint", [], {"clang-format", "clang-tidy", "cmake"}, {"qemu-system-arm"} | KERNEL_SOURCES | KERNEL_TOOLS),
    ("reserved-keys-check", [], {"linux-source-6.1"}, {"qemu-system-arm", "linux-source-6.12"} | KERNEL_TOOLS),
    ("build-forms-test", [], KERNEL_SOURCES | KERNEL_TOOLS | PACKAGING | GUEST, set()),
]

STUBS = {
    "dpkg-query": "exit 1",
    "id": "echo 0",
    "apt-cache": 'printf "%s:\\n  Installed: (none)\\n  Candidate: 1.0\\n" "$2"',
    "apt-get": 'echo "apt-get $*" >>"$STUB_CALLS"',
}


def make_database(target, variables):
    """The rules make would run for TARGET: {target: [prerequisites]}."""
    done = subprocess.run(
        ["make", "--no-print-directory", "-C", ROOT, "-p", "-q", *variables, target],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        check=False,
    )
    rules = {}
    for line in done.stdout.splitlines():
        m = re.match(r"^([A-Za-z0-9_.%/$()-]+):(?!=)\s*(.*)$", line)
        if m and not line.startswith(("#", "\t")):
            rules.setdefault(m.group(1), []).extend(m.group(2).split("|")[0].split())
    return rules


def profiles_of(target, variables):
    """The install-deps.sh profiles TARGET's prerequisites install."""
    rules = make_database(target, variables)
    seen, todo, found = set(), [target], []
    while todo:
        t = todo.pop()
        if t in seen:
            continue
        seen.add(t)
        if t == "deps":
            found.append("all")
        elif t.startswith("deps-"):
            found.append(t[len("deps-"):])
        todo.extend(rules.get(t, []))
    return sorted(set(found))


def packages_of(profile, stubs):
    """What install-deps.sh PROFILE asks apt-get to install when nothing is."""
    calls = os.path.join(stubs, "calls")
    if os.path.exists(calls):
        os.unlink(calls)
    env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"], STUB_CALLS=calls)
    done = subprocess.run([SCRIPT, profile], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    asked = open(calls).read().splitlines() if os.path.exists(calls) else []
    installs = [line.split() for line in asked if " install " in line]
    if done.returncode != 0 or not installs:
        return None, done.stdout.strip()
    return {word for word in installs[-1] if not word.startswith("-") and word not in ("apt-get", "install")}, ""


def main():
    failed = 0

    def check(name, ok, detail=""):
        nonlocal failed
        print(("PASS " if ok else "FAIL ") + "install-deps: " + name + ("" if ok else ": " + detail), flush=True)
        failed += 0 if ok else 1

    with tempfile.TemporaryDirectory() as stubs:
        for name, body in STUBS.items():
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(path, 0o755)
        cache = {}

        def packages(profile):
            if profile not in cache:
                cache[profile] = packages_of(profile, stubs)
            return cache[profile]

        everything, why = packages("all")
        check("the profile all installs", everything is not None, why)
        everything = everything or set()
        for target, variables, wanted, unwanted in CASES:
            label = " ".join(["make", target, *variables])
            profiles = profiles_of(target, variables)
            got = set()
            for profile in profiles:
                pkgs, why = packages(profile)
                if pkgs is None:
                    check(f"{label}: profile {profile} installs", False, why)
                    pkgs = set()
                got |= pkgs
            missing = sorted(wanted - got)
            extra = sorted(unwanted & got)
            check(
                f"{label} installs what it uses and nothing of the others' (profiles: {', '.join(profiles) or 'none'})",
                profiles and not missing and not extra,
                f"lacks {missing}, installs {extra}",
            )
        profiles = sorted({p for target, variables, _, _ in CASES for p in profiles_of(target, variables)} - {"all"})
        for profile in profiles:
            pkgs = packages(profile)[0] or set()
            check(f"the profile all holds profile {profile}'s packages", pkgs <= everything, str(sorted(pkgs - everything)))
        # A profile nobody knows is refused, not taken for all.
        done = subprocess.run([SCRIPT, "no-such-profile"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        check("an unknown profile is refused with its usage", done.returncode == 2 and b"usage:" in done.stdout, str(done.returncode))
    print(f"install-deps: {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
