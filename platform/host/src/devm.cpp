// SPDX-License-Identifier: GPL-2.0
// Device-managed allocations: devm_kmalloc() and devm_kfree(), and the
// release of what a device still holds when its driver lets go of it.
#include "hostk/devm.h"
#include "hostk/faults.h"
#include "kernel_api/memory.h"
#include "objects.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace hostk {
namespace {

// What fresh slab memory may hold: never rely on it being zero.
constexpr unsigned char garbage = 0x6b;
// Serves both as the alignment and as the rounding unit of each block, since aligned_alloc() wants
// a size that is a multiple of the alignment.
constexpr std::size_t kmalloc_align = 64;

std::mutex g_stats_lock;
devm_stats g_stats;

// Callers first take the record out of dev->devres, so a block reaches this once. The lock check
// needs the address range while the block still exists, hence before the free.
void release(const void *p, const detail::devres &res)
{
	detail::check_no_locks_freed(p, res.size);
	std::free(const_cast<void *>(p));
}

} // namespace

devm_stats devm_statistics()
{
	std::lock_guard guard(g_stats_lock);
	return g_stats;
}

// Swapping the map out under devres_lock leaves the device with no records, so a later
// devm_kfree() of one of these blocks is reported instead of freeing it twice. The blocks are then
// released without the lock held. They count as backstop_released, not as freed.
std::size_t detail::devres_release_all(kapi::device *dev)
{
	std::map<const void *, devres> left;
	{
		std::lock_guard guard(dev->devres_lock);
		left.swap(dev->devres);
	}
	for (const auto &[p, res] : left)
		release(p, res);
	std::lock_guard guard(g_stats_lock);
	g_stats.live -= left.size();
	g_stats.backstop_released += left.size();
	return left.size();
}

std::size_t detail::devres_count_of(const std::string &module)
{
	std::size_t n = 0;
	for (kapi::device *dev : alive_devices()) {
		std::lock_guard guard(dev->devres_lock);
		for (const auto &entry : dev->devres)
			n += entry.second.owner == module ? 1 : 0;
	}
	return n;
}

void detail::devm_reset()
{
	std::lock_guard guard(g_stats_lock);
	g_stats = devm_stats{};
}

} // namespace hostk

namespace kapi {

void *devm_kmalloc(device *dev, size_t size, gfp flags)
{
	// The return address must be read in this function itself: in a helper it would point back
	// here and not into the calling module. devres_count_of() later matches on this owner.
	const std::string owner = hostk::detail::module_of_address(__builtin_return_address(0));
	if (!hostk::detail::device_alive(dev)) {
		hostk::detail::violation("devm_kmalloc on a device that does not exist (%p)", static_cast<void *>(dev));
		return nullptr;
	}
	if (hostk::fault(hostk::fault_site::devm_kmalloc).check())
		return nullptr;
	if (size == 0)
		return nullptr;
	// Rounds up to whole units: size 100 gives 163 / 64 = 2 units, so 128 bytes, while size 64
	// stays 64. The record keeps the requested size, not the rounded one.
	const size_t rounded = (size + hostk::kmalloc_align - 1) / hostk::kmalloc_align * hostk::kmalloc_align;
	void *p = std::aligned_alloc(hostk::kmalloc_align, rounded);
	if (p == nullptr)
		return nullptr;
	const bool zero = (static_cast<unsigned>(flags) & static_cast<unsigned>(gfp::zero)) != 0;
	std::memset(p, zero ? 0 : hostk::garbage, size);
	{
		// The inner scope drops devres_lock before g_stats_lock is taken, so the two are not held
		// together.
		std::lock_guard guard(dev->devres_lock);
		dev->devres.emplace(p, hostk::detail::devres{size, owner});
	}
	std::lock_guard guard(hostk::g_stats_lock);
	++hostk::g_stats.live;
	++hostk::g_stats.allocated;
	return p;
}

void devm_kfree(device *dev, const void *p)
{
	if (p == nullptr)
		return;
	if (!hostk::detail::device_alive(dev)) {
		hostk::detail::violation("devm_kfree on a device that does not exist (%p)", static_cast<void *>(dev));
		return;
	}
	hostk::detail::devres res;
	{
		std::lock_guard guard(dev->devres_lock);
		auto it = dev->devres.find(p);
		if (it == dev->devres.end()) {
			hostk::detail::violation("devm_kfree(%s, %p): not a devm allocation of this device",
						 dev->name.c_str(), p);
			return;
		}
		// Copied before the erase, which invalidates the iterator; release() still needs the size.
		res = it->second;
		dev->devres.erase(it);
	}
	hostk::release(p, res);
	std::lock_guard guard(hostk::g_stats_lock);
	--hostk::g_stats.live;
	++hostk::g_stats.freed;
}

} // namespace kapi
