// SPDX-License-Identifier: GPL-2.0
// sensorevent-ctl: talk to /dev/sensorevent from a shell on the device.
// The words are parsed in ctl/command_line.cpp and the failure lines come
// from ctl/messages.cpp; this file makes the system calls.
//
//   sensorevent-ctl set tof on          announce a status (writes tof_status=on)
//   sensorevent-ctl write STRING        write STRING as it is
//   sensorevent-ctl report              ask for a report (sensorevent_report=true)
//   sensorevent-ctl info STRING         broadcast any string of up to 1023 characters
//   sensorevent-ctl read                print the last string once (empties it)
//   sensorevent-ctl monitor [--json] [N]  print the device's uevents
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tools/ctl/command_line.h"
#include "tools/ctl/messages.h"
#include "tools/ctl/monitor.h"
#include "tools/ctl/monitor_system.h"
#include "tools/ctl/terminal_text.h"
#include "tools/ctl/uevent_record.h"
#include "uapi/sensorevent.h"

namespace {

using ctl::command;
using ctl::verb;

constexpr const char *DEVPATH = SENSOREVENT_DEVPATH;
static_assert(ctl::INFO_MAX == SENSOREVENT_BUFFER_SIZE - 1);
static_assert(std::string_view(ctl::DEFAULT_DEVICE) == SENSOREVENT_DEVICE_PATH);
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

int fail(const std::string &line)
{
	std::fprintf(stderr, "%s\n", line.c_str());
	return EXIT_REFUSED;
}

int open_device(const command &cmd)
{
	int fd = ::open(cmd.device.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		std::fprintf(stderr, "%s\n", ctl::open_failure(cmd.device, errno).c_str());
	return fd;
}

// The outcome of one call, as the driver gave it.
int finish(const command &cmd, const std::string &what, long ret, int err)
{
	if (ret < 0)
		return fail(ctl::call_failure(cmd, err));
	std::printf("%s -> %ld\n", what.c_str(), ret);
	return 0;
}

int cmd_write(const command &cmd)
{
	int fd = open_device(cmd);
	if (fd < 0)
		return EXIT_REFUSED;
	long ret = ::write(fd, cmd.text.data(), cmd.text.size());
	int err = errno;
	::close(fd);
	return finish(cmd, "write(\"" + cmd.text + "\")", ret, err);
}

int cmd_ioctl(const command &cmd)
{
	int fd = open_device(cmd);
	if (fd < 0)
		return EXIT_REFUSED;
	long ret;
	std::string what;
	if (cmd.what == verb::info) {
		// The driver always reads the whole area from the address.
		static char area[SENSOREVENT_BUFFER_SIZE];
		std::memcpy(area, cmd.text.data(), cmd.text.size());
		ret = ::ioctl(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(area));
		what = "ioctl(SENSOREVENT_INFO_EVENT, \"" + cmd.text + "\")";
	} else {
		ret = ::ioctl(fd, SENSOREVENT_REPORT_EVENT, 0UL);
		what = "ioctl(SENSOREVENT_REPORT_EVENT)";
	}
	int err = errno;
	::close(fd);
	return finish(cmd, what, ret, err);
}

int cmd_read(const command &cmd)
{
	int fd = open_device(cmd);
	if (fd < 0)
		return EXIT_REFUSED;
	char buf[SENSOREVENT_BUFFER_SIZE + 1];
	long ret = ::read(fd, buf, SENSOREVENT_BUFFER_SIZE);
	int err = errno;
	::close(fd);
	int status = finish(cmd, "read()", ret, err);
	// The string is anyone's: its control characters are shown escaped.
	if (ret >= 0)
		std::printf("  \"%s\"\n",
			    ctl::terminal_text(std::string_view(buf, static_cast<std::size_t>(ret))).c_str());
	return status;
}

// The device path of the node's misc device, through /sys/dev/char.
bool devpath_of(const std::string &node, std::string *out)
{
	struct stat st;
	if (::stat(node.c_str(), &st) != 0)
		return false;
	char link[64];
	std::snprintf(link, sizeof(link), "/sys/dev/char/%u:%u", major(st.st_rdev), minor(st.st_rdev));
	char real[PATH_MAX];
	if (!::realpath(link, real) || std::strncmp(real, "/sys/", 5) != 0) {
		errno = ENODEV;
		return false;
	}
	*out = real + 4;
	return true;
}

// A burst of uevents must fit while the listener is busy: as much as the
// kernel gives root (SO_RCVBUFFORCE), else what net.core.rmem_max allows.
long enlarge_receive_buffer(int fd)
{
	int want = ctl::MONITOR_RECEIVE_BUFFER;
	if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof(want)) != 0)
		::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
	int got = 0;
	socklen_t len = sizeof(got);
	::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
	return got;
}

int cmd_monitor(const command &cmd)
{
	std::string devpath = DEVPATH;
	if (cmd.device != ctl::DEFAULT_DEVICE && !devpath_of(cmd.device, &devpath))
		return fail(ctl::open_failure(cmd.device, errno));

	int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
	sockaddr_nl addr = {};
	addr.nl_family = AF_NETLINK;
	addr.nl_groups = 1;
	if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
		return fail(std::string("sensorevent-ctl: uevent socket: ") + std::strerror(errno) +
			    "; the kernel needs CONFIG_NET, and the listener a free netlink port");
	// Before the line that tells a test or a user that it listens: from
	// then on SIGUSR1 asks for the tally and never ends the process.
	ctl::tally_signal tally_signal;
	if (tally_signal.fd() < 0)
		std::fprintf(stderr, "sensorevent-ctl: monitor: no tally on SIGUSR1 (signalfd: %s)\n",
			     std::strerror(errno));
	ctl::monitor_io io = ctl::system_monitor_io(fd, tally_signal, STDOUT_FILENO, STDERR_FILENO);
	io.receive_buffer = enlarge_receive_buffer(fd);
	// With --json, stdout carries nothing but the objects.
	ctl::write_all(cmd.json ? STDERR_FILENO : STDOUT_FILENO, "monitor: listening for uevents of " + devpath + "\n");
	ctl::monitor_tally tally;
	int status = ctl::run_monitor(cmd, devpath, io, &tally);
	::close(fd);
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "%s", ctl::usage().c_str());
		return EXIT_USAGE;
	}
	auto parsed = ctl::parse(std::vector<std::string>(argv + 1, argv + argc));
	if (!parsed.ok) {
		std::fprintf(stderr, "sensorevent-ctl: %s\n", parsed.error.c_str());
		return EXIT_USAGE;
	}
	const command &cmd = parsed.cmd;
	switch (cmd.what) {
	case verb::help:
		std::printf("%s", ctl::usage().c_str());
		return 0;
	case verb::write:
	case verb::set:
		return cmd_write(cmd);
	case verb::report:
	case verb::info:
		return cmd_ioctl(cmd);
	case verb::read:
		return cmd_read(cmd);
	case verb::monitor:
		return cmd_monitor(cmd);
	}
	return EXIT_USAGE;
}
