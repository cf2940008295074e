// SPDX-License-Identifier: GPL-2.0
// A copy through an extern memcpy, as freestanding code calls it when it
// declares memcpy itself: the compiler keeps the plain call, which KCSAN
// never sees. The Kbuild compiles it with the driver's flags only to show
// that scripts/check/check-instrumentation.sh refuses it on a KCSAN kernel.
using size_t = decltype(sizeof(0));

extern "C" void *memcpy(void *dst, const void *src, size_t n);
void plain_copy(char *dst, const char *src, size_t n);

void plain_copy(char *dst, const char *src, size_t n)
{
	memcpy(dst, src, n);
}
