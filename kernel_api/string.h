// SPDX-License-Identifier: GPL-2.0
// The kernel's string helpers, as in the C library.
#pragma once

#include "types.h"

namespace kapi {

extern "C" void *memset(void *s, int c, size_t n);
extern "C" void *memcpy(void *dst, const void *src, size_t n);
extern "C" size_t strnlen(const char *s, size_t maxlen);
extern "C" int strcmp(const char *a, const char *b);

} // namespace kapi
