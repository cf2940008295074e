// SPDX-License-Identifier: GPL-2.0
// Where the kernel wants module init and exit code.
#pragma once

#define KAPI_INIT_SECTION __attribute__((section(".init.text"), cold))
#define KAPI_EXIT_SECTION __attribute__((section(".exit.text"), cold))
