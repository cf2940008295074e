// SPDX-License-Identifier: GPL-2.0
// A bounded formatter that refuses what it cannot do instead of cutting it
// short: the conversions are "%s" and "%%", everything else is literal.
#include "libc_sec/snprintf_s.h"

#include "kernel_api/types.h"

using kapi::size_t;

namespace {

constexpr int SNPRINTF_S_ERROR = -1;

// Writes into dest[0..limit) and reports false once the output would not fit.
class bounded_out final {
  public:
	bounded_out(char *dest, size_t limit) : dest_(dest), limit_(limit) {}

	bool put(char c)
	{
		if (len_ == limit_)
			return false;
		dest_[len_++] = c;
		return true;
	}

	bool put(const char *s)
	{
		for (; *s; ++s) {
			if (!put(*s))
				return false;
		}
		return true;
	}

	[[nodiscard]] size_t len() const { return len_; }

  private:
	char *dest_;
	size_t limit_;
	size_t len_ = 0;
};

} // namespace

extern "C" __attribute__((visibility("default"))) int snprintf_s(char *dest, size_t dest_max, size_t count,
								 const char *format, ...)
{
	if (!dest || dest_max == 0)
		return SNPRINTF_S_ERROR;
	dest[0] = '\0';
	if (!format)
		return SNPRINTF_S_ERROR;

	// Room for the terminating NUL is part of dest_max.
	size_t limit = count < dest_max - 1 ? count : dest_max - 1;
	bounded_out out(dest, limit);
	bool ok = true;

	__builtin_va_list args;
	__builtin_va_start(args, format);
	for (const char *p = format; ok && *p; ++p) {
		if (*p != '%') {
			ok = out.put(*p);
		} else if (p[1] == '%') {
			ok = out.put('%');
			++p;
		} else if (p[1] == 's') {
			const char *arg = __builtin_va_arg(args, const char *);
			ok = arg != nullptr && out.put(arg);
			++p;
		} else {
			ok = false;
		}
	}
	__builtin_va_end(args);

	if (!ok) {
		dest[0] = '\0';
		return SNPRINTF_S_ERROR;
	}
	dest[out.len()] = '\0';
	return static_cast<int>(out.len());
}
