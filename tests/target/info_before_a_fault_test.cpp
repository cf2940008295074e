// SPDX-License-Identifier: GPL-2.0
// An info string whose NUL lies a few bytes before a page that cannot be
// read, as at the end of a heap or stack mapping: arm64's copy_from_user
// loads up to 64 bytes ahead and may stop that far short of the fault,
// yet every byte of the string was readable, and it must go out. The
// count logged is what could not be read of the 1024-byte area.
#include "user_page_tests.h"

namespace guest {

void test_info_before_a_fault(ledger &ledger, kmsg &log, uevent_listener &listener)
{
	guarded_pages pages;
	if (!ledger.check("info before a fault: a page that faults after a readable one", pages.ok()))
		return;
	const int fd = ::open(DEVICE_NODE, O_RDWR | O_CLOEXEC);
	const std::string str = "cam=ok";
	// Readable bytes from the string's start to the fault: its NUL is
	// the last of them at 7, and up to 193 bytes before the fault.
	for (std::size_t readable : {7, 8, 15, 16, 32, 48, 63, 64, 65, 100, 200}) {
		char *at = pages.tail(readable);
		std::memset(at, 0, readable);
		std::memcpy(at, str.data(), str.size());
		listener.drain();
		log.mark();
		result r = sys(::ioctl(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(at)));
		const std::vector<std::string> lines = log.lines();
		std::string why = r.is(0) ? one_event_with(listener.ours(), str) : "gave " + r.str();
		const std::string count_line = format("event_ioctl: ret = %zu, sensor event info event(%s)",
						      ENVP_LENTH - readable, str.c_str());
		if (why.empty() && !contains(lines, count_line))
			why = "log " + join(driver_lines(lines)) + ", wanted " + quote(count_line);
		ledger.check(format("info before a fault: %s with %zu readable bytes goes out", str.c_str(), readable),
			     why.empty(), why);
		char back[64] = {};
		int rfd = ::open(DEVICE_NODE, O_RDONLY | O_CLOEXEC);
		result got = sys(::read(rfd, back, sizeof(back)));
		::close(rfd);
		ledger.check(
			format("info before a fault: %s with %zu readable bytes is read back", str.c_str(), readable),
			got.is(static_cast<long>(str.size())) && str == back, "gave " + got.str() + ", " + quote(back));
	}
	// Without its NUL before the fault the string cannot be read whole,
	// wherever the copy stops.
	for (std::size_t readable : {9, 16, 48, 64, 100}) {
		char *at = pages.tail(readable);
		std::memset(at, 'c', readable);
		listener.drain();
		log.mark();
		result r = sys(::ioctl(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(at)));
		const std::vector<std::string> lines = log.lines();
		std::string why = !r.fails_with(EFAULT)	    ? "gave " + r.str()
				  : listener.ours().empty() ? ""
							    : "a uevent was sent";
		const std::string count_line =
			format("event_ioctl: ret = %zu, sensor event info copy failed", ENVP_LENTH - readable);
		if (why.empty() && !contains(lines, count_line))
			why = "log " + join(driver_lines(lines)) + ", wanted " + quote(count_line);
		ledger.check(format("info before a fault: %zu bytes without a NUL are refused with EFAULT", readable),
			     why.empty(), why);
	}
	::close(fd);
}

} // namespace guest
