#!/usr/bin/env python3
# Usage: check_debug_info.py READELF MODULE.ko CXX_SOURCE...
#
# The DWARF of a linked module's C++ units against what Kbuild decided for
# the kernel: where Kbuild made module BTF (the module has .BTF), pahole
# read every unit and cannot encode C++ DWARF, so no C++ unit may carry
# any; elsewhere the C++ units carry DWARF exactly when the kernel's own C
# units of the module do (the binding's C, compiled by Kbuild with the
# kernel's -g), one unit for each C++ source. A unit is C++ by its
# DW_AT_language or its file name.
#
# Prints what it found; fails on the first module that breaks the rule.
import os
import re
import subprocess
import sys


def sections(readelf, path):
    out = subprocess.run([readelf, "-SW", path], stdout=subprocess.PIPE, text=True, check=True).stdout
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M))


def units(readelf, path):
    """(name, language) of each compile unit in .debug_info."""
    out = subprocess.run(
        [readelf, "--debug-dump=info", "--dwarf-depth=1", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True
    ).stdout
    found = []
    unit = None
    for line in out.splitlines():
        if re.search(r"\(DW_TAG_(compile|skeleton)_unit\)", line):
            unit = {"name": "", "language": ""}
            found.append(unit)
        elif unit is not None:
            m = re.search(r"DW_AT_(name|language)\s*:\s*(.*)$", line)
            if m and not unit[m.group(1)]:
                unit[m.group(1)] = m.group(2).strip()
    return [(re.sub(r"^\(.*?\):\s*", "", u["name"]), u["language"]) for u in found]


def is_cxx(name, language):
    return "C++" in language or name.endswith((".cpp", ".cc", ".cxx"))


def verdict(has_btf, found, cxx_sources):
    """(ok, what): the rule above, on what the module holds."""
    cxx = sorted(n for n, lang in found if is_cxx(n, lang))
    c = sorted(n for n, lang in found if not is_cxx(n, lang))
    if has_btf:
        if cxx:
            return False, f"has module BTF, yet C++ units carry DWARF: {' '.join(os.path.basename(n) for n in cxx)}"
        return True, f"module BTF made; DWARF of {len(c)} C units, of no C++ unit"
    if not c:
        if cxx:
            return False, f"no C unit carries DWARF (the kernel has no -g), yet C++ units do: {' '.join(cxx)}"
        return True, "no module BTF; no unit carries DWARF, as the kernel's C units carry none"
    have = {os.path.basename(n) for n in cxx}
    missing = sorted(os.path.basename(s) for s in cxx_sources if os.path.basename(s) not in have)
    if missing:
        return False, (
            f"no module BTF made and the kernel's C units carry DWARF, yet C++ units carry none: {' '.join(missing)}"
        )
    return True, f"no module BTF made; DWARF of {len(c)} C units and of all {len(cxx_sources)} C++ sources"


def main(argv):
    if len(argv) < 3:
        print("usage: check_debug_info.py READELF MODULE.ko CXX_SOURCE...", file=sys.stderr)
        return 2
    readelf, module, sources = argv[1], argv[2], argv[3:]
    ok, what = verdict(".BTF" in sections(readelf, module), units(readelf, module), sources)
    print(f"check-debug-info: {os.path.basename(module)}: {what}", file=sys.stdout if ok else sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
