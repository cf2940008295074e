#!/usr/bin/env python3
# Usage: records_test.py
# scripts/check/check-records.sh on objects compiled here for arm64, with
# gcc (read with binutils' readelf) and clang (read with llvm-readelf): a
# trampoline of the binding named in a const record of file operations is
# accepted, also where ftrace's table of patchable entries names it; a store
# of it into a record from any code (.text, .init.text) or a record in any
# writable section (.data, .data..ro_after_init, a section of its own) is
# refused, even when a const record names it too. One PASS or FAIL line per
# case and compiler.
import os
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(ROOT, "scripts", "check", "check-records.sh")
COMPILERS = [
    ("gcc", ["aarch64-linux-gnu-gcc-12"], "aarch64-linux-gnu-readelf"),
    ("clang", ["clang-19", "--target=aarch64-linux-gnu"], "llvm-readelf-19"),
]

SOURCE = """
struct fops {
	long (*read)(void *file, char *buf, unsigned long count, long long *pos);
};

__attribute__((used)) static long kglue_read(void *file, char *buf, unsigned long count, long long *pos)
{
	return file && buf && pos ? (long)count : -22;
}

#ifdef CONST_RECORD
const struct fops g_const_fops = { .read = kglue_read };
#endif

#ifdef FILL_FROM
struct fops g_runtime_fops;
__attribute__((section(FILL_FROM), used)) void runtime_fill(void)
{
	g_runtime_fops.read = kglue_read;
}
#endif

#ifdef RECORD_IN
__attribute__((section(RECORD_IN), used)) struct fops g_writable_fops = { .read = kglue_read };
#endif
"""

CONST = ["-DCONST_RECORD"]
PATCHABLE = ["-fpatchable-function-entry=2"]

# name, compiler flags, what the refusal must say (None: accepted)
CASES = [
    ("a const record", CONST, None),
    ("a const record, with ftrace's patchable entries", CONST + PATCHABLE, None),
    ("no record at all", [], "kglue_read is in no read-only record"),
    ("a record filled from .text", ['-DFILL_FROM=".text.fill"'], "kglue_read is stored from .text.fill"),
    ("a const record and one filled from .init.text", CONST + ['-DFILL_FROM=".init.text"'],
     "kglue_read is stored from .init.text"),
    ("a const record and one filled from .exit.text", CONST + PATCHABLE + ['-DFILL_FROM=".exit.text"'],
     "kglue_read is stored from .exit.text"),
    ("a const record and one in .data", CONST + ['-DRECORD_IN=".data"'], "kglue_read is stored from .data"),
    ("a const record and one in .data..ro_after_init", CONST + ['-DRECORD_IN=".data..ro_after_init"'],
     "kglue_read is stored from .data..ro_after_init"),
    ("a const record and one in a writable section of its own", CONST + ['-DRECORD_IN="sensorevent_records"'],
     "kglue_read is stored from sensorevent_records"),
]


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as directory:
        source = os.path.join(directory, "records.c")
        with open(source, "w") as f:
            f.write(SOURCE)
        obj = os.path.join(directory, "records.o")
        for compiler, cc, readelf in COMPILERS:
            for name, flags, refusal in CASES:
                subprocess.run([*cc, "-O2", "-ffreestanding", "-fno-pic", *flags, "-c", "-o", obj, source], check=True)
                run = subprocess.run(["sh", CHECK, readelf, obj], capture_output=True, text=True)
                if refusal is None:
                    ok, seen = run.returncode == 0 and not run.stderr, f"status {run.returncode}: {run.stderr.strip()}"
                else:
                    ok, seen = run.returncode != 0 and refusal in run.stderr, f"status {run.returncode}: {run.stderr.strip()}"
                if ok:
                    print(f"PASS records {compiler} {name}: {'accepted' if refusal is None else 'refused: ' + refusal}")
                else:
                    failed += 1
                    expected = "acceptance" if refusal is None else repr(refusal)
                    print(f"FAIL records {compiler} {name}: expected {expected}, got {seen}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
