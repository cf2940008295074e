#!/usr/bin/env python3
# Usage: check_crcs.py KEPT MODULE_SYMVERS KERNEL_CONFIG
#
# The exported symbols' modversions CRCs of a module build (Kbuild's
# Module.symvers: CRC, symbol, module, export type, namespace, tab
# separated) against the ones kept in KEPT (lines "symbol 0xCRC", # starts
# a comment). A kernel without CONFIG_MODVERSIONS records no CRC and
# checks none at load: nothing to compare then. A kernel whose CRCs come
# from DWARF (CONFIG_GENDWARFKSYMS) computes other ones for the same
# prototype: those are not genksyms's and not compared either.
#
# Prints one line per kept symbol; fails when one is missing or its CRC
# differs.
import re
import sys


def read_kept(text):
    kept = {}
    for n, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"([A-Za-z_]\w*)\s+(0x[0-9a-f]{8})", line)
        if not m:
            raise ValueError(f"line {n} is not 'symbol 0xCRC': {line!r}")
        kept[m.group(1)] = m.group(2)
    return kept


def read_symvers(text):
    crcs = {}
    for line in text.splitlines():
        fields = line.split("\t")
        if len(fields) >= 2 and re.fullmatch(r"0x[0-9a-fA-F]+", fields[0]):
            crcs[fields[1]] = "0x%08x" % int(fields[0], 16)
    return crcs


def options(config_text):
    return set(re.findall(r"^(CONFIG_\w+)=y$", config_text, re.M))


def check(kept_text, symvers_text, config_text, kept_name="the kept CRCs"):
    """(ok, lines): the verdict and what to print."""
    conf = options(config_text)
    if "CONFIG_MODVERSIONS" not in conf:
        return True, ["check-crcs: the kernel has no modversions: it records and checks no CRC"]
    if "CONFIG_GENDWARFKSYMS" in conf:
        return True, ["check-crcs: the kernel computes its CRCs from DWARF (gendwarfksyms), not genksyms's: not compared"]
    kept = read_kept(kept_text)
    built = read_symvers(symvers_text)
    ok = True
    lines = []
    for symbol, crc in sorted(kept.items()):
        got = built.get(symbol)
        if got is None:
            ok = False
            lines.append(f"check-crcs: {symbol} is not in Module.symvers")
        elif got != crc:
            ok = False
            lines.append(
                f"check-crcs: {symbol}'s CRC is {got}, not {crc} ({kept_name}): its exported prototype changed, "
                "and a module built against the earlier one is refused at load"
            )
        else:
            lines.append(f"check-crcs: {symbol} {crc}, as kept")
    return ok, lines


def main(argv):
    if len(argv) != 4:
        print("usage: check_crcs.py KEPT MODULE_SYMVERS KERNEL_CONFIG", file=sys.stderr)
        return 2
    texts = []
    for path in argv[1:]:
        with open(path) as f:
            texts.append(f.read())
    try:
        ok, lines = check(*texts, kept_name=argv[1])
    except ValueError as e:
        print(f"check-crcs: {argv[1]}: {e}", file=sys.stderr)
        return 1
    print("\n".join(lines), file=sys.stdout if ok else sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
