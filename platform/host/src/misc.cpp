// SPDX-License-Identifier: GPL-2.0
// The misc character device registry: minors, device objects, /dev nodes.
#include "hostk/misc.h"
#include "hostk/faults.h"
#include "objects.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace hostk {
namespace {

// Dynamic minors are handed out from 127 downward, then from 256 upward.
constexpr int dynamic_minors = 128;
constexpr int misc_dynamic_minor = KAPI_MISC_DYNAMIC_MINOR;

struct registration {
	kapi::miscdevice *misc;
	std::unique_ptr<kapi::device> dev;
	bool dynamic;
};

std::mutex g_misc_lock;
std::vector<registration> g_registered;
// Device objects of deregistered misc devices: kept, dead, so that a stale
// this_device is caught instead of followed into freed memory.
std::vector<std::unique_ptr<kapi::device>> g_graveyard;

bool minor_in_use(int minor)
{
	for (const registration &r : g_registered)
		if (r.misc->minor == minor)
			return true;
	return false;
}

int alloc_dynamic_minor()
{
	for (int m = dynamic_minors - 1; m >= 0; --m)
		if (!minor_in_use(m))
			return m;
	for (int m = misc_dynamic_minor + 1; m < (1 << 20); ++m)
		if (!minor_in_use(m))
			return m;
	return -EBUSY;
}

misc_info info_of(const registration &r)
{
	return misc_info{r.dev->name, r.misc->minor, r.dev->devpath, "/dev/" + r.dev->name};
}

} // namespace

std::optional<misc_info> find_misc(const std::string &name)
{
	std::lock_guard guard(g_misc_lock);
	for (const registration &r : g_registered)
		if (r.dev->name == name)
			return info_of(r);
	return std::nullopt;
}

std::vector<misc_info> misc_devices()
{
	std::lock_guard guard(g_misc_lock);
	std::vector<misc_info> out;
	for (const registration &r : g_registered)
		out.push_back(info_of(r));
	return out;
}

bool node_exists(const std::string &path)
{
	std::lock_guard guard(g_misc_lock);
	for (const registration &r : g_registered)
		if ("/dev/" + r.dev->name == path)
			return true;
	return false;
}

int detail::misc_open_fops(const std::string &path, misc_entry &out)
{
	std::lock_guard guard(g_misc_lock);
	for (const registration &r : g_registered) {
		if ("/dev/" + r.dev->name != path)
			continue;
		if (r.misc->fops == nullptr)
			return -ENODEV;
		if (r.misc->fops->owner != nullptr && !try_module_get(r.misc->fops->owner))
			return -ENODEV;
		out = misc_entry{r.misc, r.misc->fops, r.dev.get()};
		return 0;
	}
	return -ENOENT;
}

std::size_t detail::misc_leftovers_of(const kapi::module *mod, const std::string &name)
{
	std::lock_guard guard(g_misc_lock);
	std::size_t n = 0;
	for (const registration &r : g_registered) {
		if (r.misc->fops != nullptr && r.misc->fops->owner == mod) {
			violation("module %s unloaded with misc device %s still registered", name.c_str(),
				  r.dev->name.c_str());
			++n;
		}
	}
	return n;
}

void forget_removed_misc_devices()
{
	std::lock_guard guard(g_misc_lock);
	g_graveyard.clear();
}

void detail::misc_reset()
{
	std::vector<registration> left;
	{
		std::lock_guard guard(g_misc_lock);
		left.swap(g_registered);
		g_graveyard.clear();
	}
	for (registration &r : left) {
		violation("misc device %s still registered at reset", r.dev->name.c_str());
		devres_release_all(r.dev.get());
		device_died(r.dev.get());
	}
}

} // namespace hostk

namespace kapi {

int misc_register(miscdevice *misc)
{
	if (auto error = hostk::fault(hostk::fault_site::misc_register).check())
		return *error;

	std::unique_lock guard(hostk::g_misc_lock);
	for (const hostk::registration &r : hostk::g_registered) {
		if (r.misc == misc) {
			hostk::detail::violation("misc_register of %s, which is already registered", misc->name);
			return -EBUSY;
		}
	}
	const bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;
	int minor = misc->minor;
	if (dynamic) {
		minor = hostk::alloc_dynamic_minor();
		if (minor < 0)
			return minor;
	} else if (hostk::minor_in_use(minor)) {
		return -EBUSY;
	}

	const std::string devpath = std::string("/devices/virtual/misc/") + misc->name;
	for (const hostk::registration &r : hostk::g_registered) {
		if (r.dev->devpath == devpath) {
			// device_create() fails in sysfs; misc_register() hands it on.
			hostk::detail::klog("sysfs: cannot create duplicate filename '%s'", devpath.c_str());
			return -EEXIST;
		}
	}

	auto dev = std::make_unique<device>();
	dev->name = misc->name;
	dev->devpath = devpath;
	dev->subsystem = "misc";
	dev->major = hostk::misc_major;
	dev->minor = minor;
	device *raw = dev.get();
	misc->minor = minor;
	misc->this_device = raw;
	hostk::g_registered.push_back(hostk::registration{misc, std::move(dev), dynamic});
	hostk::detail::device_born(raw);
	guard.unlock();

	hostk::detail::kernel_uevent(raw, "add");
	return 0;
}

void misc_deregister(miscdevice *misc)
{
	std::unique_ptr<device> dev;
	{
		std::lock_guard guard(hostk::g_misc_lock);
		for (auto it = hostk::g_registered.begin(); it != hostk::g_registered.end(); ++it) {
			if (it->misc == misc) {
				dev = std::move(it->dev);
				hostk::g_registered.erase(it);
				break;
			}
		}
	}
	if (!dev) {
		hostk::detail::violation("misc_deregister of %s, which is not registered",
					 misc->name != nullptr ? misc->name : "(null)");
		return;
	}
	hostk::detail::kernel_uevent(dev.get(), "remove");
	// device_del() lets go of whatever devm memory the device still had.
	hostk::detail::devres_release_all(dev.get());
	hostk::detail::device_died(dev.get());
	std::lock_guard guard(hostk::g_misc_lock);
	hostk::g_graveyard.push_back(std::move(dev));
}

int simple_open(inode *inode, file *filp)
{
	(void)inode;
	(void)filp;
	return 0;
}

} // namespace kapi
