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

// s as a JSON string literal (RFC 8259), quotes included, that keeps every
// byte string apart from every other. Well-formed UTF-8 is kept as it is,
// except the controls: C0 and DEL as \n \r \t or \u00XX, the C1 controls
// U+0080 to U+009F as \u0080 to \u009f. A byte that is not part of
// well-formed UTF-8, 0xNN, is written \udcNN: a lone low surrogate, which
// stands for no character, so it cannot be taken for one that was sent
// (a lone 0xe9 is \udce9, while the UTF-8 C3 A9 stays the two bytes of
// U+00E9). This is the surrogateescape of Python's codecs (PEP 383):
// json.loads(line)["value"].encode("utf-8", "surrogateescape") gives the
// bytes back.
std::string json_string(const std::string &s);

} // namespace ctl
