// SPDX-License-Identifier: GPL-2.0
// The control commands from a 32-bit ARM program: the kernel hands its
// ioctls to the compat entry of the driver. Run by sensorevent-test.
//
// Usage: sensorevent-test32 bound          (opens /dev/sensorevent itself)
//        sensorevent-test32 probe          (exits 0: a 32-bit program runs here)
//        sensorevent-test32 unbound FD     (FD was opened before an unbind)

#include "guest.h"

using namespace guest;

namespace {

// Shared by both tests: check() records each result here and a failed check does not end the run.
// main() turns the failure count into the exit status.
ledger g_ledger;

bool check(const std::string &name, bool ok, const std::string &why = "")
{
	return g_ledger.check("compat: " + name, ok, why);
}

void test_bound(kmsg &log, uevent_listener &listener)
{
	static_assert(sizeof(void *) == 4, "this program stands for a 32-bit caller");
	int fd = ::open(DEVICE_NODE, O_RDWR | O_CLOEXEC);
	// A failed open does not return early: with fd at -1 the calls below fail too, and each is
	// recorded under its own name.
	check("open /dev/sensorevent", fd >= 0, std::strerror(errno));

	// Drain and mark come before the ioctl, so that events and log lines from earlier activity are
	// not taken for its own.
	listener.drain();
	log.mark();
	result r = sys(::ioctl(fd, SENSOREVENT_REPORT_EVENT, 0UL));
	auto lines = log.lines();
	check("report returns 0", r.is(0), "gave " + r.str());
	std::string why = one_event_with(listener.ours(), "sensorevent_report=true");
	check("report is broadcast", why.empty(), why);
	// 3221769729 is 0xC0084E01 in decimal: the size field of the command holds 8, although a
	// pointer in this program has 4 bytes.
	why = expect_lines(
		lines, {"event_ioctl: sensor event ioctl enter, data addr: 0", "event_ioctl: sensor event report event",
			"sensorevent_notifier_call: sensorevent_notifier_call: sensor event is 3221769729, str is "
			"sensorevent_report=true"});
	check("report logs as from a 64-bit caller", why.empty(), why);

	// The argument arrives as the 32-bit caller's value, zero-extended.
	log.mark();
	r = sys(::ioctl(fd, SENSOREVENT_REPORT_EVENT, 0xffffffffUL));
	lines = log.lines();
	check("a 32-bit argument of all ones is logged as 4294967295",
	      r.is(0) && contains(lines, "event_ioctl: sensor event ioctl enter, data addr: 4294967295"),
	      "gave " + r.str() + ", log " + join(driver_lines(lines)));
	// Discards what the second report broadcast, so that the info check below counts its own event
	// alone.
	listener.drain();

	info_area area("tof_status=off");
	log.mark();
	r = sys(::ioctl(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(area.bytes)));
	lines = log.lines();
	check("info returns 0", r.is(0), "gave " + r.str());
	why = one_event_with(listener.ours(), "tof_status=off");
	check("info is broadcast", why.empty(), why);
	check("info logs its count line",
	      contains(lines, "event_ioctl: ret = 0, sensor event info event(tof_status=off)"), "log " + join(lines));
	char buf[64];
	r = sys(::read(fd, buf, sizeof(buf)));
	// "tof_status=off" has 14 characters. The count is compared first, so the string is built only
	// from bytes that read() filled in.
	check("info string is read back", r.is(14) && std::string(buf, 14) == "tof_status=off", "gave " + r.str());

	r = sys(::ioctl(fd, SENSOREVENT_INFO_EVENT, 0UL));
	check("info from address 0 returns -EFAULT", r.fails_with(EFAULT) && listener.ours().empty(),
	      "gave " + r.str());

	log.mark();
	// Differs from the report command 0xC0084E01 only in its low byte, so the refusal depends on
	// the command number and not on the type or size.
	r = sys(::ioctl(fd, 0xC0084E03U, 0UL));
	lines = log.lines();
	check("an unsupported command returns -EINVAL",
	      r.fails_with(EINVAL) && contains(lines, "event_ioctl: unsupport cmd") && listener.ours().empty(),
	      "gave " + r.str());
	::close(fd);
}

void test_unbound(kmsg &log, uevent_listener &listener, int fd)
{
	const std::pair<const char *, unsigned int> cmds[] = {
		{"report", SENSOREVENT_REPORT_EVENT},
		{"info", SENSOREVENT_INFO_EVENT},
		{"an unsupported command", 0xC0084E03U},
	};
	// A readable string, so that -EBUSY cannot be put down to a bad address.
	info_area area("tof_status=on");
	for (const auto &[name, cmd] : cmds) {
		listener.drain();
		log.mark();
		result r = sys(::ioctl(fd, cmd, reinterpret_cast<unsigned long>(area.bytes)));
		auto lines = log.lines();
		// The unsupported command must give -EBUSY here too, where test_bound expects -EINVAL: the
		// driver has to notice the missing device before it looks at the command.
		check(std::string("after unbind: ") + name + " returns -EBUSY",
		      r.fails_with(EBUSY) &&
			      contains(lines, "event_ioctl: sensor event ioctl error: g_event_pdata = null") &&
			      listener.ours().empty(),
		      "gave " + r.str() + ", log " + join(driver_lines(lines)));
	}
}

} // namespace

int main(int argc, char **argv)
{
	// Line buffering lets finished results through even when stdout is a pipe and the program dies
	// midway.
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	kmsg log;
	uevent_listener listener;
	std::string mode = argc > 1 ? argv[1] : "";
	// "probe": only whether a 32-bit program runs here at all.
	if (mode == "probe" && argc == 2)
		return 0;
	if (mode == "bound" && argc == 2)
		test_bound(log, listener);
	else if (mode == "unbound" && argc == 3)
		test_unbound(log, listener, std::atoi(argv[2]));
	else
		check("usage: bound | unbound FD", false, "got " + mode);
	// A wrong command line also ends in 1, because the usage branch records a failed check.
	return g_ledger.failed() == 0 ? 0 : 1;
}
