// SPDX-License-Identifier: GPL-2.0
// The system calls under sensorevent-ctl monitor's loop (tools/ctl/monitor.h):
// the tally signal, the wait, the receive and the output. A signal must
// neither cost a line nor wait for the next uevent:
//  - SIGUSR1 is blocked and read from a signalfd, so it interrupts no call:
//    a handler would end a write to a full pipe with EINTR, and stdio then
//    throws the line it holds away;
//  - the wait is one poll() on the socket and the signalfd, so a signal
//    that comes before the wait still ends it, where a flag looked at
//    before a blocking recvmsg() would wait for the next uevent.
#pragma once

#include <string_view>

#include "tools/ctl/monitor.h"

namespace ctl {

// SIGUSR1, blocked in the calling thread and readable from a signalfd
// while the object lives. Make it before any other thread exists (the
// threads it starts inherit the mask), and before whoever sends the
// signal can know the process.
class tally_signal final {
  public:
	tally_signal();
	~tally_signal();
	tally_signal(const tally_signal &) = delete;
	tally_signal &operator=(const tally_signal &) = delete;

	// -1 when it could not be set up (errno then says why).
	[[nodiscard]] int fd() const { return fd_; }
	// Takes every request queued so far; true when there was one.
	bool take();

  private:
	int fd_ = -1;
	bool blocked_ = false;
	bool was_blocked_ = false;
};

// Waits until socket_fd has a message queued or signal's signalfd has a
// request, and takes the requests.
monitor_wake wait_for_message_or_tally(int socket_fd, tally_signal &signal);

// One recvmsg() from a netlink socket that does not wait, with the
// sender's address.
receipt receive_uevent(int fd, char *buf, std::size_t cap);

// The loop's calls on the real system: the wait above on socket_fd and
// signal, receive_uevent() from socket_fd, the real-time clock, and
// write_all() to out_fd and err_fd. The receive buffer is left 0.
monitor_io system_monitor_io(int socket_fd, tally_signal &signal, int out_fd, int err_fd);

// All of text to fd: a write cut short, or one that fails with EINTR or
// EAGAIN (a pipe in non-blocking mode, full), goes on where it stopped.
// False when the write fails otherwise (the reader is gone).
bool write_all(int fd, std::string_view text);

} // namespace ctl
