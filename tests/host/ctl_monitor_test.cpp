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

struct step {
	std::string bytes; // the message, when err == 0
	int err = 0;
	std::uint32_t port = 0;
	std::uint32_t groups = 1;
	bool tally = false; // a SIGUSR1 came before this receive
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

// Runs the loop over the script; a receive past its end fails with EBADF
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
	bool tally_pending = false;
	ctl::command cmd;
	cmd.what = ctl::verb::monitor;
	cmd.count = count;
	cmd.json = json;
	ctl::monitor_io io;
	io.receive_buffer = BUFFER;
	io.receive = [&](char *buf, std::size_t cap) {
		ctl::receipt got;
		++r.received;
		if (left.empty()) {
			got.err = EBADF;
			return got;
		}
		step s = left.front();
		left.pop_front();
		if (s.err) {
			got.err = s.err;
			tally_pending = tally_pending || s.tally;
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
	io.tally_asked = [&] {
		bool asked = tally_pending;
		tally_pending = false;
		return asked;
	};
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

// SIGUSR1 asks for a tally: it comes through EINTR, on stderr, and the
// loop goes on.
TEST(CtlMonitor, ATallyRequestPrintsOneLineAndGoesOn)
{
	step forged = kernel("tof_status=forged");
	forged.port = 9;
	step signal = failure(EINTR);
	signal.tally = true;
	auto r = run({kernel("tof_status=on"), forged, failure(ENOBUFS), signal, kernel("tof_status=off")}, 2);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.size(), 2u);
	ASSERT_EQ(r.err.size(), 2u);
	EXPECT_EQ(r.err[1], "monitor: 1 events shown, 1 messages not from the kernel ignored, 1 overruns; receive "
			    "buffer 212992 bytes\n");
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
