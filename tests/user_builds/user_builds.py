#!/usr/bin/env python3
"""Our own build against a user's, on Debian's arm64 6.1 and 6.12 headers,
in a German locale (LANG=de_DE.UTF-8, compiled here with localedef, and
gcc-12-locales, so that gcc and make speak German). One PASS/FAIL line per
check.

  make module (ours, and make test's): the checks' refusal proofs run and
  pass whatever language the compiler speaks, and a warning fails the
  build;
  DKMS (dkms.conf's MAKE[0] in DKMS's tree layout: make -C KDIR M=) and
  Yocto (make KERNEL_SRC=KDIR modules in the checkout, the Makefile's way
  in for Android's and Yocto's builds): the same warning is shown and the
  modules are built.

Usage: user_builds.py [KDIR...]   (default: Debian's 6.1 and 6.12 headers)
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WORK = os.path.join(ROOT, "build", "user-builds")
MODULES = ("sensorevent", "libc_sec_dlkm")
VERSION = "0.0-test"

# A warning that this compiler gives for the kernel's flags (-Wall), as a
# newer compiler's new warning would come: a new source in channel/, which
# the Kbuild compiles like every C++ source there.
INJECTED = "channel/injected_warning.cpp"
INJECTED_SOURCE = """// SPDX-License-Identifier: GPL-2.0
extern "C" int sensorevent_injected_warning(void);
extern "C" int sensorevent_injected_warning(void)
{
	int unused_value = 1;
	return 0;
}
"""
WARNING = "-Wunused-variable"

# What each of the Kbuild's refusal proofs leaves when it passed (a proof
# that fails removes its product).
PROOFS = (
    "selftest/global_constructor.o",
    "selftest/unwind_tables.o",
    "selftest/mismatched_export.refused",
    "selftest/mismatched_definition.refused",
)


class Result:
    def __init__(self):
        self.lines = []

    def check(self, name, ok, detail=""):
        self.lines.append(("PASS " if ok else "FAIL ") + name + (f": {detail}" if detail and not ok else ""))
        return ok


def run(cmd, log, cwd=None, env=None):
    proc = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    with open(log, "a") as f:
        f.write("$ " + " ".join(cmd) + "\n" + proc.stdout + f"[exit {proc.returncode}]\n")
    return proc.returncode, proc.stdout


def german():
    """The environment of a German user: a de_DE.UTF-8 locale of our own
    (LOCPATH), the caller's make flags left out."""
    locales = os.path.join(WORK, "locale")
    if not os.path.isdir(os.path.join(locales, "de_DE.UTF-8")):
        os.makedirs(locales, exist_ok=True)
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(locales, "de_DE.UTF-8")], check=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LC_", "MAKE", "MFLAGS")) and k != "LANGUAGE"}
    env.update(LOCPATH=locales, LANG="de_DE.UTF-8")
    return env


def copy_checkout(dest):
    """The working tree's files (tracked, and untracked but not ignored)."""
    shutil.rmtree(dest, ignore_errors=True)
    files = subprocess.run(
        ["git", "-C", ROOT, "ls-files", "-co", "--exclude-standard", "-z"], stdout=subprocess.PIPE, check=True
    ).stdout.split(b"\0")
    for rel in filter(None, files):
        src = os.path.join(ROOT.encode(), rel)
        if os.path.lexists(src):
            os.makedirs(os.path.dirname(os.path.join(dest.encode(), rel)), exist_ok=True)
            shutil.copy2(src, os.path.join(dest.encode(), rel), follow_symlinks=False)


def release_of(kdir):
    with open(os.path.join(kdir, "include", "generated", "utsrelease.h")) as f:
        return re.search(r'UTS_RELEASE "([^"]*)"', f.read()).group(1)


def dkms_make(checkout, kdir, tree):
    """dkms.conf's MAKE[0] as DKMS runs it: the file sourced with DKMS's
    variables, its version filled in as dh_dkms fills it."""
    script = (
        f'kernel_source_dir="{kdir}"; dkms_tree="{tree}"; '
        f'. <(sed "s/#MODULE_VERSION#/{VERSION}/" "{checkout}/dkms.conf"); echo "${{MAKE[0]}}"'
    )
    return subprocess.run(["bash", "-c", script], stdout=subprocess.PIPE, text=True, check=True).stdout.split()


def builds(kdir, env):
    res = Result()
    release = release_of(kdir)
    label = f"user-builds {release}"
    work = os.path.join(WORK, release)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    log = os.path.join(work, "log")
    front = ["make", "--no-print-directory", "module", f"KDIR={kdir}", "ARCH=arm64", "CROSS_COMPILE=aarch64-linux-gnu-"]

    plain = os.path.join(work, "plain")
    copy_checkout(plain)
    rc, out = run(front, log, cwd=plain, env=env)
    missing = [p for p in PROOFS if not os.path.exists(os.path.join(plain, "build", "module", p))]
    res.check(
        f"{label}: make module in German runs the checks' refusal proofs, and they pass",
        rc == 0 and not missing,
        f"exit {rc}" + (f", no {' '.join(missing)}" if missing else "") + f", see {log}",
    )

    # A user's build system, each in a copy of its own with the new
    # warning in the source; the cross toolchain stands for the device's
    # own. DKMS copies the source to $dkms_tree/NAME/VERSION/build and runs
    # MAKE[0] there; Yocto's module.bbclass runs make KERNEL_SRC= in the
    # checkout.
    tree = os.path.join(work, "dkms")
    build = os.path.join(tree, "sensorevent", VERSION, "build")
    yocto = os.path.join(work, "yocto")
    callers = [
        ("DKMS's MAKE[0]", build, lambda: dkms_make(build, kdir, tree)),
        ("Yocto's make KERNEL_SRC= modules", yocto, lambda: ["make", f"KERNEL_SRC={kdir}", "modules"]),
    ]
    user_env = dict(env, ARCH="arm64", CROSS_COMPILE="aarch64-linux-gnu-")
    for caller, checkout, cmd in callers:
        copy_checkout(checkout)
        with open(os.path.join(checkout, INJECTED), "w") as f:
            f.write(INJECTED_SOURCE)
        rc, out = run(cmd(), log, cwd=checkout, env=user_env)
        built = {m: [os.path.join(d, m + ".ko") for d, _, files in os.walk(checkout) if m + ".ko" in files] for m in MODULES}
        # The proofs hold the compiler's wording of a refusal, which is
        # ours to track, not a user's build's to fail on.
        proofs = [os.path.relpath(os.path.join(d, f), checkout) for d, _, files in os.walk(checkout) for f in files
                  if os.path.basename(d) == "selftest" and f in {os.path.basename(p) for p in PROOFS}]
        res.check(
            f"{label}: {caller} in German, with a new warning in the source, shows it, builds both modules and runs none of the checks' refusal proofs",
            rc == 0 and f"[{WARNING}]" in out and all(built.values()) and not proofs,
            f"exit {rc}, warning {'shown' if f'[{WARNING}]' in out else 'not shown'}, "
            f"modules {' '.join(m for m in MODULES if built[m]) or 'none'}, proofs {' '.join(proofs) or 'none'}, see {log}",
        )

    # The same source through our own door: the warning is an error.
    rc, out = run(front, log, cwd=build, env=env)
    res.check(
        f"{label}: make module with the same warning fails on it",
        rc != 0 and f"[-Werror={WARNING[2:]}]" in out,
        f"exit {rc}, see {log}",
    )
    return res


def main():
    kdirs = sys.argv[1:]
    if not kdirs:
        fetch = os.path.join(ROOT, "scripts", "kernel", "fetch-kernel.sh")
        kdirs = [subprocess.run([fetch, *g], stdout=subprocess.PIPE, text=True, check=True).stdout.split()[-1] for g in ([], ["6.12"])]
    os.makedirs(WORK, exist_ok=True)
    env = german()
    res = Result()
    # The locale is what the checks below ask of: gcc refuses in German.
    compiler = subprocess.run(
        ["aarch64-linux-gnu-gcc-12", "-x", "c", "-fsyntax-only", "-"],
        input="int f(int);\nlong f(int);\n",
        env=env,
        capture_output=True,
        text=True,
    )
    res.check(
        "user-builds: gcc speaks German in this locale (gcc-12-locales)",
        compiler.returncode != 0 and "error:" not in compiler.stderr and "Fehler:" in compiler.stderr,
        compiler.stderr.strip()[-200:],
    )
    results = [res]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(kdirs)) as pool:
        results += list(pool.map(lambda k: builds(k, env), kdirs))
    lines = [line for r in results for line in r.lines]
    print("\n".join(lines))
    return 1 if any(line.startswith("FAIL") for line in lines) else 0


if __name__ == "__main__":
    sys.exit(main())
