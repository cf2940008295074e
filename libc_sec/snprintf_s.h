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

/*
 * The sizes are size_t. The export table is C and includes <linux/types.h>
 * first: it names the kernel's size_t, which is what genksyms expands into
 * the symbol's CRC (typedef size_t, __kernel_size_t, __kernel_ulong_t), so
 * that the CRC stays the one modules already built against libc_sec_dlkm
 * carry (libc_sec/snprintf_s.crc, checked on every build). The C++ side
 * reaches no kernel header and names the same type as the compiler does;
 * spelt so in C, the type would be the same but the CRC another.
 */
#ifdef __cplusplus
#define SNPRINTF_S_SIZE __SIZE_TYPE__
extern "C" {
#else
#define SNPRINTF_S_SIZE size_t
#endif

int snprintf_s(char *dest, SNPRINTF_S_SIZE dest_max, SNPRINTF_S_SIZE count, const char *format, ...)
	__attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif
#undef SNPRINTF_S_SIZE

#endif
