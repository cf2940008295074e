// SPDX-License-Identifier: GPL-2.0
// The uevent bus: every kobject_uevent_env() that succeeds reaches every
// live listener, in the order the kernel sent them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostk {

struct uevent {
	std::string action;  // "change"
	std::string devpath; // "/devices/virtual/misc/<name>"
	std::string subsystem;
	std::uint64_t seqnum = 0;
	// Every variable in the kernel's order: ACTION, DEVPATH, SUBSYSTEM, the
	// caller's extra strings, MAJOR, MINOR, DEVNAME (device nodes only), SEQNUM.
	std::vector<std::string> env;
	// The caller's extra strings alone, in order.
	std::vector<std::string> extra;

	// The value of KEY=value in env, if present.
	[[nodiscard]] std::optional<std::string> var(std::string_view key) const;
};

class uevent_listener final {
  public:
	// Receives the uevents whose action is action (all if empty).
	explicit uevent_listener(std::string action = {}) : action_(std::move(action)) {}

	[[nodiscard]] std::optional<uevent> next();
	[[nodiscard]] std::optional<uevent> wait(std::chrono::milliseconds timeout);
	std::vector<uevent> take_all(); // also drains
	[[nodiscard]] std::size_t pending() const;

	void deliver(const uevent &ev);
	[[nodiscard]] bool wants(std::string_view action) const { return action_.empty() || action_ == action; }

  private:
	const std::string action_;
	mutable std::mutex lock_;
	std::condition_variable cv_;
	std::deque<uevent> queue_;
};

// Listens until the returned pointer is dropped; to the uevents of one
// action ("change", "add", "remove", "bind", "unbind") if given one.
[[nodiscard]] std::shared_ptr<uevent_listener> subscribe(const std::string &action = {});

} // namespace hostk
