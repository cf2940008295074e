// SPDX-License-Identifier: GPL-2.0
// sensorevent-ctl monitor's loop, fed a script of what recvmsg() gives:
// which messages it shows, and what it does on each receive error. The
// errors are recv(2)'s and netlink(7)'s: EINTR for a signal with a handler,
// ENOBUFS when the kernel could not queue a multicast message for the
// socket (netlink_overrun()), and any other one a fault of the socket.
#include "tools/ctl/messages.h"
#include "tools/ctl/monitor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr const char *OURS = "/devices/virtual/misc/sensorevent";
constexpr long BUFFER = 212992;

std::string uevent(const std::string &var, const std::string &devpath = OURS)
{
	return "change@"s + devpath + '\0' + "ACTION=change" + '\0' + "DEVPATH=" + devpath + '\0' + "SUBSYSTEM=misc" +
	       '\0' + var + '\0' + "SEQNUM=1" + '\0';
}

// One wake of the loop's wait, and the receive that follows it when the
// wake says a message is queued.
struct step {
	std::string bytes; // the message, when err == 0
	int err = 0;
	std::uint32_t port = 0;
	std::uint32_t groups = 1;
	bool tally = false;	 // the wait before this receive took a SIGUSR1
	bool no_message = false; // the wait ended without a message: no receive
	int wait_err = 0;	 // the wait itself failed
};

step kernel(const std::string &var)
{
	return {uevent(var)};
}

step failure(int err)
{
	step s;
	s.err = err;
	return s;
}

step tally_only()
{
	step s;
	s.tally = true;
	s.no_message = true;
	return s;
}

step wait_failure(int err)
{
	step s;
	s.no_message = true;
	s.wait_err = err;
	return s;
}

// Runs the loop over the script; a wait past its end fails with EBADF
// (so a loop that does not stop shows as an extra line, never a hang).
struct script_run {
	int status = -1;
	std::vector<std::string> out;
	std::vector<std::string> err;
	ctl::monitor_tally tally;
	std::size_t received = 0;
};

script_run run(const std::vector<step> &steps, long count, bool json = false)
{
	script_run r;
	std::deque<step> left(steps.begin(), steps.end());
	std::optional<step> woken; // the step whose receive comes next
	ctl::command cmd;
	cmd.what = ctl::verb::monitor;
	cmd.count = count;
	cmd.json = json;
	ctl::monitor_io io;
	io.receive_buffer = BUFFER;
	io.wait = [&] {
		ctl::monitor_wake wake;
		if (left.empty()) {
			wake.err = EBADF;
			return wake;
		}
		step s = left.front();
		left.pop_front();
		wake.tally = s.tally;
		wake.err = s.wait_err;
		wake.message = !s.no_message;
		if (wake.message)
			woken = s;
		return wake;
	};
	io.receive = [&](char *buf, std::size_t cap) {
		ctl::receipt got;
		++r.received;
		EXPECT_TRUE(woken) << "a receive that no wake announced";
		if (!woken) {
			got.err = EAGAIN;
			return got;
		}
		step s = *woken;
		woken.reset();
		if (s.err) {
			got.err = s.err;
			return got;
		}
		std::size_t n = std::min(cap, s.bytes.size());
		std::memcpy(buf, s.bytes.data(), n);
		got.size = static_cast<long>(n);
		got.sender_port = s.port;
		got.sender_groups = s.groups;
		return got;
	};
	io.now = [] { return timespec{1766427540, 0}; };
	io.out = [&](const std::string &text) { r.out.push_back(text); };
	io.err = [&](const std::string &line) { r.err.push_back(line); };
	r.status = ctl::run_monitor(cmd, OURS, io, &r.tally);
	return r;
}

std::string shown(const std::string &var)
{
	return "uevent change@"s + OURS + "\n  ACTION=change\n  DEVPATH=" + OURS + "\n  SUBSYSTEM=misc\n  " + var +
	       "\n  SEQNUM=1\n";
}

TEST(CtlMonitor, StopsAfterCountEventsOfTheDeviceAndSucceeds)
{
	auto r = run({kernel("tof_status=on"), {uevent("x=1", "/devices/virtual/mem/null")}, kernel("tof_status=off")},
		     2);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, (std::vector<std::string>{shown("tof_status=on"), shown("tof_status=off")}));
	EXPECT_TRUE(r.err.empty());
	EXPECT_EQ(r.received, 3u);
}

// A signal with a handler ends a receive with EINTR: it is no reason to
// stop, let alone to report success with fewer events than asked.
TEST(CtlMonitor, GoesOnAfterEintr)
{
	auto r = run({failure(EINTR), kernel("tof_status=on"), failure(EINTR), failure(EINTR), kernel("a=b")}, 2);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, (std::vector<std::string>{shown("tof_status=on"), shown("a=b")}));
	EXPECT_TRUE(r.err.empty()) << r.err.front();
}

// ENOBUFS: the kernel dropped what did not fit. Say so once per overrun,
// in one line, and keep listening.
TEST(CtlMonitor, SaysThatEventsWereLostOnEnobufsAndGoesOn)
{
	auto r = run({kernel("tof_status=on"), failure(ENOBUFS), kernel("tof_status=off")}, 2);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, (std::vector<std::string>{shown("tof_status=on"), shown("tof_status=off")}));
	ASSERT_EQ(r.err.size(), 1u);
	EXPECT_EQ(r.err[0], ctl::monitor_overrun(BUFFER) + "\n");
	EXPECT_EQ(r.tally.overruns, 1);
}

TEST(CtlMonitor, TheOverrunLineSaysWhatHappenedAndTheBuffer)
{
	const std::string line = ctl::monitor_overrun(BUFFER);
	EXPECT_EQ(line.find('\n'), std::string::npos);
	EXPECT_EQ(line.rfind("sensorevent-ctl: monitor: ", 0), 0u) << line;
	for (const char *word : {"ENOBUFS", "212992 bytes", "lost"})
		EXPECT_NE(line.find(word), std::string::npos) << word << " in " << line;
}

// Any other error is the socket's fault: exit 1, with one line naming it,
// whatever count was asked.
TEST(CtlMonitor, OtherReceiveErrorsEndItWithStatusOne)
{
	for (int err : {EBADF, ENOTSOCK, EFAULT, ENOMEM}) {
		auto r = run({kernel("tof_status=on"), failure(err), kernel("tof_status=off")}, 5);
		EXPECT_EQ(r.status, 1) << err;
		EXPECT_EQ(r.out, std::vector<std::string>{shown("tof_status=on")}) << err;
		ASSERT_EQ(r.err.size(), 1u) << err;
		EXPECT_EQ(r.err[0], ctl::monitor_receive_failure(err) + "\n");
		EXPECT_EQ(r.received, 2u) << "nothing is received after the error";
	}
	EXPECT_EQ(ctl::monitor_receive_failure(EBADF),
		  "sensorevent-ctl: monitor: receiving uevents failed (EBADF, "s + std::strerror(EBADF) + ")");
}

// Only the kernel sends from port 0, and only to a group: a message from a
// process (a unicast to our port, or a multicast to group 1 by a sender
// with CAP_NET_ADMIN) is not shown, however like a uevent it reads.
TEST(CtlMonitor, ShowsOnlyTheKernelsMessages)
{
	step forged_multicast = kernel("tof_status=forged");
	forged_multicast.port = 4242;
	step forged_unicast = kernel("tof_status=unicast");
	forged_unicast.groups = 0;
	step forged_both = kernel("tof_status=both");
	forged_both.port = 77;
	forged_both.groups = 0;
	auto r = run({forged_multicast, forged_unicast, forged_both, kernel("tof_status=on")}, 1);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, std::vector<std::string>{shown("tof_status=on")});
	EXPECT_EQ(r.tally.foreign, 3);
	EXPECT_EQ(r.tally.shown, 1);
}

TEST(CtlMonitor, FromKernelIsPortZeroToAGroup)
{
	struct sender {
		std::uint32_t port, groups;
		bool kernel;
	};
	for (const auto &s : {sender{0, 1, true}, sender{0, 2, true}, sender{1, 1, false}, sender{0, 0, false},
			      sender{UINT32_MAX, 1, false}}) {
		ctl::receipt r;
		r.size = 10;
		r.sender_port = s.port;
		r.sender_groups = s.groups;
		EXPECT_EQ(ctl::from_kernel(r), s.kernel) << s.port << " " << s.groups;
	}
}

// SIGUSR1 asks for a tally: it ends the wait, the line goes to stderr
// before the message that came with it is received, and the loop goes on.
TEST(CtlMonitor, ATallyRequestPrintsOneLineAndGoesOn)
{
	step forged = kernel("tof_status=forged");
	forged.port = 9;
	step with_tally = kernel("tof_status=off");
	with_tally.tally = true;
	auto r = run({kernel("tof_status=on"), forged, failure(ENOBUFS), tally_only(), with_tally}, 2);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, (std::vector<std::string>{shown("tof_status=on"), shown("tof_status=off")}));
	const std::string line = "monitor: 1 events shown, 1 messages not from the kernel ignored, 1 overruns; "
				 "receive buffer 212992 bytes\n";
	EXPECT_EQ(r.err, (std::vector<std::string>{ctl::monitor_overrun(BUFFER) + "\n", line, line}));
	EXPECT_EQ(r.received, 4U) << "a wake for a tally alone receives nothing";
}

// A wait that a signal interrupts goes on; one that fails otherwise ends
// it as a failed receive does.
TEST(CtlMonitor, AFailedWaitEndsItUnlessInterrupted)
{
	auto r = run({wait_failure(EINTR), kernel("tof_status=on")}, 1);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, std::vector<std::string>{shown("tof_status=on")});
	EXPECT_TRUE(r.err.empty());

	r = run({kernel("tof_status=on"), wait_failure(ENOMEM), kernel("tof_status=off")}, 2);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, std::vector<std::string>{shown("tof_status=on")});
	EXPECT_EQ(r.err, std::vector<std::string>{ctl::monitor_receive_failure(ENOMEM) + "\n"});
}

// A wake for a message that another reader of the socket took first (or
// that the kernel dropped) finds nothing: EAGAIN, and the loop waits again.
TEST(CtlMonitor, AReceiveThatFindsNothingWaitsAgain)
{
	auto r = run({failure(EAGAIN), kernel("tof_status=on")}, 1);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, std::vector<std::string>{shown("tof_status=on")});
	EXPECT_TRUE(r.err.empty());
}

TEST(CtlMonitor, JsonFormIsOneObjectPerLine)
{
	auto r = run({kernel("cam=ok\nACTION=remove")}, 1, true);
	EXPECT_EQ(r.status, 0);
	ASSERT_EQ(r.out.size(), 1u);
	EXPECT_EQ(r.out[0], "{\"time\":\"2025-12-22T18:19:00.000Z\",\"action\":\"change\",\"devpath\":\""s + OURS +
				    "\",\"key\":\"cam\",\"value\":\"ok\\nACTION=remove\"}\n");
}

TEST(CtlMonitor, TextFormEscapesAnInfoStringsControlCharacters)
{
	auto r = run({kernel("cam=ok\nACTION=remove\x1b[2K")}, 1);
	ASSERT_EQ(r.out.size(), 1u);
	EXPECT_EQ(r.out[0], shown("cam=ok\\nACTION=remove\\e[2K"));
}

} // namespace
