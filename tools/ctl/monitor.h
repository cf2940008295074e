// SPDX-License-Identifier: GPL-2.0
// sensorevent-ctl monitor's loop, apart from the socket it reads: what it
// keeps of each message, what it does on each receive error, and what it
// prints. sensorevent-ctl.cpp gives it the socket; the host tests give it
// a script of receipts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "tools/ctl/command_line.h"

namespace ctl {

// What one recvmsg() gave: size bytes from the sender's netlink address,
// or size < 0 and the errno.
struct receipt {
	long size = -1;
	int err = 0;
	std::uint32_t sender_port = 0;	 // nl_pid: 0 for the kernel
	std::uint32_t sender_groups = 0; // nl_groups: the group it was sent to, 0 for a unicast
};

// The kernel's uevents come from port 0 to a group; anything else was sent
// by a process (a forged "change@..." to our socket), and libudev and
// Android's libcutils drop it as we do.
[[nodiscard]] constexpr bool from_kernel(const receipt &r)
{
	return r.sender_port == 0 && r.sender_groups != 0;
}

struct monitor_tally {
	long shown = 0;	   // events of the device printed
	long foreign = 0;  // messages not from the kernel, dropped
	long overruns = 0; // receives that failed with ENOBUFS
};

// What ended one wait: a message may be received, a tally was asked for
// (SIGUSR1), both, or neither (an interrupted wait); or the wait itself
// failed with err.
struct monitor_wake {
	bool message = false;
	bool tally = false;
	int err = 0;
};

struct monitor_io {
	// Sleeps until a message is queued or a tally is asked for. A request
	// that comes at any time before or during the wait ends it: none is
	// lost between the loop's look and the sleep.
	std::function<monitor_wake()> wait;
	// One recvmsg() into buf, which does not wait: EAGAIN when nothing is
	// queued after all.
	std::function<receipt(char *buf, std::size_t cap)> receive;
	std::function<timespec()> now;
	std::function<void(const std::string &)> out; // an event, as printed
	std::function<void(const std::string &)> err; // one line, newline included
	// The socket's receive buffer in bytes, as the kernel counts it.
	long receive_buffer = 0;
};

// Receives until cmd.count events of devpath were printed (for ever with
// no count), and prints the tally on stderr for each wake that asks for it.
// EINTR and EAGAIN are retried; ENOBUFS says that events were lost and goes
// on; any other error of the wait or the receive ends it with exit status 1.
int run_monitor(const command &cmd, const std::string &devpath, const monitor_io &io, monitor_tally *tally);

// The largest receive buffer monitor asks for.
inline constexpr int MONITOR_RECEIVE_BUFFER = 4 << 20;

} // namespace ctl
