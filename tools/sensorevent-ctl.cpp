// SPDX-License-Identifier: GPL-2.0
// sensorevent-ctl: talk to /dev/sensorevent from a shell on the device.
//
//   sensorevent-ctl write STRING   announce a status, e.g. tof_status=on
//   sensorevent-ctl report         ask for a report (sensorevent_report=true)
//   sensorevent-ctl info STRING    broadcast any string of up to 1023 characters
//   sensorevent-ctl read           print the last string once (empties it)
//   sensorevent-ctl monitor [N]    print the device's uevents (N of them, or forever)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sensorevent/events.h"

namespace {

constexpr const char *DEVICE_NODE = "/dev/sensorevent";
constexpr const char *DEVPATH = "/devices/virtual/misc/sensorevent";

int usage()
{
	std::fprintf(stderr, "usage: sensorevent-ctl write STRING | report | info STRING | read | monitor [COUNT]\n");
	return 2;
}

int open_device()
{
	int fd = ::open(DEVICE_NODE, O_RDWR | O_CLOEXEC);
	if (fd < 0)
		std::fprintf(stderr, "sensorevent-ctl: %s: %s\n", DEVICE_NODE, std::strerror(errno));
	return fd;
}

// Prints the outcome of one call the way the driver reports it.
int report_result(const char *what, long ret)
{
	if (ret < 0) {
		int err = errno;
		std::printf("%s -> -1, errno %d (%s)\n", what, err, std::strerror(err));
		return 1;
	}
	std::printf("%s -> %ld\n", what, ret);
	return 0;
}

int cmd_write(const char *str)
{
	int fd = open_device();
	if (fd < 0)
		return 1;
	long ret = ::write(fd, str, std::strlen(str));
	int status = report_result((std::string("write(\"") + str + "\")").c_str(), ret);
	::close(fd);
	return status;
}

int cmd_ioctl(unsigned int cmd, const char *info)
{
	int fd = open_device();
	if (fd < 0)
		return 1;
	long ret;
	std::string what;
	if (info) {
		// The driver always reads ENVP_LENTH bytes from the address.
		static char area[ENVP_LENTH];
		std::size_t len = std::strlen(info);
		std::memcpy(area, info, len < sizeof(area) ? len : sizeof(area));
		ret = ::ioctl(fd, cmd, reinterpret_cast<unsigned long>(area));
		what = std::string("ioctl(SENSOREVENT_INFO_EVENT, \"") + info + "\")";
	} else {
		ret = ::ioctl(fd, cmd, 0UL);
		what = "ioctl(SENSOREVENT_REPORT_EVENT)";
	}
	int status = report_result(what.c_str(), ret);
	::close(fd);
	return status;
}

int cmd_read()
{
	int fd = open_device();
	if (fd < 0)
		return 1;
	char buf[ENVP_LENTH + 1];
	long ret = ::read(fd, buf, ENVP_LENTH);
	int status = report_result("read()", ret);
	if (ret >= 0)
		std::printf("  \"%.*s\"\n", static_cast<int>(ret), buf);
	::close(fd);
	return status;
}

int cmd_monitor(long count)
{
	int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
	sockaddr_nl addr = {};
	addr.nl_family = AF_NETLINK;
	addr.nl_groups = 1;
	if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		std::fprintf(stderr, "sensorevent-ctl: uevent socket: %s\n", std::strerror(errno));
		return 1;
	}
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	std::printf("monitor: listening for uevents of %s\n", DEVPATH);
	const std::string ours = std::string("@") + DEVPATH;
	for (long seen = 0; count == 0 || seen < count;) {
		char buf[8192];
		ssize_t n = ::recv(fd, buf, sizeof(buf) - 1, 0);
		if (n <= 0)
			break;
		buf[n] = '\0';
		std::string header(buf);
		std::size_t at = header.find('@');
		if (at == std::string::npos || header.compare(at, std::string::npos, ours) != 0)
			continue;
		std::printf("uevent %s\n", header.c_str());
		for (ssize_t i = static_cast<ssize_t>(header.size()) + 1; i < n;) {
			std::printf("  %s\n", buf + i);
			i += static_cast<ssize_t>(std::strlen(buf + i)) + 1;
		}
		++seen;
	}
	::close(fd);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	std::string cmd = argv[1];
	if (cmd == "write" && argc == 3)
		return cmd_write(argv[2]);
	if (cmd == "report" && argc == 2)
		return cmd_ioctl(SENSOREVENT_REPORT_EVENT, nullptr);
	if (cmd == "info" && argc == 3)
		return cmd_ioctl(SENSOREVENT_INFO_EVENT, argv[2]);
	if (cmd == "read" && argc == 2)
		return cmd_read();
	if (cmd == "monitor" && argc <= 3)
		return cmd_monitor(argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0);
	return usage();
}
