// SPDX-License-Identifier: GPL-2.0
// kobject_uevent_env() and the listeners it reaches.
#include "hostk/uevents.h"
#include "hostk/faults.h"
#include "kernel_api/uevent.h"
#include "objects.h"
#include <cerrno>

#include <algorithm>

namespace hostk {
namespace {

// The kernel's limits on one uevent's environment (UEVENT_NUM_ENVP,
// UEVENT_BUFFER_SIZE).
constexpr std::size_t uevent_num_envp = 64;
constexpr std::size_t uevent_buffer_size = 2048;

// Guards the listener list and the sequence number. It is taken before a listener's own lock, when
// an event is delivered.
std::mutex g_bus_lock;
// Weak pointers: a subscription lasts only as long as the subscriber keeps the listener.
std::vector<std::weak_ptr<uevent_listener>> g_listeners;
// Incremented before use, so the first event gets 1. uevents_reset() leaves it running.
std::uint64_t g_seqnum = 0;

// Returns null for a value outside the cases, which kobject_uevent_env() turns into -EINVAL.
const char *action_name(kapi::kobject_action action)
{
	switch (action) {
	case kapi::kobject_action::change:
		return "change";
	}
	return nullptr;
}

// Collects the variables under both limits. A refused variable leaves the builder unchanged, and
// send() gives up on the whole event.
struct env_builder {
	std::vector<std::string> vars;
	std::size_t used = 0;

	bool add(std::string var)
	{
		if (vars.size() >= uevent_num_envp) {
			detail::klog("add_uevent_var: too many keys");
			return false;
		}
		// The extra byte is the string's terminator: "ACTION=change" has 13 characters and uses
		// 14.
		if (used + var.size() + 1 > uevent_buffer_size) {
			detail::klog("add_uevent_var: buffer size too small");
			return false;
		}
		used += var.size() + 1;
		vars.push_back(std::move(var));
		return true;
	}
};

} // namespace

std::optional<std::string> uevent::var(std::string_view key) const
{
	// The '=' must follow the key directly, so "DEV" does not match "DEVPATH=...". A variable with
	// nothing after '=' yields an empty string, not nullopt.
	for (const std::string &v : env)
		if (v.size() > key.size() && v.compare(0, key.size(), key) == 0 && v[key.size()] == '=')
			return v.substr(key.size() + 1);
	return std::nullopt;
}

std::optional<uevent> uevent_listener::next()
{
	std::lock_guard guard(lock_);
	if (queue_.empty())
		return std::nullopt;
	uevent ev = std::move(queue_.front());
	queue_.pop_front();
	return ev;
}

std::optional<uevent> uevent_listener::wait(std::chrono::milliseconds timeout)
{
	std::unique_lock guard(lock_);
	// The predicate is tested before sleeping and after each wakeup, so a queued event returns at
	// once and a spurious wakeup does not end the wait.
	if (!cv_.wait_for(guard, timeout, [this] { return !queue_.empty(); }))
		return std::nullopt;
	uevent ev = std::move(queue_.front());
	queue_.pop_front();
	return ev;
}

std::vector<uevent> uevent_listener::take_all()
{
	std::lock_guard guard(lock_);
	std::vector<uevent> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
	queue_.clear();
	return out;
}

std::size_t uevent_listener::pending() const
{
	std::lock_guard guard(lock_);
	return queue_.size();
}

void uevent_listener::deliver(const uevent &ev)
{
	if (!wants(ev.action))
		return;
	{
		// The lock is dropped before notifying, so a woken waiter does not block on it straight
		// away.
		std::lock_guard guard(lock_);
		queue_.push_back(ev);
	}
	cv_.notify_all();
}

std::shared_ptr<uevent_listener> subscribe(const std::string &action)
{
	auto listener = std::make_shared<uevent_listener>(action);
	std::lock_guard guard(g_bus_lock);
	g_listeners.push_back(listener);
	return listener;
}

void detail::uevents_reset()
{
	std::lock_guard guard(g_bus_lock);
	// Drops only the entries whose listener is gone; live subscribers stay subscribed, with their
	// queues untouched.
	g_listeners.erase(std::remove_if(g_listeners.begin(), g_listeners.end(),
					 [](const std::weak_ptr<uevent_listener> &l) { return l.expired(); }),
			  g_listeners.end());
}

} // namespace hostk

namespace hostk::detail {
namespace {

int send(kapi::device *dev, const char *action, char *envp[], bool from_driver)
{
	uevent ev;
	env_builder env;
	{
		// Device objects that are gone stay in the model's graveyard, so
		// reading one here is safe; using one is the caller's fault.
		if (!device_alive(dev)) {
			violation("uevent %s on a device object that no longer exists (%p)", action,
				  static_cast<void *>(dev));
			return -ENODEV;
		}
		ev.devpath = dev->devpath;
		ev.subsystem = dev->subsystem;
	}
	ev.action = action;

	// The chain stops at the first refusal, and the ok tests below then skip the remaining
	// variables.
	bool ok = env.add("ACTION=" + ev.action) && env.add("DEVPATH=" + ev.devpath) &&
		  env.add("SUBSYSTEM=" + ev.subsystem);
	for (std::size_t i = 0; ok && envp != nullptr && envp[i] != nullptr; ++i) {
		ok = env.add(envp[i]);
		// extra holds only the caller's own strings, while env receives everything.
		if (ok)
			ev.extra.emplace_back(envp[i]);
	}
	// What dev_uevent() and the bus add.
	if (ok && dev->minor >= 0) {
		ok = env.add("MAJOR=" + std::to_string(dev->major)) && env.add("MINOR=" + std::to_string(dev->minor)) &&
		     env.add("DEVNAME=" + dev->name);
	}
	if (ok) {
		std::string driver;
		{
			// The driver name can change under devres_lock, so it is copied out and the lock is
			// released before the environment grows.
			std::lock_guard guard(dev->devres_lock);
			driver = dev->driver;
		}
		if (!driver.empty())
			ok = env.add("DRIVER=" + driver);
	}
	for (std::size_t i = 0; ok && i < dev->bus_vars.size(); ++i)
		ok = env.add(dev->bus_vars[i]);
	if (!ok)
		return -ENOMEM;

	// Checked once the environment is complete but before a sequence number is taken, so an
	// injected failure leaves no gap in the numbering.
	if (from_driver) {
		if (auto error = fault(fault_site::uevent).check())
			return *error;
	}

	std::lock_guard guard(g_bus_lock);
	ev.seqnum = ++g_seqnum;
	// SEQNUM counts against the limits too: after 63 variables it is the 64th and fits, after 64
	// the event fails with -ENOMEM.
	if (!env.add("SEQNUM=" + std::to_string(ev.seqnum)))
		return -ENOMEM;
	ev.env = std::move(env.vars);
	// Delivered under the bus lock: every listener sees one order.
	for (const auto &weak : g_listeners)
		if (auto l = weak.lock())
			l->deliver(ev);
	return 0;
}

} // namespace

// Nobody sees what the kernel sends on its own unless a listener wants
// that action: then it only takes a sequence number, as sent.
void kernel_uevent(kapi::device *dev, const char *action)
{
	{
		// Held only for the check: send() takes the same lock, which is not recursive, so the
		// block must end before the call.
		std::lock_guard guard(g_bus_lock);
		const bool heard = std::any_of(g_listeners.begin(), g_listeners.end(), [action](const auto &weak) {
			auto l = weak.lock();
			return l && l->wants(action);
		});
		if (!heard) {
			++g_seqnum;
			return;
		}
	}
	(void)send(dev, action, nullptr, false);
}

} // namespace hostk::detail

namespace kapi {

// Passes true for from_driver, so this path is open to fault injection, unlike kernel_uevent().
int kobject_uevent_env(device *dev, kobject_action action, char *envp[])
{
	const char *action_string = hostk::action_name(action);
	if (action_string == nullptr)
		return -EINVAL;
	return hostk::detail::send(dev, action_string, envp, true);
}

} // namespace kapi
