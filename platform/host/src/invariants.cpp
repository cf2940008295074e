// SPDX-License-Identifier: GPL-2.0
// Recorded violations of the kernel's rules.
#include "hostk/invariants.h"
#include "objects.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace hostk {
namespace {

std::mutex g_violation_lock;
std::vector<std::string> g_violations;

} // namespace

std::vector<std::string> violations()
{
	std::lock_guard guard(g_violation_lock);
	return g_violations;
}

void clear_violations()
{
	std::lock_guard guard(g_violation_lock);
	g_violations.clear();
}

// Records the message and returns, so the caller must still bail out itself. Text beyond 1023
// characters is cut. It takes only g_violation_lock, which lets callers report while holding a
// lock of their own, as devm_kfree() does.
void detail::violation(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	std::fprintf(stderr, "[hostk] VIOLATION: %s\n", buf);
	std::lock_guard guard(g_violation_lock);
	g_violations.emplace_back(buf);
}

} // namespace hostk
