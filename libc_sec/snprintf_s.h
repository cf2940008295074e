// SPDX-License-Identifier: GPL-2.0
// The bounded formatter exported by libc_sec_dlkm.
#pragma once

#include "kernel_api/types.h"

// Formats into dest, which holds dest_max characters, writing at most count
// characters and a terminating NUL. Returns the number of characters
// written, or a negative value when the arguments are invalid or the
// output would need more than count characters (dest then holds "").
extern "C" int snprintf_s(char *dest, kapi::size_t dest_max, kapi::size_t count, const char *format, ...)
	__attribute__((format(printf, 4, 5)));
