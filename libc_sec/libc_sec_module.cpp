// SPDX-License-Identifier: GPL-2.0
// libc_sec_dlkm: bounded string functions for other modules.
#include "kernel_api/module.h"

MODULE_DESCRIPTION("bounded string formatting for kernel modules");
MODULE_LICENSE("GPL v2");
