/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The bounded formatter exported by libc_sec_dlkm: one declaration, read
 * by the C++ formatter that defines it, by its callers, and by the C
 * export table (platform/linux/libc_sec_export.c), from which genksyms
 * computes the symbol's modversions CRC. A definition or an export that
 * differs from it does not compile.
 *
 * Formats into dest, which holds dest_max characters, writing at most
 * count characters and a terminating NUL. Returns the number of characters
 * written, or a negative value when the arguments are invalid or the
 * output would need more than count characters (dest then holds "").
 */
#ifndef SENSOREVENT_LIBC_SEC_SNPRINTF_S_H
#define SENSOREVENT_LIBC_SEC_SNPRINTF_S_H

#ifdef __cplusplus
extern "C" {
#endif

/* The sizes are size_t: __SIZE_TYPE__ is what both languages' size_t is. */
int snprintf_s(char *dest, __SIZE_TYPE__ dest_max, __SIZE_TYPE__ count, const char *format, ...)
	__attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif
