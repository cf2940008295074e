// SPDX-License-Identifier: GPL-2.0
// Sleeping mutexes: a real std::mutex in the opaque storage, with the
// owner recorded so that misuse is caught as the kernel's mutex debugging
// would catch it.
#include "kernel_api/mutex.h"
#include "hostk/mutexes.h"
#include "objects.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

namespace hostk {
namespace {

constexpr std::uint64_t mutex_magic = 0x6d75746578686b31ULL; // "mutexhk1"

struct host_mutex {
	std::uint64_t magic;
	const char *name;
	const void *key;
	std::atomic<std::thread::id> owner;
	std::mutex m;
};

static_assert(sizeof(host_mutex) <= sizeof(kapi::mutex::storage));
static_assert(alignof(host_mutex) <= alignof(kapi::mutex));

// Every initialised mutex and whether it is held, so that freeing memory
// that holds a locked mutex is noticed (lockdep's debug_check_no_locks_freed).
std::mutex g_registry_lock;
std::map<const void *, bool> g_held;
// Threads blocked in mutex_lock(), by the mutex's name.
std::map<std::string, int> g_waiters;
std::condition_variable g_waiters_changed;
// What the next unlock of a mutex runs, by the mutex's name.
std::map<std::string, std::function<void()>> g_after_unlock;

bool initialised(const kapi::mutex *lock)
{
	std::uint64_t magic;
	std::memcpy(&magic, lock->storage, sizeof(magic));
	return magic == mutex_magic;
}

host_mutex *as_host(kapi::mutex *lock)
{
	return std::launder(reinterpret_cast<host_mutex *>(lock->storage));
}

void set_held(const void *lock, bool held)
{
	std::lock_guard guard(g_registry_lock);
	g_held[lock] = held;
}

void count_waiter(const char *name, int delta)
{
	std::lock_guard guard(g_registry_lock);
	g_waiters[name != nullptr ? name : ""] += delta;
	g_waiters_changed.notify_all();
}

} // namespace

bool wait_for_mutex_waiter(const std::string &name, const std::function<bool()> &done)
{
	std::unique_lock guard(g_registry_lock);
	for (;;) {
		auto it = g_waiters.find(name);
		if (it != g_waiters.end() && it->second > 0)
			return true;
		if (done())
			return false;
		// done() turns true without a word to this side: look again now and then.
		g_waiters_changed.wait_for(guard, std::chrono::milliseconds(1));
	}
}

void after_unlock(const std::string &name, std::function<void()> handler)
{
	std::lock_guard guard(g_registry_lock);
	g_after_unlock[name] = std::move(handler);
}

// The handler armed for this name, taken off; empty when there is none.
std::function<void()> detail::take_after_unlock(const char *name)
{
	std::lock_guard guard(g_registry_lock);
	auto it = g_after_unlock.find(name != nullptr ? name : "");
	if (it == g_after_unlock.end())
		return {};
	std::function<void()> handler = std::move(it->second);
	g_after_unlock.erase(it);
	return handler;
}

void detail::check_no_locks_freed(const void *p, std::size_t size)
{
	const auto *begin = static_cast<const unsigned char *>(p);
	std::lock_guard guard(g_registry_lock);
	auto it = g_held.lower_bound(begin);
	while (it != g_held.end() && static_cast<const unsigned char *>(it->first) < begin + size) {
		if (it->second)
			violation("memory freed while it holds a locked mutex (%p)", it->first);
		it = g_held.erase(it);
	}
}

void detail::mutex_reset()
{
	std::lock_guard guard(g_registry_lock);
	g_held.clear();
	g_waiters.clear();
	g_after_unlock.clear();
}

} // namespace hostk

namespace kapi {

void __mutex_init(mutex *lock, const char *name, lock_class_key *key)
{
	if (hostk::initialised(lock) && hostk::as_host(lock)->owner.load() != std::thread::id{})
		hostk::detail::violation("__mutex_init of %s while it is locked", name);
	new (lock->storage) hostk::host_mutex{hostk::mutex_magic, name, key, {}, {}};
	hostk::set_held(lock, false);
}

void mutex_lock(mutex *lock)
{
	if (!hostk::initialised(lock)) {
		hostk::detail::violation("mutex_lock of an uninitialised mutex (%p)", static_cast<void *>(lock));
		return;
	}
	hostk::host_mutex *m = hostk::as_host(lock);
	if (m->owner.load() == std::this_thread::get_id()) {
		hostk::detail::violation("mutex_lock of %s by its owner: deadlock", m->name);
		return;
	}
	if (!m->m.try_lock()) {
		hostk::count_waiter(m->name, 1);
		m->m.lock();
		hostk::count_waiter(m->name, -1);
	}
	m->owner.store(std::this_thread::get_id());
	hostk::set_held(lock, true);
}

void mutex_unlock(mutex *lock)
{
	if (!hostk::initialised(lock)) {
		hostk::detail::violation("mutex_unlock of an uninitialised mutex (%p)", static_cast<void *>(lock));
		return;
	}
	hostk::host_mutex *m = hostk::as_host(lock);
	const std::thread::id owner = m->owner.load();
	if (owner == std::thread::id{}) {
		hostk::detail::violation("mutex_unlock of %s, which is not locked", m->name);
		return;
	}
	if (owner != std::this_thread::get_id()) {
		hostk::detail::violation("mutex_unlock of %s by a thread that does not hold it", m->name);
		return;
	}
	// Once unlocked, the mutex may be freed by whoever takes it next.
	const char *name = m->name;
	hostk::set_held(lock, false);
	m->owner.store(std::thread::id{});
	m->m.unlock();
	if (std::function<void()> handler = hostk::detail::take_after_unlock(name))
		handler();
}

} // namespace kapi
