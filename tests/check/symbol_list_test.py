#!/usr/bin/env python3
# Usage: symbol_list_test.py [CLANG]
# scripts/check/check-symbol-list.py on fixture modules: two arm64 objects
# compiled here, one that calls the kernel functions a case names (the
# driver's side) and one that exports snprintf_s as Kbuild's EXPORT_SYMBOL
# does (a __ksymtab_ entry: the companion module's side), against symbol
# lists written for each case. One PASS or FAIL line per case.
import os
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(ROOT, "scripts", "check", "check-symbol-list.py")
CLANG = sys.argv[1] if len(sys.argv) > 1 else "clang-19"

COMPANION = """
int snprintf_s(char *s, unsigned long n, unsigned long max, const char *f, ...) { return 0; }
const void *const __ksymtab_snprintf_s = (const void *)snprintf_s;
"""

SURE = ["misc_register", "kobject_uevent_env"]


def listing(*symbols):
    return "[abi_symbol_list]\n" + "".join(f"  {s}\n" for s in symbols)


# name, functions the driver calls, the list, its exit status, what its lines must say
CASES = [
    ("every import listed", SURE + ["_printk"], listing("_printk", "kobject_uevent_env", "misc_register"), 0,
     "PASS t: every kernel symbol the modules use is on"),
    ("the companion's export needs no entry", SURE + ["snprintf_s"], listing("kobject_uevent_env", "misc_register"), 0,
     "PASS t: every kernel symbol the modules use is on"),
    ("an import not on the list", SURE + ["vmalloc"], listing("kobject_uevent_env", "misc_register"), 1,
     "abi_gki_aarch64_sensorevent: not listed: vmalloc"),
    ("a driver that imports nothing it surely needs", ["_printk"], listing("_printk"), 1,
     "FAIL t: the modules' kernel symbols are read (misc_register, kobject_uevent_env among them): "
     "no misc_register kobject_uevent_env among _printk"),
    ("a list out of order", SURE, listing("misc_register", "kobject_uevent_env"), 1,
     "abi_gki_aarch64_sensorevent is in Kleaf's format: the symbols are not sorted"),
    ("a list without its header", SURE, "  kobject_uevent_env\n  misc_register\n", 1,
     "the first line is not [abi_symbol_list]"),
    ("a module nm cannot read", None, listing(*sorted(SURE)), 1,
     "FAIL t: the modules' kernel symbols are read (misc_register, kobject_uevent_env among them): nm failed"),
]


def compile_c(directory, name, source):
    path = os.path.join(directory, name)
    with open(path + ".c", "w") as f:
        f.write(source)
    subprocess.run([CLANG, "--target=aarch64-linux-gnu", "-O2", "-ffreestanding", "-c", "-o", path + ".o", path + ".c"],
                   check=True)
    return path + ".o"


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as directory:
        companion = compile_c(directory, "companion", COMPANION)
        for name, calls, symbols, status, expected in CASES:
            if calls is None:
                driver = os.path.join(directory, "not-a-module.o")
                with open(driver, "w") as f:
                    f.write("not an ELF file\n")
            else:
                body = "".join(f"extern void {c}(void);\n" for c in calls)
                body += "void probe(void) {\n" + "".join(f"\t{c}();\n" for c in calls) + "}\n"
                driver = compile_c(directory, "driver", body)
            list_path = os.path.join(directory, "abi_gki_aarch64_sensorevent")
            with open(list_path, "w") as f:
                f.write(symbols)
            run = subprocess.run([sys.executable, CHECK, "t", driver, companion, list_path], capture_output=True, text=True)
            ok = run.returncode == status and expected in run.stdout
            if ok:
                print(f"PASS symbol-list {name}: exit {status}, {expected}")
            else:
                failed += 1
                print(f"FAIL symbol-list {name}: exit {run.returncode} (expected {status}), lines: {run.stdout.strip()!r}"
                      f" {run.stderr.strip()}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
