// SPDX-License-Identifier: GPL-2.0
// The kernel log: _printk() and the model's own lines.
#include "hostk/log.h"
#include "kernel_api/printk.h"
#include "objects.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace hostk {
namespace {

std::mutex g_log_lock;
std::vector<std::string> g_lines;

bool echo_to_stderr()
{
	static const bool echo = [] {
		const char *v = std::getenv("HOSTK_LOG");
		return v != nullptr && *v != '\0' && *v != '0';
	}();
	return echo;
}

void append(std::string line)
{
	// A level prefix (KERN_SOH and one character) is not part of the text.
	if (line.size() >= 2 && line[0] == '\001')
		line.erase(0, 2);
	if (!line.empty() && line.back() == '\n')
		line.pop_back();
	if (echo_to_stderr())
		std::fprintf(stderr, "[hostk] %s\n", line.c_str());
	std::lock_guard guard(g_log_lock);
	g_lines.push_back(std::move(line));
}

// One pass for the usual short line, a second only for a long one.
std::string vformat(const char *fmt, va_list ap)
{
	char line[512];
	va_list again;
	va_copy(again, ap);
	const int n = std::vsnprintf(line, sizeof(line), fmt, ap);
	std::string out;
	if (n > 0 && static_cast<std::size_t>(n) < sizeof(line)) {
		out.assign(line, static_cast<std::size_t>(n));
	} else if (n > 0) {
		out.resize(static_cast<std::size_t>(n) + 1);
		std::vsnprintf(out.data(), out.size(), fmt, again);
		out.resize(static_cast<std::size_t>(n));
	}
	va_end(again);
	return out;
}

} // namespace

std::vector<std::string> log_lines()
{
	std::lock_guard guard(g_log_lock);
	return g_lines;
}

void clear_log()
{
	std::lock_guard guard(g_log_lock);
	g_lines.clear();
}

void detail::klog(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string line = vformat(fmt, ap);
	va_end(ap);
	append(std::move(line));
}

} // namespace hostk

namespace kapi {

extern "C" int _printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string line = hostk::vformat(fmt, ap);
	va_end(ap);
	const int n = static_cast<int>(line.size());
	hostk::append(std::move(line));
	return n;
}

} // namespace kapi
