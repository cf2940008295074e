#!/usr/bin/env python3
# Usage: check_crcs_test.py
# scripts/check/check_crcs.py on Module.symvers as Kbuild writes it
# (CRC, symbol, module, export type, namespace, tab separated; 0x00000000
# where the kernel has no modversions) and the kernels' configurations.
# The CRCs are genksyms's for snprintf_s on Debian's 6.1 and 6.12
# headers: 0x99c23ce0 for the size_t spelling of its sizes, 0x0d13a259 for
# __SIZE_TYPE__. One PASS or FAIL line per case, and the script's own
# refusals as a user sees them.
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check"))
import check_crcs  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check", "check_crcs.py")
KEPT = "# kept\nsnprintf_s 0x99c23ce0\n"
MODVERSIONS = "CONFIG_MODULES=y\nCONFIG_MODVERSIONS=y\nCONFIG_ASM_MODVERSIONS=y\n"


def symvers(*rows):
    return "".join(f"{crc}\t{sym}\t/out/libc_sec_dlkm\tEXPORT_SYMBOL\t\n" for crc, sym in rows)


# name, Module.symvers, .config, accepted, what a line must say
CASES = [
    ("the size_t spelling's CRC", symvers(("0x99c23ce0", "snprintf_s")), MODVERSIONS, True, "snprintf_s 0x99c23ce0, as kept"),
    (
        "the __SIZE_TYPE__ spelling's CRC",
        symvers(("0x0d13a259", "snprintf_s")),
        MODVERSIONS,
        False,
        "snprintf_s's CRC is 0x0d13a259, not 0x99c23ce0",
    ),
    (
        "another module's symbol of the same CRC beside a changed one",
        symvers(("0x99c23ce0", "snprintf"), ("0x0d13a259", "snprintf_s")),
        MODVERSIONS,
        False,
        "is 0x0d13a259",
    ),
    ("the export gone", symvers(("0x99c23ce0", "vsnprintf_s")), MODVERSIONS, False, "snprintf_s is not in Module.symvers"),
    ("a CRC written without its leading zeros", symvers(("0x9c23ce0", "snprintf_s")), MODVERSIONS, False, "is 0x09c23ce0"),
    (
        "no modversions: modpost writes 0x00000000",
        symvers(("0x00000000", "snprintf_s")),
        "CONFIG_MODULES=y\n# CONFIG_MODVERSIONS is not set\n",
        True,
        "no modversions",
    ),
    (
        "CRCs from DWARF",
        symvers(("0x12345678", "snprintf_s")),
        MODVERSIONS + "CONFIG_GENDWARFKSYMS=y\n",
        True,
        "gendwarfksyms",
    ),
]


def main():
    failed = 0
    for name, text, config, accepted, word in CASES:
        ok, lines = check_crcs.check(KEPT, text, config)
        good = ok == accepted and any(word in line for line in lines)
        failed += not good
        print(f"{'PASS' if good else 'FAIL'} check_crcs: {name}" + ("" if good else f": {'accepted' if ok else 'refused'}, {lines}"))

    # The script as check-module.sh runs it: exit status and where it says why.
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for name, text in (("kept", KEPT), ("symvers", symvers(("0x0d13a259", "snprintf_s"))), ("config", MODVERSIONS)):
            paths[name] = os.path.join(tmp, name)
            with open(paths[name], "w") as f:
                f.write(text)
        proc = subprocess.run([sys.executable, SCRIPT, paths["kept"], paths["symvers"], paths["config"]], capture_output=True, text=True)
        good = proc.returncode == 1 and "not 0x99c23ce0 (" + paths["kept"] + ")" in proc.stderr
        failed += not good
        print(f"{'PASS' if good else 'FAIL'} check_crcs: the script fails on a changed CRC and names the kept file" + ("" if good else f": exit {proc.returncode}, {proc.stderr!r}"))
        with open(paths["kept"], "w") as f:
            f.write("snprintf_s 99c23ce0\n")
        proc = subprocess.run([sys.executable, SCRIPT, paths["kept"], paths["symvers"], paths["config"]], capture_output=True, text=True)
        good = proc.returncode == 1 and "line 1 is not 'symbol 0xCRC'" in proc.stderr
        failed += not good
        print(f"{'PASS' if good else 'FAIL'} check_crcs: a kept file it cannot read is refused" + ("" if good else f": exit {proc.returncode}, {proc.stderr!r}"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
