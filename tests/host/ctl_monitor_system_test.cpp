// SPDX-License-Identifier: GPL-2.0
// sensorevent-ctl monitor's loop on its real system calls (the tally
// signal, the wait, the output), with a socket pair standing in for the
// uevent socket: SIGUSR1 neither costs a printed line nor waits for the
// next uevent.
#include "tools/ctl/messages.h"
#include "tools/ctl/monitor.h"
#include "tools/ctl/monitor_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

constexpr const char *OURS = "/devices/virtual/misc/sensorevent";

std::string uevent(int seq)
{
	return "change@"s + OURS + '\0' + "ACTION=change" + '\0' + "DEVPATH=" + OURS + '\0' + "SUBSYSTEM=misc" + '\0' +
	       "seq=" + std::to_string(seq) + '\0';
}

std::string shown(int seq)
{
	return "uevent change@"s + OURS + "\n  ACTION=change\n  DEVPATH=" + OURS +
	       "\n  SUBSYSTEM=misc\n  seq=" + std::to_string(seq) + "\n";
}

// A socket pair whose first end the loop receives from, as from the
// kernel (port 0, group 1).
struct fake_uevent_socket {
	int fds[2] = {-1, -1};
	fake_uevent_socket() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0); }
	~fake_uevent_socket()
	{
		::close(fds[0]);
		::close(fds[1]);
	}
	bool send(const std::string &m) const
	{
		return ::send(fds[1], m.data(), m.size(), 0) == static_cast<ssize_t>(m.size());
	}
	ctl::receipt receive(char *buf, std::size_t cap) const
	{
		ctl::receipt r;
		r.size = ::recv(fds[0], buf, cap, MSG_DONTWAIT);
		r.err = r.size < 0 ? errno : 0;
		r.sender_groups = 1;
		return r;
	}
};

ctl::command monitor_of(long count)
{
	ctl::command cmd;
	cmd.what = ctl::verb::monitor;
	cmd.count = count;
	return cmd;
}

// stdout is a pipe that nobody reads until it is full, and SIGUSR1 comes
// again and again while the monitor waits to write into it: every event
// still arrives, whole and in order, once the pipe is read.
TEST(CtlMonitorSystem, SignalsWhileStdoutIsAFullPipeLoseNoLine)
{
	ctl::tally_signal signal;
	ASSERT_GE(signal.fd(), 0) << std::strerror(errno);
	int out[2];
	ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
	// The smallest pipe: a page, full after a few dozen events.
	ASSERT_GT(::fcntl(out[1], F_SETPIPE_SZ, 4096), 0);
	fake_uevent_socket sock;
	constexpr int kEvents = 400;
	std::string expected;
	for (int i = 0; i < kEvents; ++i)
		expected += shown(i);
	ASSERT_GT(expected.size(), 8U * 4096);

	const pthread_t monitor = ::pthread_self();
	std::atomic<bool> reading{false};
	std::atomic<int> signals{0};
	std::thread sender([&] {
		for (int i = 0; i < kEvents; ++i)
			EXPECT_TRUE(sock.send(uevent(i))) << i;
	});
	// Signals for as long as nobody reads, then the reader.
	std::thread signaller([&] {
		const auto until = std::chrono::steady_clock::now() + 300ms;
		while (std::chrono::steady_clock::now() < until) {
			::pthread_kill(monitor, SIGUSR1);
			++signals;
			std::this_thread::sleep_for(1ms);
		}
		reading = true;
	});
	std::string got;
	std::thread reader([&] {
		while (!reading)
			std::this_thread::sleep_for(1ms);
		char buf[4096];
		for (ssize_t n; (n = ::read(out[0], buf, sizeof(buf))) != 0;) {
			if (n > 0)
				got.append(buf, static_cast<std::size_t>(n));
			else if (errno != EINTR)
				break;
		}
	});

	// The program's own calls, but for the receive from a socket pair
	// and the tally lines, which the test keeps.
	std::vector<std::string> err;
	ctl::monitor_io io = ctl::system_monitor_io(sock.fds[0], signal, out[1], -1);
	io.receive = [&](char *buf, std::size_t cap) { return sock.receive(buf, cap); };
	io.err = [&](const std::string &line) { err.push_back(line); };
	ctl::monitor_tally tally;
	const int status = ctl::run_monitor(monitor_of(kEvents), OURS, io, &tally);

	sender.join();
	signaller.join();
	::close(out[1]);
	reader.join();
	::close(out[0]);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(tally.shown, kEvents);
	EXPECT_GT(signals.load(), 50);
	EXPECT_EQ(got.size(), expected.size());
	EXPECT_TRUE(got == expected) << "the first difference at byte "
				     << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
						got.begin();
	// The requests that came while it was writing are answered after.
	EXPECT_FALSE(err.empty());
}

// A SIGUSR1 raised right before the loop goes to sleep is answered at
// once, with nothing queued on the socket: its tally line comes first,
// and only then the event that the test sends on seeing it.
TEST(CtlMonitorSystem, ASignalRightBeforeTheWaitIsAnsweredAtOnce)
{
	ctl::tally_signal signal;
	ASSERT_GE(signal.fd(), 0) << std::strerror(errno);
	fake_uevent_socket sock;
	std::atomic<bool> sent{false};
	std::atomic<bool> late{false};
	// If the tally never comes, the event still ends the loop: later.
	std::thread watchdog([&] {
		const auto until = std::chrono::steady_clock::now() + 2s;
		while (!sent && std::chrono::steady_clock::now() < until)
			std::this_thread::sleep_for(1ms);
		if (!sent.exchange(true)) {
			late = true;
			EXPECT_TRUE(sock.send(uevent(1)));
		}
	});

	bool raised = false;
	std::vector<std::string> err;
	ctl::monitor_io io = ctl::system_monitor_io(sock.fds[0], signal, -1, -1);
	io.wait = [&, wait = io.wait] {
		if (!raised) {
			raised = true;
			::pthread_kill(::pthread_self(), SIGUSR1);
		}
		return wait();
	};
	io.receive = [&](char *buf, std::size_t cap) { return sock.receive(buf, cap); };
	std::vector<std::string> out;
	io.out = [&](const std::string &text) { out.push_back(text); };
	io.err = [&](const std::string &line) {
		err.push_back(line);
		if (!sent.exchange(true)) {
			EXPECT_TRUE(sock.send(uevent(1)));
		}
	};
	ctl::monitor_tally tally;
	const int status = ctl::run_monitor(monitor_of(1), OURS, io, &tally);
	watchdog.join();

	EXPECT_EQ(status, 0);
	EXPECT_FALSE(late) << "the tally waited for the next uevent";
	EXPECT_EQ(err, std::vector<std::string>{ctl::monitor_tally_line({}, 0) + "\n"});
	EXPECT_EQ(out, std::vector<std::string>{shown(1)});
}

// What write_all() gives a pipe in non-blocking mode that fills up: all of
// it, once the reader has made room.
TEST(CtlMonitorSystem, WriteAllWaitsForRoomInANonBlockingPipe)
{
	int p[2];
	ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
	ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
	const std::string text(64 * 1024, 'x');
	std::string got;
	std::thread reader([&] {
		char buf[1000];
		while (got.size() < text.size()) {
			const ssize_t n = ::read(p[0], buf, sizeof(buf));
			if (n > 0)
				got.append(buf, static_cast<std::size_t>(n));
			else
				std::this_thread::sleep_for(1ms);
		}
	});
	EXPECT_TRUE(ctl::write_all(p[1], text));
	reader.join();
	EXPECT_EQ(got, text);
	::close(p[0]);
	::close(p[1]);
}

} // namespace
