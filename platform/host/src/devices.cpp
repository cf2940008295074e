// SPDX-License-Identifier: GPL-2.0
// Which device objects exist. A pointer to one that is gone is never
// followed: the model asks here first.
#include "objects.h"

#include <mutex>
#include <set>

namespace hostk::detail {
namespace {

std::mutex g_devices_lock;
std::set<const kapi::device *> g_alive;

} // namespace

void device_born(const kapi::device *dev)
{
	std::lock_guard guard(g_devices_lock);
	g_alive.insert(dev);
}

void device_died(const kapi::device *dev)
{
	std::lock_guard guard(g_devices_lock);
	g_alive.erase(dev);
}

bool device_alive(const kapi::device *dev)
{
	std::lock_guard guard(g_devices_lock);
	return g_alive.count(dev) != 0;
}

std::vector<kapi::device *> alive_devices()
{
	std::lock_guard guard(g_devices_lock);
	std::vector<kapi::device *> out;
	for (const kapi::device *dev : g_alive)
		out.push_back(const_cast<kapi::device *>(dev));
	return out;
}

} // namespace hostk::detail
