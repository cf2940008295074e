#!/usr/bin/env python3
# Usage: check_debug_info_test.py
# scripts/check/check_debug_info.py on small modules linked here from a C
# unit and two C++ units (aarch64-linux-gnu-gcc-12 and g++-12, ld -r, as a
# module is linked), each with or without -g, and with or without a .BTF
# section (what Kbuild's BTF step adds). One PASS or FAIL line per case.
import os
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(ROOT, "scripts", "check", "check_debug_info.py")
CROSS = "aarch64-linux-gnu-"
READELF = CROSS + "readelf"

C_UNIT = "struct glue { int fd; }; int glue_open(struct glue *g) { return g->fd; }\n"
CXX_UNITS = {
    "event_read.cpp": "struct buffer { int &len; }; extern \"C\" int event_read(buffer &b) { return b.len; }\n",
    "event_write.cpp": "template <int N> int cap() { return N; } extern \"C\" int event_write() { return cap<1024>(); }\n",
}

# name, -g of the C unit, -g of each C++ unit, .BTF, accepted, what the line says
G, G0 = "-g", "-g0"
CASES = [
    ("no BTF, all with DWARF", G, {"event_read.cpp": G, "event_write.cpp": G}, False, True, "all 2 C++ sources"),
    ("no BTF, the C++ units without", G, {"event_read.cpp": G0, "event_write.cpp": G0}, False, False, "event_read.cpp event_write.cpp"),
    ("no BTF, one C++ unit without", G, {"event_read.cpp": G, "event_write.cpp": G0}, False, False, "carry none: event_write.cpp"),
    ("BTF, the C++ units without", G, {"event_read.cpp": G0, "event_write.cpp": G0}, True, True, "of no C++ unit"),
    ("BTF, a C++ unit with DWARF", G, {"event_read.cpp": G0, "event_write.cpp": G}, True, False, "C++ units carry DWARF: event_write.cpp"),
    ("a kernel without -g, none with", G0, {"event_read.cpp": G0, "event_write.cpp": G0}, False, True, "no unit carries DWARF"),
    ("a kernel without -g, C++ with", G0, {"event_read.cpp": G, "event_write.cpp": G}, False, False, "yet C++ units do"),
]


def build(tmp, name, c_debug, cxx_debug, btf):
    objs = []
    src = os.path.join(tmp, "kglue.c")
    with open(src, "w") as f:
        f.write(C_UNIT)
    obj = os.path.join(tmp, name + "-kglue.o")
    subprocess.run([CROSS + "gcc-12", "-O2", c_debug, "-c", "-o", obj, src], check=True)
    objs.append(obj)
    for unit, debug in cxx_debug.items():
        src = os.path.join(tmp, unit)
        with open(src, "w") as f:
            f.write(CXX_UNITS[unit])
        obj = os.path.join(tmp, name + "-" + unit + ".o")
        subprocess.run([CROSS + "g++-12", "-std=gnu++20", "-O2", "-ffreestanding", "-fno-exceptions", debug, "-c", "-o", obj, src], check=True)
        objs.append(obj)
    ko = os.path.join(tmp, name + ".ko")
    subprocess.run([CROSS + "ld", "-r", "-o", ko] + objs, check=True)
    if btf:
        blob = os.path.join(tmp, "btf")
        with open(blob, "wb") as f:
            f.write(b"\x9f\xeb\x01\x00" + bytes(20))
        subprocess.run([CROSS + "objcopy", "--add-section", ".BTF=" + blob, ko], check=True)
    return ko


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for n, (name, c_debug, cxx_debug, btf, accepted, word) in enumerate(CASES):
            ko = build(tmp, f"case{n}", c_debug, cxx_debug, btf)
            proc = subprocess.run(
                [sys.executable, CHECK, READELF, ko] + [os.path.join("channel", u) for u in CXX_UNITS],
                capture_output=True,
                text=True,
            )
            said = (proc.stdout + proc.stderr).strip()
            good = (proc.returncode == 0) == accepted and word in said
            failed += not good
            print(f"{'PASS' if good else 'FAIL'} check_debug_info: {name}" + ("" if good else f": exit {proc.returncode}, {said}"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
