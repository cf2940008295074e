// SPDX-License-Identifier: GPL-2.0
/*
 * An export table that declares snprintf_s otherwise than the formatter's
 * own header: count as an int. genksyms would compute the CRC of this
 * prototype, and a caller built against the header would load with a
 * CRC that matches neither call. The compiler must refuse it.
 */
#include <linux/export.h>
#include <linux/types.h>

#include "libc_sec/snprintf_s.h"

int snprintf_s(char *dest, size_t dest_max, int count, const char *format, ...);
EXPORT_SYMBOL(snprintf_s);
