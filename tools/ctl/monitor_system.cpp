// SPDX-License-Identifier: GPL-2.0
#include "tools/ctl/monitor_system.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ctl {

namespace {

// Connects the monitor loop to the system: poll watches the netlink socket and a signalfd
// together, recvmsg takes one message with its sender's address, and write puts out the text.
// tally_signal keeps SIGUSR1 blocked, so a request stays pending until take reads it, whether or
// not poll is running when it comes. The callbacks made by system_monitor_io hold the tally_signal
// by reference, so it must outlive them.
sigset_t tally_set()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	return set;
}

} // namespace

tally_signal::tally_signal()
{
	const sigset_t set = tally_set();
	sigset_t old;
	if (::pthread_sigmask(SIG_BLOCK, &set, &old) != 0)
		return;
	blocked_ = true;
	// Remembered so that the destructor does not unblock a signal the caller had already blocked.
	was_blocked_ = sigismember(&old, SIGUSR1) == 1;
	fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

tally_signal::~tally_signal()
{
	if (fd_ >= 0) {
		// A request still queued would take the default action (the
		// end of the process) once unblocked.
		take();
		::close(fd_);
	}
	if (blocked_ && !was_blocked_) {
		const sigset_t set = tally_set();
		::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
	}
}

bool tally_signal::take()
{
	bool asked = false;
	signalfd_siginfo info;
	// Reads until the non-blocking descriptor is empty. Pending SIGUSR1s merge, so several quick
	// requests may give one tally.
	while (fd_ >= 0 && ::read(fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
		asked = true;
	return asked;
}

monitor_wake wait_for_message_or_tally(int socket_fd, tally_signal &signal)
{
	// poll ignores an entry with a negative descriptor and clears its revents, so without a
	// signalfd the socket is still watched.
	pollfd fds[] = {{socket_fd, POLLIN, 0}, {signal.fd(), POLLIN, 0}};
	monitor_wake wake;
	if (::poll(fds, 2, -1) < 0) {
		wake.err = errno;
		return wake;
	}
	// POLLERR on a netlink socket is its pending error (ENOBUFS): the
	// receive reports it.
	wake.message = (fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
	wake.tally = (fds[1].revents & POLLIN) != 0 && signal.take();
	return wake;
}

receipt receive_uevent(int fd, char *buf, std::size_t cap)
{
	sockaddr_nl from = {};
	iovec iov = {buf, cap};
	msghdr msg = {};
	msg.msg_name = &from;
	msg.msg_namelen = sizeof(from);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	receipt r;
	r.size = ::recvmsg(fd, &msg, MSG_DONTWAIT);
	// errno is saved at once, before another call can change it.
	r.err = r.size < 0 ? errno : 0;
	if (r.size >= 0 && msg.msg_namelen == sizeof(from) && from.nl_family == AF_NETLINK) {
		r.sender_port = from.nl_pid;
		r.sender_groups = from.nl_groups;
	} else if (r.size >= 0) {
		r.sender_port = UINT32_MAX; // no netlink address: not the kernel's
	}
	return r;
}

bool write_all(int fd, std::string_view text)
{
	while (!text.empty()) {
		const ssize_t n = ::write(fd, text.data(), text.size());
		if (n > 0) {
			// write may take only part of the text; the loop goes on with the rest.
			text.remove_prefix(static_cast<std::size_t>(n));
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		// A non-blocking descriptor that is full gives EAGAIN; poll sleeps until it has room
		// instead of spinning.
		if (n < 0 && errno == EAGAIN) {
			pollfd out = {fd, POLLOUT, 0};
			(void)::poll(&out, 1, -1);
			continue;
		}
		return false;
	}
	return true;
}

monitor_io system_monitor_io(int socket_fd, tally_signal &signal, int out_fd, int err_fd)
{
	// receive_buffer keeps its default of 0 here; the overrun and tally lines quote whatever the
	// caller puts there.
	monitor_io io;
	io.wait = [socket_fd, &signal] { return wait_for_message_or_tally(socket_fd, signal); };
	io.receive = [socket_fd](char *buf, std::size_t cap) { return receive_uevent(socket_fd, buf, cap); };
	io.now = [] {
		timespec now = {};
		::clock_gettime(CLOCK_REALTIME, &now);
		return now;
	};
	io.out = [out_fd](const std::string &text) { write_all(out_fd, text); };
	io.err = [err_fd](const std::string &line) { write_all(err_fd, line); };
	return io;
}

} // namespace ctl
