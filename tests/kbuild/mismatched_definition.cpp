// SPDX-License-Identifier: GPL-2.0
// A formatter defined otherwise than its header declares it: count as an
// int. The compiler must refuse a second C function of that name.
#include "libc_sec/snprintf_s.h"

extern "C" int snprintf_s(char *dest, __SIZE_TYPE__ dest_max, int count, const char *format, ...)
{
	(void)dest_max;
	(void)count;
	(void)format;
	if (dest)
		dest[0] = '\0';
	return 0;
}
