// SPDX-License-Identifier: GPL-2.0
// One uevent as the monitor prints it: parsed from the netlink message the
// kernel sends ("ACTION@DEVPATH", then NUL-separated KEY=value variables),
// and written as text or as one JSON object.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

struct uevent_record {
	std::string action;  // "change", "add", "remove"
	std::string devpath; // "/devices/virtual/misc/sensorevent"
	std::vector<std::string> vars;
	// The driver's own variable, split at its first '=': the one the
	// kernel places right after SUBSYSTEM= in a change event.
	std::optional<std::string> key;
	std::optional<std::string> value;
};

// nullopt for a message that is not a kernel uevent (libudev's, say).
std::optional<uevent_record> parse_uevent(const char *buf, std::size_t len);

// {"time":"2026-01-02T03:04:05.678Z","action":...,"devpath":...,"key":...,"value":...}
std::string to_json(const uevent_record &ev, const timespec &when);

// The text form: "uevent ACTION@DEVPATH" and one indented line per variable.
std::string to_text(const uevent_record &ev);

// s as a JSON string literal, quotes included.
std::string json_string(const std::string &s);

} // namespace ctl
