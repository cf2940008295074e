#!/usr/bin/env python3
# Usage: freestanding_unwind_test.py [CLANG++]
# scripts/check/check-freestanding.sh on unwind and exception tables: a
# function that runs a destructor when the call it makes unwinds, compiled
# for arm64 as native code and as LTO bitcode, with unwind tables alone
# (what a kernel with CONFIG_UNWIND_TABLES compiles its C with) and with
# exceptions. Without --unwind-tables every unwind table is refused; with
# it, unwind tables are accepted and exception tables (a personality, an
# LSDA, .gcc_except_table) still refused. One PASS or FAIL line per case.
import os
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(ROOT, "scripts", "check", "check-freestanding.sh")
CLANGXX = sys.argv[1] if len(sys.argv) > 1 else "clang++-19"
TOOLS = ["llvm-objdump-19", "llvm-nm-19", "llvm-dis-19"]

SOURCE = """
struct release_on_exit {
	explicit release_on_exit(int *slot) : slot(slot) {}
	~release_on_exit() { *slot = 0; }
	int *slot;
};
void callee(int *slot);
void caller(int *slot)
{
	release_on_exit guard(slot);
	callee(slot);
}
"""

UNWIND = ["-fno-exceptions", "-fasynchronous-unwind-tables"]
EXCEPTIONS = ["-fexceptions"]
LTO = ["-flto=thin"]

# A linked module keeps its objects' .eh_frame as .init.eh_frame (the
# arm64 module linker script): the object with its section so renamed.
AS_MODULE = "as module"

# name, compiler flags, check option, what the refusal must say (None: accepted)
CASES = [
    ("a module's .init.eh_frame, kernel without", UNWIND + [AS_MODULE], [], "forbidden sections: .init.eh_frame"),
    ("a module's .init.eh_frame, kernel with", UNWIND + [AS_MODULE], ["--unwind-tables"], None),
    ("native unwind tables, kernel without", UNWIND, [], "forbidden sections: .eh_frame"),
    ("native unwind tables, kernel with", UNWIND, ["--unwind-tables"], None),
    ("native exception tables, kernel with", EXCEPTIONS, ["--unwind-tables"],
     "unwind tables with an exception personality or LSDA (augmentation zPLR)"),
    ("native exception tables, kernel with: the LSDA's section", EXCEPTIONS, ["--unwind-tables"],
     "forbidden sections: .gcc_except_table"),
    ("bitcode unwind tables, kernel without", UNWIND + LTO, [], "functions with unwind tables (uwtable"),
    ("bitcode unwind tables, kernel with", UNWIND + LTO, ["--unwind-tables"], None),
    ("bitcode exception tables, kernel with", EXCEPTIONS + LTO, ["--unwind-tables"],
     "a function with an exception personality (exception tables)"),
]


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as directory:
        source = os.path.join(directory, "unwind.cpp")
        with open(source, "w") as f:
            f.write(SOURCE)
        for name, flags, option, refusal in CASES:
            obj = os.path.join(directory, "unwind.o")
            cflags = [flag for flag in flags if flag != AS_MODULE]
            subprocess.run([CLANGXX, "--target=aarch64-linux-gnu", "-O2", "-ffreestanding", *cflags, "-c", "-o", obj,
                            source], check=True)
            if AS_MODULE in flags:
                subprocess.run(["llvm-objcopy-19", "--rename-section", ".eh_frame=.init.eh_frame", obj], check=True)
            run = subprocess.run(["bash", CHECK, *option, *TOOLS, obj], capture_output=True, text=True)
            if refusal is None:
                ok, seen = run.returncode == 0, f"accepted (status {run.returncode}) {run.stderr.strip()}"
            else:
                ok, seen = run.returncode != 0 and refusal in run.stderr, f"status {run.returncode}: {run.stderr.strip()}"
            if ok:
                print(f"PASS freestanding {name}: {'accepted' if refusal is None else 'refused: ' + refusal}")
            else:
                failed += 1
                print(f"FAIL freestanding {name}: expected {'acceptance' if refusal is None else refusal!r}, got {seen}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
