// SPDX-License-Identifier: GPL-2.0
// Two functions a kernel that aligns every function to
// KERNEL_FUNCTION_ALIGNMENT bytes cannot patch: one that starts half that
// past an aligned address (where a cold function lands when GCC drops its
// alignment), and one in a section aligned to half of it, which the module
// loader may place there. The Kbuild assembles them only to show that
// scripts/check/check-alignment.sh refuses both.
#define SELFTEST_STR_(x) #x
#define SELFTEST_STR(x)	 SELFTEST_STR_(x)
#define SELFTEST_ALIGN	 SELFTEST_STR(KERNEL_FUNCTION_ALIGNMENT)

// Each body is one "ret" (0xd65f03c0), given as bytes so that the assembler
// lets it sit where no instruction may.
asm(".pushsection .text.misaligned_entry, \"ax\", %progbits\n"
    "\t.balign " SELFTEST_ALIGN "\n"
    "\t.skip " SELFTEST_ALIGN " / 2\n"
    "\t.type misaligned_entry, %function\n"
    "misaligned_entry:\n"
    "\t.byte 0xc0, 0x03, 0x5f, 0xd6\n"
    "\t.size misaligned_entry, . - misaligned_entry\n"
    "\t.popsection\n"
    ".pushsection .text.underaligned_section, \"ax\", %progbits\n"
    "\t.balign " SELFTEST_ALIGN " / 2\n"
    "\t.type underaligned_section, %function\n"
    "underaligned_section:\n"
    "\t.byte 0xc0, 0x03, 0x5f, 0xd6\n"
    "\t.size underaligned_section, . - underaligned_section\n"
    "\t.popsection\n");
