#!/usr/bin/env python3
# Usage: build_kernel_cache_test.py
# scripts/kernel/build-kernel.sh's cache, without building anything: a copy
# of the script and of platform/linux/kconfig in a folder of its own, with
# its cache there (SENSOREVENT_CACHE), asked which tree it would use
# (BUILD_KERNEL_TREE_ONLY=1) and whether one is cached
# (BUILD_KERNEL_CACHED_ONLY=1) as trees are made to look built or prepared.
# A prepared tree (BUILD_KERNEL_PREPARED=1) and a built one have keys and
# folders of their own, neither is taken for the other, a built tree serves
# as the prepared one (also where both are cached), and each key follows
# the fragments its kernel is configured from. One PASS or FAIL line per
# case.
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

KERNELS = [("gki", []), ("gki-6.12", ["6.12"]), ("debug", []), ("kcsan-6.12", ["6.12"])]

failed = 0


def check(name, ok, detail=""):
    global failed
    if not ok:
        failed += 1
    print(("PASS" if ok else "FAIL") + " build-kernel cache " + name + (": " + detail if detail and not ok else ""))


class Copy:
    """build-kernel.sh and the fragments in a folder of their own."""

    def __init__(self, directory):
        self.root = os.path.join(directory, "checkout")
        for rel in ("scripts/kernel/build-kernel.sh", "scripts/kernel/check-kconfig.sh"):
            os.makedirs(os.path.dirname(os.path.join(self.root, rel)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, rel), os.path.join(self.root, rel))
        shutil.copytree(os.path.join(ROOT, "platform/linux/kconfig"), os.path.join(self.root, "platform/linux/kconfig"))
        self.cache = os.path.join(directory, "cache")

    def run(self, kernel, **env):
        shape = kernel.removesuffix("-6.12")
        args = dict(KERNELS)[kernel]
        full_env = dict(os.environ, SENSOREVENT_CACHE=self.cache)
        for k in ("BUILD_KERNEL_PREPARED", "BUILD_KERNEL_CACHED_ONLY", "BUILD_KERNEL_TREE_ONLY"):
            full_env.pop(k, None)
        full_env.update(env)
        done = subprocess.run([os.path.join(self.root, "scripts/kernel/build-kernel.sh"), shape, *args],
                              env=full_env, capture_output=True, text=True)
        return done.returncode, done.stdout.strip()

    def tree(self, kernel, prepared):
        rc, out = self.run(kernel, BUILD_KERNEL_TREE_ONLY="1", **({"BUILD_KERNEL_PREPARED": "1"} if prepared else {}))
        assert rc == 0 and out, (kernel, rc, out)
        return out

    def cached(self, kernel, prepared):
        return self.run(kernel, BUILD_KERNEL_CACHED_ONLY="1", **({"BUILD_KERNEL_PREPARED": "1"} if prepared else {}))

    def edit(self, fragment, line):
        with open(os.path.join(self.root, "platform/linux/kconfig", fragment), "a") as f:
            f.write(line + "\n")


def mark(tree, marker):
    os.makedirs(tree, exist_ok=True)
    open(os.path.join(tree, marker), "w").close()


def main():
    with tempfile.TemporaryDirectory() as directory:
        copy = Copy(directory)
        kernels = os.path.join(copy.cache, "kernels")
        before = {(k, p): copy.tree(k, p) for k, _ in KERNELS for p in (False, True)}
        for kernel, _ in KERNELS:
            built, prepared = before[(kernel, False)], before[(kernel, True)]
            check(f"{kernel}: the prepared tree has a folder and key of its own, under kernels/prepared/",
                  built != prepared and os.path.basename(built) != os.path.basename(prepared)
                  and os.path.dirname(prepared) == os.path.join(kernels, "prepared")
                  and os.path.dirname(built) == kernels
                  and os.path.basename(prepared).startswith(kernel + "-")
                  and os.path.basename(built).startswith(kernel + "-"),
                  f"built {built}, prepared {prepared}")

        # Nothing cached: neither mode has a tree.
        rc_b, _ = copy.cached("gki", False)
        rc_p, _ = copy.cached("gki", True)
        check("an empty cache has neither tree", rc_b == 3 and rc_p == 3, f"built: exit {rc_b}, prepared: exit {rc_p}")

        # A prepared tree is no built one.
        mark(before[("gki", True)], ".prepared")
        rc, out = copy.cached("gki", False)
        check("a prepared tree is not taken for the built kernel", rc == 3, f"exit {rc}, printed {out}")
        rc, out = copy.cached("gki", True)
        check("a prepared tree is found as one", rc == 0 and out == before[("gki", True)], f"exit {rc}, printed {out}")

        # A tree left half-made (no marker) is no tree; nor is a prepared
        # folder's built marker, or the built folder's prepared one.
        os.makedirs(before[("gki-6.12", True)])
        mark(before[("gki-6.12", False)], ".prepared")
        rc, out = copy.cached("gki-6.12", True)
        check("a half-made prepared tree is not cached", rc == 3, f"exit {rc}, printed {out}")
        rc, out = copy.cached("gki-6.12", False)
        check("the built kernel's folder without its .built is not cached", rc == 3, f"exit {rc}, printed {out}")

        # The built kernel serves as the prepared tree.
        mark(before[("debug", False)], ".built")
        rc, out = copy.cached("debug", True)
        check("a built kernel in the cache is the prepared tree too", rc == 0 and out == before[("debug", False)],
              f"exit {rc}, printed {out}")
        check("and the tree a prepared run would use is that one", copy.tree("debug", True) == before[("debug", False)])
        rc, out = copy.cached("kcsan-6.12", True)
        check("another kernel's built tree is not", rc == 3, f"exit {rc}, printed {out}")
        # Both in the cache: the built one, which has the kernel's exports.
        mark(before[("gki", False)], ".built")
        rc, out = copy.cached("gki", True)
        check("with both trees in the cache, the built kernel is the prepared tree",
              rc == 0 and out == before[("gki", False)], f"exit {rc}, printed {out}")
        check("and the tree a prepared run would use is that one too", copy.tree("gki", True) == before[("gki", False)])

        # Each key follows its kernel's own fragments, in both modes.
        cases = [
            # fragment changed, kernels whose trees move, kernels whose trees stay
            ("gki.config", ["gki", "gki-6.12"], ["debug", "kcsan-6.12"]),
            ("6.12/common.config", ["gki-6.12", "kcsan-6.12"], ["gki", "debug"]),
            ("common.config", ["gki", "gki-6.12", "debug", "kcsan-6.12"], []),
        ]
        for fragment, moved, stayed in cases:
            last = {(k, p): copy.tree(k, p) for k, _ in KERNELS for p in (False, True)}
            copy.edit(fragment, "CONFIG_PRINTK_TIME=y")
            now = {(k, p): copy.tree(k, p) for k, _ in KERNELS for p in (False, True)}
            wrong = [f"{k}{' prepared' if p else ''}" for k in moved for p in (False, True) if now[(k, p)] == last[(k, p)]]
            wrong += [f"{k}{' prepared' if p else ''} moved" for k in stayed for p in (False, True)
                      if now[(k, p)] != last[(k, p)]]
            check(f"a line added to {fragment} changes the keys of {', '.join(moved)} (built and prepared)"
                  + (f", not those of {', '.join(stayed)}" if stayed else ""),
                  not wrong, "unchanged: " + ", ".join(wrong))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
