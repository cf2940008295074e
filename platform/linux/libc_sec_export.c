// SPDX-License-Identifier: GPL-2.0
/*
 * libc_sec_dlkm's export table. The formatter itself is C++ (libc_sec/);
 * the export stays in C because genksyms, which computes the symbol's CRC
 * for modversions, reads C declarations only. The prototype here must be
 * the one of libc_sec/snprintf_s.h.
 */
#include <linux/export.h>
#include <linux/types.h>

int snprintf_s(char *dest, size_t dest_max, size_t count, const char *format, ...);
EXPORT_SYMBOL(snprintf_s);
