// SPDX-License-Identifier: GPL-2.0
// What the misc registry holds, as user space sees it in /dev and /sys.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hostk {

inline constexpr int misc_major = 10;

struct misc_info {
	std::string name;
	int minor = 0;
	std::string devpath; // "/devices/virtual/misc/<name>"
	std::string devnode; // "/dev/<name>"
};

[[nodiscard]] std::optional<misc_info> find_misc(const std::string &name);
[[nodiscard]] std::vector<misc_info> misc_devices();
// True while /dev/<name> exists.
[[nodiscard]] bool node_exists(const std::string &path);

// Runs hook once, at the start of the next misc_deregister(), in the
// caller's thread and with whatever locks the caller holds, before the
// device is taken off: a test orders other calls against that point.
void before_misc_deregister(std::function<void(const std::string &name)> hook);

// Frees the device objects of the misc devices deregistered so far. The
// model keeps them, dead, so that a stale this_device is caught as a
// violation; a long fuzzing run, which unbinds thousands of times a
// second, frees them between inputs (with no file open), and leaves a
// late use of one to ASan.
void forget_removed_misc_devices();

} // namespace hostk
