// SPDX-License-Identifier: GPL-2.0
// sensorevent-ctl's command line: what the user asked for, or why the
// words do not make a command. No device is touched here.
#pragma once

#include <string>
#include <vector>

namespace ctl {

inline constexpr const char *DEFAULT_DEVICE = "/dev/sensorevent";

// The longest info string: the driver reads ENVP_LENTH (1024) bytes and
// needs a NUL among them.
inline constexpr std::size_t INFO_MAX = 1023;

enum class verb { help, write, set, report, info, read, monitor };

struct command {
	verb what = verb::help;
	std::string text; // the string write, set or info sends
	std::string device = DEFAULT_DEVICE;
	bool json = false; // monitor: one JSON object per line
	long count = 0;	   // monitor: stop after this many events (0: never)
};

struct parse_result {
	bool ok = false;
	command cmd;
	std::string error; // one line, when !ok
};

parse_result parse(const std::vector<std::string> &args);

// The help text: every subcommand and option.
std::string usage();

// The six strings the driver accepts, in the order set composes them.
const std::vector<std::string> &status_strings();

} // namespace ctl
