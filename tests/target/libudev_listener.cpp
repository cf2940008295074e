// SPDX-License-Identifier: GPL-2.0
// A libudev listener, as a Linux HAL is one: Debian's own libudev.so.1
// (dlopen()ed from the udev guest's root, so this program needs no libudev
// headers or library to build), a monitor of udevd's events
// (udev_monitor_new_from_netlink(udev, "udev")) filtered to subsystem
// misc. Each event is printed as `udevadm monitor --udev --property`
// prints one, a header line, one KEY=VALUE line per property and an empty
// line, except that a value's backslash, newlines and other control
// characters are written \\, \n, \r, \xNN, so that every byte libudev gave
// reaches the test.
//
// Usage: sensorevent-libudev-listener   (runs until killed)
#include <dlfcn.h>
#include <poll.h>

#include <cstdio>
#include <string>

#include "escaped_value.h"

namespace {

struct udev;
struct udev_monitor;
struct udev_device;
struct udev_list_entry;

// The part of libudev's ABI (libudev.so.1) this program calls.
struct libudev {
	udev *(*udev_new)();
	udev_monitor *(*monitor_new_from_netlink)(udev *, const char *);
	int (*monitor_filter_add_match_subsystem_devtype)(udev_monitor *, const char *, const char *);
	int (*monitor_set_receive_buffer_size)(udev_monitor *, int);
	int (*monitor_enable_receiving)(udev_monitor *);
	int (*monitor_get_fd)(udev_monitor *);
	udev_device *(*monitor_receive_device)(udev_monitor *);
	const char *(*device_get_action)(udev_device *);
	const char *(*device_get_devpath)(udev_device *);
	const char *(*device_get_subsystem)(udev_device *);
	udev_list_entry *(*device_get_properties_list_entry)(udev_device *);
	udev_list_entry *(*list_entry_get_next)(udev_list_entry *);
	const char *(*list_entry_get_name)(udev_list_entry *);
	const char *(*list_entry_get_value)(udev_list_entry *);
	udev_device *(*device_unref)(udev_device *);
};

template <typename F>
bool bind(void *lib, const char *name, F *fn)
{
	*fn = reinterpret_cast<F>(::dlsym(lib, name));
	if (!*fn)
		std::fprintf(stderr, "libudev-listener: libudev.so.1 has no %s\n", name);
	return *fn != nullptr;
}

bool load(libudev *u)
{
	void *lib = ::dlopen("libudev.so.1", RTLD_NOW);
	if (!lib) {
		std::fprintf(stderr, "libudev-listener: %s\n", ::dlerror());
		return false;
	}
	return bind(lib, "udev_new", &u->udev_new) &&
	       bind(lib, "udev_monitor_new_from_netlink", &u->monitor_new_from_netlink) &&
	       bind(lib, "udev_monitor_filter_add_match_subsystem_devtype",
		    &u->monitor_filter_add_match_subsystem_devtype) &&
	       bind(lib, "udev_monitor_set_receive_buffer_size", &u->monitor_set_receive_buffer_size) &&
	       bind(lib, "udev_monitor_enable_receiving", &u->monitor_enable_receiving) &&
	       bind(lib, "udev_monitor_get_fd", &u->monitor_get_fd) &&
	       bind(lib, "udev_monitor_receive_device", &u->monitor_receive_device) &&
	       bind(lib, "udev_device_get_action", &u->device_get_action) &&
	       bind(lib, "udev_device_get_devpath", &u->device_get_devpath) &&
	       bind(lib, "udev_device_get_subsystem", &u->device_get_subsystem) &&
	       bind(lib, "udev_device_get_properties_list_entry", &u->device_get_properties_list_entry) &&
	       bind(lib, "udev_list_entry_get_next", &u->list_entry_get_next) &&
	       bind(lib, "udev_list_entry_get_name", &u->list_entry_get_name) &&
	       bind(lib, "udev_list_entry_get_value", &u->list_entry_get_value) &&
	       bind(lib, "udev_device_unref", &u->device_unref);
}

std::string escaped(const char *s)
{
	return s ? escaped_value(s) : std::string();
}

} // namespace

int main()
{
	libudev u = {};
	if (!load(&u))
		return 1;
	udev *ctx = u.udev_new();
	udev_monitor *mon = ctx ? u.monitor_new_from_netlink(ctx, "udev") : nullptr;
	if (!mon || u.monitor_filter_add_match_subsystem_devtype(mon, "misc", nullptr) < 0 ||
	    u.monitor_enable_receiving(mon) < 0) {
		std::fprintf(stderr, "libudev-listener: no udev monitor\n");
		return 1;
	}
	u.monitor_set_receive_buffer_size(mon, 16 << 20);
	std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
	for (;;) {
		pollfd pfd = {u.monitor_get_fd(mon), POLLIN, 0};
		if (::poll(&pfd, 1, -1) <= 0)
			continue;
		udev_device *dev = u.monitor_receive_device(mon);
		if (!dev)
			continue;
		std::printf("UDEV  [0.000000] %s %s (%s)\n", escaped(u.device_get_action(dev)).c_str(),
			    escaped(u.device_get_devpath(dev)).c_str(), escaped(u.device_get_subsystem(dev)).c_str());
		for (udev_list_entry *e = u.device_get_properties_list_entry(dev); e; e = u.list_entry_get_next(e))
			std::printf("%s=%s\n", escaped(u.list_entry_get_name(e)).c_str(),
				    escaped(u.list_entry_get_value(e)).c_str());
		std::printf("\n");
		std::fflush(stdout);
		u.device_unref(dev);
	}
}
