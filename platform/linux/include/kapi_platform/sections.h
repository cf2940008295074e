// SPDX-License-Identifier: GPL-2.0
// Where the kernel wants module init and exit code.
//
// Not marked cold, as the kernel's own __init and __exit are not when it
// aligns functions (its __cold is empty with GCC then): GCC drops
// -falign-functions for a cold function, and a kernel whose ftrace patches
// each function's entry through its call ops (arm64, 6.12 and later) needs
// every function aligned to CONFIG_FUNCTION_ALIGNMENT, or it BUGs at load on
// a misaligned patch site. scripts/check/check-alignment.sh checks every
// function of each module built.
#pragma once

#define KAPI_INIT_SECTION __attribute__((section(".init.text")))
#define KAPI_EXIT_SECTION __attribute__((section(".exit.text")))
