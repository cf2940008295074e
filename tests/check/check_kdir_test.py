#!/usr/bin/env python3
# Usage: check_kdir_test.py
# scripts/kernel/check-kdir.sh, which stops make module before Kbuild does,
# on trees assembled here with the files a kernel's build leaves: a tree
# that `make modules_prepare` alone prepared (Makefile, .config,
# include/config/auto.conf, no Module.symvers: modpost then finds none of
# the kernel's exports), the same after the kernel's build (Module.symvers),
# gcc- and clang-built. One PASS or FAIL line per case.
import os
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(ROOT, "scripts", "kernel", "check-kdir.sh")

GCC = "CONFIG_CC_IS_GCC=y\nCONFIG_GCC_VERSION=120200\n"
CLANG = "CONFIG_CC_IS_CLANG=y\nCONFIG_CLANG_VERSION=190107\n"
PREPARED = ("Makefile", ".config", "include/config/auto.conf")
BUILT = PREPARED + ("Module.symvers",)

# name, files of the tree, its auto.conf, LLVM=, environment, exit status,
# what the message must say (None: nothing at all)
CASES = [
    ("a folder with no Makefile", (".config",), GCC, "", {}, 1, "is not a kernel tree (no Makefile)"),
    ("a tree not prepared (no auto.conf)", ("Makefile", ".config"), GCC, "", {}, 1,
     "missing: include/config/auto.conf"),
    ("a tree after make modules_prepare alone", PREPARED, GCC, "", {}, 1,
     "has no Module.symvers, the kernel's exported symbols (make modules_prepare alone writes none): "
     "build the kernel there (make, or make Image modules)"),
    ("a tree after make modules_prepare alone, with KBUILD_MODPOST_WARN", PREPARED, GCC, "",
     {"KBUILD_MODPOST_WARN": "1"}, 0, "has no Module.symvers: with KBUILD_MODPOST_WARN the modules are built "
     "without the kernel's exports, and cannot be loaded"),
    ("a built gcc tree", BUILT, GCC, "", {}, 0, None),
    ("a built clang tree without LLVM=", BUILT, CLANG, "", {}, 1, "was built with clang 19: pass LLVM=-19"),
    ("a built clang tree with LLVM=-19", BUILT, CLANG, "-19", {}, 0, None),
]


def main():
    failed = 0
    for name, files, auto_conf, llvm, env, status, words in CASES:
        with tempfile.TemporaryDirectory() as kdir:
            for rel in files:
                path = os.path.join(kdir, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(auto_conf if rel.endswith(("auto.conf", ".config")) else "")
            environment = {k: v for k, v in os.environ.items() if k != "KBUILD_MODPOST_WARN"}
            environment.update(env)
            run = subprocess.run(["sh", CHECK, kdir, llvm], capture_output=True, text=True, env=environment)
            said = run.stderr.strip()
            if words is None:
                ok = run.returncode == status and not said
            else:
                ok = run.returncode == status and said.startswith("module: KDIR=" + kdir) and words in said
            if ok:
                print(f"PASS check-kdir {name}: exit {status}" + (f", {words}" if words else ""))
            else:
                failed += 1
                expected = f"exit {status}" + (f" saying {words!r}" if words else " and no word")
                print(f"FAIL check-kdir {name}: expected {expected}, got exit {run.returncode}: {said!r}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
