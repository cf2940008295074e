#!/usr/bin/env python3
# Usage: proof_lines_test.py [KDIR]
# What make module prints of the build checks' proofs (the objects of
# selftest/ that each check must refuse): one line for all of them, not a
# line per refusal that reads like an error, and every proof's reason kept
# in MODULE_OUT/selftest/refusals.txt: those of the build (a global
# constructor, unwind tables, the formatter's export and definition
# declared otherwise) and those of make module's checks (misaligned
# functions, records filled at run time, an object without the kernel's
# flags). KDIR: Debian's 6.1 headers unless given. One PASS or FAIL line
# per case.
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
OUT = os.path.join(ROOT, "build", "proof-lines")

# Each proof, and what its reason must name.
PROOFS = [
    ("global_constructor.o", "constructor"),
    ("unwind_tables.o", ""),
    ("mismatched_export.c", "conflicting types"),
    ("mismatched_definition.cpp", "conflicting"),
    ("misaligned.o", "misaligned_entry"),
    ("misaligned.o", "underaligned_section"),
    ("runtime_records.o", "kglue_read is stored from .text"),
    ("runtime_records.o", "inline_table"),
    ("uninstrumented.o", ""),
]


def main():
    failed = 0

    def check(name, ok, detail=""):
        nonlocal failed
        print(("PASS " if ok else "FAIL ") + "proof lines: " + name + ("" if ok else ": " + detail), flush=True)
        failed += 0 if ok else 1

    kdir = sys.argv[1] if len(sys.argv) > 1 else None
    if kdir is None:
        kdir = subprocess.run(
            [os.path.join(ROOT, "scripts", "kernel", "fetch-kernel.sh")], stdout=subprocess.PIPE, text=True, check=False
        ).stdout.strip()
    done = subprocess.run(
        ["make", "--no-print-directory", "-C", ROOT, "module", f"KDIR={kdir}", f"MODULE_OUT={OUT}"],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        check=False,
    )
    lines = done.stdout.splitlines()
    check("make module builds", done.returncode == 0, "\n".join(lines[-20:]))
    per_refusal = [l for l in lines if "as it should be" in l]
    check("no line per refusal", not per_refusal, "\n".join(per_refusal))
    summary = [l for l in lines if re.search(r"refused .*proofs", l)]
    kept_path = os.path.join(OUT, "selftest", "refusals.txt")
    kept = open(kept_path).read().splitlines() if os.path.exists(kept_path) else []
    m = re.search(r": (\d+) faults \((\d+) in the build, (\d+) here", summary[0]) if len(summary) == 1 else None
    check(
        "one line for all the proofs, counting the reasons kept",
        m is not None and int(m.group(1)) == len(kept) and int(m.group(2)) >= 4 and int(m.group(3)) >= 5,
        "\n".join(summary) or "no summary line",
    )
    for proof, words in PROOFS:
        check(
            f"the reason {proof} was refused for is kept{' (' + words + ')' if words else ''}",
            any(proof in l and words in l for l in kept),
            "\n".join(kept) or f"nothing in {kept_path}",
        )
    print(f"proof lines: {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
