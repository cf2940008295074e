// SPDX-License-Identifier: GPL-2.0
/*
 * libc_sec_dlkm's export table. The formatter itself is C++ (libc_sec/);
 * the export stays in C because genksyms, which computes the symbol's CRC
 * for modversions, reads C declarations only. It reads the formatter's own
 * declaration, the one the C++ definition and its callers are compiled
 * against.
 */
#include <linux/export.h>
#include <linux/types.h>

#include "libc_sec/snprintf_s.h"

EXPORT_SYMBOL(snprintf_s);
