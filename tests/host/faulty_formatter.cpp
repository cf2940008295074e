// SPDX-License-Identifier: GPL-2.0
// A stand-in for libc_sec_dlkm whose snprintf_s fails when a test says so:
// it loads under the same module name and exports the same symbol. While
// the model's formatter fault is not armed it formats "%s"-style output
// like the real one (everything or nothing, within count characters).
#include "kapi_platform/export.h"
#include "kernel_api/module.h"
#include "kernel_api/types.h"
#include "libc_sec/snprintf_s.h"

#include <cstdarg>
#include <cstdio>

extern "C" int hostk_formatter_fault(void);

extern "C" KAPI_EXPORT int snprintf_s(char *dest, kapi::size_t dest_max, kapi::size_t count, const char *format, ...)
{
	if (dest == nullptr || dest_max == 0 || format == nullptr)
		return -1;
	dest[0] = '\0';
	if (const int fault = hostk_formatter_fault(); fault < 0)
		return fault;
	va_list ap;
	va_start(ap, format);
	const int n = std::vsnprintf(dest, dest_max, format, ap);
	va_end(ap);
	if (n < 0 || static_cast<kapi::size_t>(n) > count || static_cast<kapi::size_t>(n) >= dest_max) {
		dest[0] = '\0';
		return -1;
	}
	return n;
}

static int faulty_formatter_init(void)
{
	return 0;
}

static void faulty_formatter_exit(void) {}

module_init(faulty_formatter_init);
module_exit(faulty_formatter_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("host model test: a formatter that fails on demand");
