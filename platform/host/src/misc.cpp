// SPDX-License-Identifier: GPL-2.0
// The misc character device registry: minors, device objects, /dev nodes.
#include "hostk/misc.h"
#include "hostk/faults.h"
#include "objects.h"

#include <bitset>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace hostk {
namespace {

// drivers/char/misc.c of Linux 6.1: a bitmap of 128 dynamic minors, bit i
// standing for minor 127 - i, so the first free bit gives the highest free
// minor; none left is -EBUSY. A fixed minor takes no bit (it is only
// checked against the registered devices), and deregistration clears the
// bit of any minor below 128, however it was obtained.
constexpr int dynamic_minors = 128;

struct registration {
	kapi::miscdevice *misc;
	std::unique_ptr<kapi::device> dev;
	bool dynamic;
};

std::mutex g_misc_lock;
std::vector<registration> g_registered;
std::bitset<dynamic_minors> g_dynamic_bits;
std::function<void(const std::string &)> g_before_deregister;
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
	for (int i = 0; i < dynamic_minors; ++i) {
		if (!g_dynamic_bits.test(i)) {
			g_dynamic_bits.set(i);
			return dynamic_minors - i - 1;
		}
	}
	return -EBUSY;
}

void free_dynamic_bit(int minor)
{
	const int i = dynamic_minors - minor - 1;
	if (i >= 0 && i < dynamic_minors)
		g_dynamic_bits.reset(i);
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

void before_misc_deregister(std::function<void(const std::string &name)> hook)
{
	std::lock_guard guard(g_misc_lock);
	g_before_deregister = std::move(hook);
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
		g_dynamic_bits.reset();
		g_before_deregister = nullptr;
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

	// device_create() fails in sysfs on a name or a device number that is
	// taken (a dynamic minor that a fixed registration holds);
	// misc_register() gives the bit back and hands the error on.
	const std::string devpath = std::string("/devices/virtual/misc/") + misc->name;
	const std::string devlink = "/dev/char/" + std::to_string(hostk::misc_major) + ":" + std::to_string(minor);
	for (const hostk::registration &r : hostk::g_registered) {
		const bool same_name = r.dev->devpath == devpath;
		if (same_name || r.misc->minor == minor) {
			hostk::detail::klog("sysfs: cannot create duplicate filename '%s'",
					    same_name ? devpath.c_str() : devlink.c_str());
			if (dynamic)
				hostk::free_dynamic_bit(minor);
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
	std::function<void(const std::string &)> hook;
	{
		std::lock_guard guard(hostk::g_misc_lock);
		hook.swap(hostk::g_before_deregister);
	}
	if (hook)
		hook(misc->name != nullptr ? misc->name : "");

	std::unique_ptr<device> dev;
	{
		std::lock_guard guard(hostk::g_misc_lock);
		for (auto it = hostk::g_registered.begin(); it != hostk::g_registered.end(); ++it) {
			if (it->misc == misc) {
				dev = std::move(it->dev);
				hostk::free_dynamic_bit(misc->minor);
				// What kernel_api promises: the record asks for a
				// dynamic minor again, as it did at first.
				if (it->dynamic)
					misc->minor = MISC_DYNAMIC_MINOR;
				misc->this_device = nullptr;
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
