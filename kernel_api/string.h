// SPDX-License-Identifier: GPL-2.0
// The kernel's string helpers, as in the C library.
//
// Copies and fills go through the compiler's builtins, as the kernel's own
// code does: where the kernel asks for a checker, the compiler turns each
// one into the checked form (__tsan_memcpy, __tsan_memset under KCSAN; the
// kernel's own memcpy and memset, which check the range, under KASAN), so
// that every copy into and out of the event buffer is seen. Freestanding
// code that called an extern memcpy would keep a plain call, which KCSAN
// never sees (scripts/check/check-instrumentation.sh refuses such a call).
#pragma once

#include "types.h"

namespace kapi {

inline void *memset(void *s, int c, size_t n)
{
	return __builtin_memset(s, c, n);
}

inline void *memcpy(void *dst, const void *src, size_t n)
{
	return __builtin_memcpy(dst, src, n);
}

extern "C" size_t strnlen(const char *s, size_t maxlen);
extern "C" int strcmp(const char *a, const char *b);

} // namespace kapi
