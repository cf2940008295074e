// SPDX-License-Identifier: GPL-2.0
// The kernel log as the fuzzer reads it after each input (/dev/kmsg): the
// reports of the kernel and its checkers, and whose they are.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kfuzz {

// The kernel log, read after each input for the reports of the kernel and
// its checkers. A record's text is the kernel's own: a user string inside
// a driver line never starts a record.
class kernel_log final {
  public:
	kernel_log() : fd_(::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC))
	{
		if (fd_ >= 0)
			::lseek(fd_, 0, SEEK_END);
	}

	[[nodiscard]] bool ok() const { return fd_ >= 0; }

	// The report lines logged since the last call, "" when none.
	std::string reports()
	{
		std::string found;
		char rec[8192];
		for (;;) {
			ssize_t n = ::read(fd_, rec, sizeof(rec) - 1);
			if (n < 0 && errno == EPIPE)
				continue; // overwritten records: go on with the next
			if (n <= 0)
				break;
			rec[n] = '\0';
			const char *text = std::strchr(rec, ';');
			if (!text)
				continue;
			++text;
			if (!found.empty() || is_report(text)) {
				if (found.size() < 16384)
					found += std::string(text, std::strcspn(text, "\n")) + "\n";
			}
		}
		return found;
	}

  private:
	static bool is_report(const char *text)
	{
		static const char *const starts[] = {
			"BUG: ",
			"WARNING: ",
			"UBSAN: ",
			"Unable to handle kernel",
			"Internal error",
			"kernel BUG at",
			"Kernel panic",
			"INFO: task ",
			"watchdog: BUG",
			"CFI failure",
			"list_add corruption",
			"list_del corruption",
			"refcount_t: ",
			"DEBUG_LOCKS_WARN_ON",
			"Oops",
			"------------[ cut here ]",
		};
		for (const char *s : starts) {
			if (std::strncmp(text, s, std::strlen(s)) == 0)
				return true;
		}
		// "kmemleak: N new suspected memory leaks", not its notes (a
		// failed allocation of its own under fault injection).
		static const char leaks[] = "kmemleak: ";
		return std::strncmp(text, leaks, sizeof(leaks) - 1) == 0 && text[sizeof(leaks) - 1] >= '0' &&
		       text[sizeof(leaks) - 1] <= '9';
	}

	int fd_;
};

// Whether a report concerns us: a frame of one of our modules, or our own
// task (the fuzzer and its helper share a name). Anything else is wholly
// the core kernel's (a self-test, a kworker): printed and counted, and the
// run goes on.
inline bool ours(const std::string &report)
{
	return report.find("[sensorevent]") != std::string::npos ||
	       report.find("[libc_sec_dlkm]") != std::string::npos ||
	       report.find("sensorevent-kfu") != std::string::npos;
}

} // namespace kfuzz
