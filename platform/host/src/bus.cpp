// SPDX-License-Identifier: GPL-2.0
// The platform bus: nodes of the device tree, drivers, matching, probe and
// remove. The driver-core lock guards the lists of nodes and drivers: held
// exclusively to add or remove a node or a driver (which probes or removes
// under it), shared by a sysfs bind or unbind, so that as in the kernel a
// bind of one device and an unbind of another run at the same time (a
// driver cannot go while its sysfs files are in use). The device lock
// keeps probe and remove of one device apart.
#include "hostk/bus.h"
#include "hostk/faults.h"
#include "objects.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace hostk {
namespace {

std::shared_mutex g_core_lock;
std::vector<std::unique_ptr<kapi::platform_device>> g_devices;
std::vector<kapi::platform_driver *> g_drivers;
std::vector<std::unique_ptr<kapi::platform_device>> g_graveyard;

bool entry_is_terminator(const kapi::of_device_id &id)
{
	return id.name[0] == '\0' && id.type[0] == '\0' && id.compatible[0] == '\0';
}

// of_driver_match_device(), then platform_match()'s fallback on names.
bool matches(const kapi::platform_driver *drv, const kapi::platform_device *pdev)
{
	for (const kapi::of_device_id *id = drv->driver.of_match_table; id != nullptr && !entry_is_terminator(*id);
	     ++id) {
		const bool name_ok = id->name[0] == '\0' || pdev->dev.name == id->name;
		const bool type_ok = id->type[0] == '\0'; // our nodes have no device_type
		const bool compat_ok = id->compatible[0] == '\0' || pdev->compatible == id->compatible;
		if (name_ok && type_ok && compat_ok)
			return true;
	}
	return drv->driver.name != nullptr && pdev->dev.name == drv->driver.name;
}

kapi::platform_device *find_device(const std::string &name)
{
	for (auto &pdev : g_devices)
		if (pdev->dev.name == name)
			return pdev.get();
	return nullptr;
}

kapi::platform_driver *find_driver(const std::string &name)
{
	for (kapi::platform_driver *drv : g_drivers)
		if (drv->driver.name != nullptr && name == drv->driver.name)
			return drv;
	return nullptr;
}

void set_driver(kapi::platform_device *pdev, kapi::platform_driver *drv)
{
	std::lock_guard guard(pdev->dev.devres_lock);
	pdev->driver = drv;
	pdev->dev.driver = drv != nullptr ? drv->driver.name : "";
}

// really_probe(): the driver is set while probe runs; a failed probe
// leaves the device unbound and its devm memory released.
int probe(kapi::platform_driver *drv, kapi::platform_device *pdev)
{
	std::lock_guard device_guard(pdev->lock);
	if (pdev->driver != nullptr)
		return -EBUSY;
	set_driver(pdev, drv);
	const int ret = drv->probe != nullptr ? drv->probe(pdev) : 0;
	if (ret != 0) {
		set_driver(pdev, nullptr);
		detail::devres_release_all(&pdev->dev);
		if (ret != -ENODEV && ret != -ENXIO)
			detail::klog("%s: probe of %s failed with error %d", drv->driver.name, pdev->dev.name.c_str(),
				     ret);
		return ret;
	}
	detail::kernel_uevent(&pdev->dev, "bind");
	return 0;
}

// __device_release_driver(): remove, then the backstop release of devm
// memory. False if the device was not bound (to only, when given).
bool release(kapi::platform_device *pdev, const kapi::platform_driver *only = nullptr)
{
	std::lock_guard device_guard(pdev->lock);
	kapi::platform_driver *drv = pdev->driver;
	if (drv == nullptr || (only != nullptr && drv != only))
		return false;
	if (drv->remove != nullptr && drv->remove(pdev) != 0)
		detail::klog("%s %s: remove callback returned a non-zero value. This will be ignored.",
			     drv->driver.name, pdev->dev.name.c_str());
	detail::devres_release_all(&pdev->dev);
	set_driver(pdev, nullptr);
	detail::kernel_uevent(&pdev->dev, "unbind");
	return true;
}

// bus_probe_device(): the first matching driver that binds keeps it.
void attach_any(kapi::platform_device *pdev)
{
	for (kapi::platform_driver *drv : std::vector(g_drivers))
		if (pdev->driver == nullptr && matches(drv, pdev) && probe(drv, pdev) == 0)
			return;
}

int remove_node_locked(const std::string &name);

} // namespace

int add_node(const std::string &name, const std::string &compatible)
{
	std::lock_guard guard(g_core_lock);
	if (find_device(name) != nullptr)
		return -EEXIST;
	auto pdev = std::make_unique<kapi::platform_device>();
	pdev->dev.name = name;
	pdev->dev.devpath = "/devices/platform/" + name;
	pdev->dev.subsystem = "platform";
	pdev->dev.bus_vars = {"OF_NAME=" + name, "OF_FULLNAME=/" + name, "OF_COMPATIBLE_0=" + compatible,
			      "OF_COMPATIBLE_N=1", "MODALIAS=of:N" + name + "T(null)C" + compatible};
	pdev->compatible = compatible;
	kapi::platform_device *raw = pdev.get();
	g_devices.push_back(std::move(pdev));
	detail::device_born(&raw->dev);
	detail::kernel_uevent(&raw->dev, "add");
	attach_any(raw);
	return 0;
}

namespace {

int remove_node_locked(const std::string &name)
{
	kapi::platform_device *pdev = find_device(name);
	if (pdev == nullptr)
		return -ENODEV;
	release(pdev);
	detail::kernel_uevent(&pdev->dev, "remove");
	detail::device_died(&pdev->dev);
	for (auto it = g_devices.begin(); it != g_devices.end(); ++it) {
		if (it->get() == pdev) {
			g_graveyard.push_back(std::move(*it));
			g_devices.erase(it);
			break;
		}
	}
	return 0;
}

} // namespace

int remove_node(const std::string &name)
{
	std::lock_guard guard(g_core_lock);
	return remove_node_locked(name);
}

int bind(const std::string &driver, const std::string &device)
{
	std::shared_lock guard(g_core_lock);
	kapi::platform_driver *drv = find_driver(driver);
	kapi::platform_device *pdev = find_device(device);
	if (drv == nullptr || pdev == nullptr || !matches(drv, pdev))
		return -ENODEV;
	return probe(drv, pdev);
}

int unbind(const std::string &driver, const std::string &device)
{
	std::shared_lock guard(g_core_lock);
	kapi::platform_driver *drv = find_driver(driver);
	kapi::platform_device *pdev = find_device(device);
	if (drv == nullptr || pdev == nullptr)
		return -ENODEV;
	return release(pdev, drv) ? 0 : -ENODEV;
}

std::optional<std::string> bound_driver(const std::string &device)
{
	std::shared_lock guard(g_core_lock);
	kapi::platform_device *pdev = find_device(device);
	if (pdev == nullptr)
		return std::nullopt;
	std::lock_guard devres_guard(pdev->dev.devres_lock);
	if (pdev->driver == nullptr)
		return std::nullopt;
	return std::string(pdev->driver->driver.name);
}

bool driver_registered(const std::string &driver)
{
	std::shared_lock guard(g_core_lock);
	return find_driver(driver) != nullptr;
}

std::vector<std::string> registered_drivers()
{
	std::shared_lock guard(g_core_lock);
	std::vector<std::string> out;
	for (kapi::platform_driver *drv : g_drivers)
		out.emplace_back(drv->driver.name != nullptr ? drv->driver.name : "");
	return out;
}

std::vector<std::string> nodes()
{
	std::shared_lock guard(g_core_lock);
	std::vector<std::string> out;
	for (const auto &pdev : g_devices)
		out.push_back(pdev->dev.name);
	return out;
}

std::size_t detail::bus_leftovers_of(const kapi::module *mod, const std::string &name)
{
	std::shared_lock guard(g_core_lock);
	std::size_t n = 0;
	for (kapi::platform_driver *drv : g_drivers) {
		if (drv->driver.owner == mod) {
			violation("module %s unloaded with platform driver %s still registered", name.c_str(),
				  drv->driver.name);
			++n;
		}
	}
	return n;
}

void detail::bus_reset()
{
	std::lock_guard guard(g_core_lock);
	while (!g_devices.empty())
		remove_node_locked(g_devices.front()->dev.name);
	for (kapi::platform_driver *drv : g_drivers)
		violation("platform driver %s still registered at reset", drv->driver.name);
	g_drivers.clear();
	g_graveyard.clear();
}

} // namespace hostk

namespace kapi {

device *platform_device_dev(platform_device *pdev)
{
	return &pdev->dev;
}

int __platform_driver_register(platform_driver *drv, module *owner)
{
	if (auto error = hostk::fault(hostk::fault_site::platform_driver_register).check())
		return *error;
	std::lock_guard guard(hostk::g_core_lock);
	if (drv->driver.name == nullptr) {
		hostk::detail::violation("__platform_driver_register of a driver without a name");
		return -EINVAL;
	}
	if (hostk::find_driver(drv->driver.name) != nullptr) {
		hostk::detail::klog("Error: Driver '%s' is already registered, aborting...", drv->driver.name);
		return -EBUSY;
	}
	drv->driver.owner = owner;
	hostk::g_drivers.push_back(drv);
	// driver_attach(): every unbound device that matches is probed.
	std::vector<platform_device *> devices;
	for (auto &pdev : hostk::g_devices)
		devices.push_back(pdev.get());
	for (platform_device *pdev : devices)
		if (pdev->driver == nullptr && hostk::matches(drv, pdev))
			(void)hostk::probe(drv, pdev);
	return 0;
}

void platform_driver_unregister(platform_driver *drv)
{
	std::lock_guard guard(hostk::g_core_lock);
	auto it = std::find(hostk::g_drivers.begin(), hostk::g_drivers.end(), drv);
	if (it == hostk::g_drivers.end()) {
		hostk::detail::violation("platform_driver_unregister of %s, which is not registered",
					 drv->driver.name != nullptr ? drv->driver.name : "(null)");
		return;
	}
	for (auto &pdev : hostk::g_devices)
		if (pdev->driver == drv)
			hostk::release(pdev.get());
	hostk::g_drivers.erase(std::find(hostk::g_drivers.begin(), hostk::g_drivers.end(), drv));
}

} // namespace kapi
