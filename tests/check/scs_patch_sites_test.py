#!/usr/bin/env python3
# Usage: scs_patch_sites_test.py [CLANG]
# scripts/check/scs_patch_sites.py against small functions assembled here
# (clang-19 by default), each with the unwind directives a compiler writes
# or fails to write. What the kernel patches follows from its loader
# (arch/arm64/kernel/pi/patch-scs.c): the paciasp or autiasp right before
# each DW_CFA_negate_ra_state of an FDE it can parse, and nothing after the
# first opcode it cannot. One PASS or FAIL line per case.
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check"))
import scs_patch_sites  # noqa: E402

CLANG = sys.argv[1] if len(sys.argv) > 1 else "clang-19"


def function(name, body, section=".text"):
    return f"""
	.section {section},"ax",%progbits
	.globl {name}
	.type {name},%function
	.p2align 2
{name}:
{body}
	.size {name}, .-{name}
"""


PROLOGUE = """	.cfi_startproc
	paciasp
	.cfi_negate_ra_state
	stp x29, x30, [sp, #-16]!
	.cfi_def_cfa_offset 16
	.cfi_offset w30, -8
	.cfi_offset w29, -16
	mov x29, sp
	bl other
"""
EPILOGUE = """	ldp x29, x30, [sp], #16
	.cfi_def_cfa_offset 0
	autiasp
	.cfi_negate_ra_state
	ret
	.cfi_endproc
"""


def nops(n):
    return f"\t.rept {n}\n\tnop\n\t.endr\n"


# name, assembly, what the check must report (substrings, one per expected
# problem line; empty: every signing instruction patched), signing count.
CASES = [
    ("described", function("f", PROLOGUE + EPILOGUE), [], 2),
    (
        "epilogue undescribed",
        function("f", PROLOGUE + EPILOGUE.replace("autiasp\n\t.cfi_negate_ra_state", "autiasp")),
        ["autiasp at .text+0x14 (f+0x14) stays as it is"],
        2,
    ),
    (
        "no unwind tables",
        function("f", "\tpaciasp\n\tstp x29, x30, [sp, #-16]!\n\tbl other\n\tldp x29, x30, [sp], #16\n\tautiasp\n\tret\n"),
        ["paciasp at .text+0x0 (f+0x0) stays as it is on a CPU without PAC and BTI: no .eh_frame",
         "autiasp at .text+0x10 (f+0x10) stays as it is on a CPU without PAC and BTI: no .eh_frame"],
        2,
    ),
    (
        "two epilogues",
        function(
            "f",
            PROLOGUE
            + "\tcbz x0, 1f\n\t.cfi_remember_state\n"
            + EPILOGUE.replace("\t.cfi_endproc\n", "")
            + "1:\n\t.cfi_restore_state\n\tbl other\n"
            + EPILOGUE,
        ),
        [],
        3,
    ),
    # 400 and 80000 bytes between the signing and the authentication:
    # DW_CFA_advance_loc2 and DW_CFA_advance_loc4.
    ("long function", function("f", PROLOGUE + nops(100) + EPILOGUE), [], 2),
    ("very long function", function("f", PROLOGUE + nops(20000) + EPILOGUE), [], 2),
    (
        "functions in sections of their own",
        function("f", PROLOGUE + EPILOGUE, ".text.f") + function("g", PROLOGUE + EPILOGUE, ".text.g"),
        [],
        4,
    ),
    # DW_CFA_offset_extended_sf (0x11) is an opcode the kernel's walk does
    # not know: it stops there, so the function after it stays unpatched.
    (
        "an opcode the kernel cannot parse",
        function("f", PROLOGUE.replace(".cfi_offset w29, -16", ".cfi_escape 0x11, 29, 0x7e") + EPILOGUE)
        + function("g", PROLOGUE + EPILOGUE),
        ["opcode 0x11, which the kernel cannot parse",
         "paciasp at .text+0x0 (f+0x0)", "autiasp at .text+0x14 (f+0x14)",
         "paciasp at .text+0x1c (g+0x0)", "autiasp at .text+0x30 (g+0x14)"],
        4,
    ),
]


def assemble(source, directory):
    path = os.path.join(directory, "case.s")
    with open(path, "w") as f:
        f.write(source)
    obj = os.path.join(directory, "case.o")
    subprocess.run([CLANG, "--target=aarch64-linux-gnu", "-march=armv8.3-a", "-c", "-o", obj, path], check=True)
    return obj


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as directory:
        for name, source, expected, count in CASES:
            problems, sites = scs_patch_sites.check(assemble(source, directory))
            missing = [e for e in expected if not any(e in p for p in problems)]
            if not missing and len(problems) == len(expected) and sites == count:
                print(f"PASS scs-patch-sites {name}: {len(problems)} problems reported, {sites} signing instructions seen")
            else:
                failed += 1
                print(f"FAIL scs-patch-sites {name}: expected {expected} of {count} signing instructions,"
                      f" got {problems} of {sites}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
