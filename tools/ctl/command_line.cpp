// SPDX-License-Identifier: GPL-2.0
#include "tools/ctl/command_line.h"

#include <cstdlib>

namespace ctl {

namespace {

// Turns argument words into a command, or into one line that says why they make none. parse first
// takes the options out and collects the remaining words, then matches the first of these against
// the subcommands and checks the operands after it. It leaves through done or fail, so a result
// carries either ok with a command or an error text. The tables of components and states serve
// both the check of set and the list from status_strings, which keeps the two in step.
constexpr const char *COMPONENTS[] = {"receiver", "tof", "speaker"};
constexpr const char *STATES[] = {"on", "off"};
constexpr const char *SUBCOMMANDS = "set, write, report, info, read, monitor, help";

// The auto parameter makes this a template, so an array arrives by reference with its length and
// the range-for can walk it. The match is exact, case included: "Tof" is not "tof".
bool one_of(const std::string &word, const auto &choices)
{
	for (const char *c : choices) {
		if (word == c)
			return true;
	}
	return false;
}

parse_result fail(std::string why)
{
	parse_result r;
	// ok keeps its default of false and cmd its defaults, so options read before the failure do
	// not reach the caller.
	r.error = std::move(why) + "; see sensorevent-ctl --help";
	return r;
}

parse_result done(command cmd)
{
	parse_result r;
	r.ok = true;
	r.cmd = std::move(cmd);
	return r;
}

// COUNT of monitor: a whole number of at least 1.
bool parse_count(const std::string &word, long *out)
{
	// Nine digits give at most 999999999, which fits even a 32-bit long, so strtol cannot
	// overflow.
	if (word.empty() || word.size() > 9)
		return false;
	for (char c : word) {
		// strtol alone would take a sign, leading spaces or trailing letters; here "+5" and "5x"
		// are refused.
		if (c < '0' || c > '9')
			return false;
	}
	*out = std::strtol(word.c_str(), nullptr, 10);
	return *out > 0;
}

} // namespace

const std::vector<std::string> &status_strings()
{
	// Built once, on the first call, and the reference stays valid afterwards. The order is
	// receiver_status=on, receiver_status=off, then the same pair for tof and speaker.
	static const std::vector<std::string> strings = [] {
		std::vector<std::string> out;
		for (const char *component : COMPONENTS) {
			for (const char *state : STATES)
				out.push_back(std::string(component) + "_status=" + state);
		}
		return out;
	}();
	return strings;
}

parse_result parse(const std::vector<std::string> &args)
{
	command cmd;
	std::vector<std::string> words;
	for (std::size_t i = 0; i < args.size(); ++i) {
		const std::string &a = args[i];
		// Help ends the parse at once, even among operands: "set tof --help" gives help. An error
		// found earlier wins, as in "--bogus --help".
		if (a == "--help" || a == "-h") {
			cmd.what = verb::help;
			return done(cmd);
		}
		if (a == "--device") {
			// The next word is the path whatever it looks like, so "--device --json" names a
			// device "--json".
			if (i + 1 == args.size() || args[i + 1].empty())
				return fail("--device needs a path, e.g. --device /dev/sensorevent");
			cmd.device = args[++i];
		} else if (a.rfind("--device=", 0) == 0 && a.size() > 9) {
			// "--device=" has nine characters, so the path starts at index 9.
			cmd.device = a.substr(9);
		} else if (a == "--json") {
			cmd.json = true;
		} else if (a.size() > 1 && a[0] == '-' && words.empty()) {
			return fail("unknown option " + a);
		} else {
			// After the subcommand, a word with a dash is an operand unless it is a known option:
			// "write -x" sends "-x".
			words.push_back(a);
		}
	}
	if (words.empty())
		return fail("no subcommand given; the subcommands are " + std::string(SUBCOMMANDS));

	const std::string &sub = words[0];
	std::size_t operands = words.size() - 1;
	// Checked only after the loop, because --json may stand before or after the subcommand.
	if (cmd.json && sub != "monitor")
		return fail("--json belongs to monitor");
	if (sub == "help") {
		if (operands != 0)
			return fail("help takes nothing");
		cmd.what = verb::help;
	} else if (sub == "write") {
		if (operands != 1)
			return fail("write takes one STRING, e.g. write tof_status=on");
		cmd.what = verb::write;
		// Passed on unchecked; the driver decides whether it takes the string.
		cmd.text = words[1];
	} else if (sub == "set") {
		if (operands != 2 || !one_of(words[1], COMPONENTS) || !one_of(words[2], STATES))
			return fail("set takes receiver|tof|speaker and on|off, e.g. set tof on");
		cmd.what = verb::set;
		cmd.text = words[1] + "_status=" + words[2];
	} else if (sub == "report") {
		if (operands != 0)
			return fail("report takes nothing");
		cmd.what = verb::report;
	} else if (sub == "info") {
		if (operands != 1)
			return fail("info takes one STRING, e.g. info camera_calibration=done");
		// size() counts bytes, so a two-byte UTF-8 character uses two of the 1023.
		if (words[1].size() > INFO_MAX)
			return fail("info STRING has " + std::to_string(words[1].size()) + " characters, at most " +
				    std::to_string(INFO_MAX) + " fit");
		cmd.what = verb::info;
		cmd.text = words[1];
	} else if (sub == "read") {
		if (operands != 0)
			return fail("read takes nothing");
		cmd.what = verb::read;
	} else if (sub == "monitor") {
		// Without a COUNT, cmd.count stays 0, which means no limit; an explicit 0 is refused by
		// parse_count.
		if (operands > 1 || (operands == 1 && !parse_count(words[1], &cmd.count)))
			return fail("monitor takes an optional COUNT of events, a whole number from 1");
		cmd.what = verb::monitor;
	} else {
		return fail("unknown subcommand " + sub + "; the subcommands are " + std::string(SUBCOMMANDS));
	}
	return done(cmd);
}

std::string usage()
{
	// The limit, default path and subcommands are spelled out in this text, so a change to
	// INFO_MAX, DEFAULT_DEVICE or SUBCOMMANDS must be repeated here.
	return "usage: sensorevent-ctl [--device PATH] SUBCOMMAND [ARGS]\n"
	       "\n"
	       "Talks to the sensorevent driver through its device node.\n"
	       "\n"
	       "subcommands:\n"
	       "  set receiver|tof|speaker on|off   announce a component's state (writes e.g. tof_status=on)\n"
	       "  write STRING                      write STRING as it is; the driver takes only\n"
	       "                                    receiver_status=on|off, tof_status=on|off, speaker_status=on|off\n"
	       "  report                            ioctl SENSOREVENT_REPORT_EVENT: broadcast sensorevent_report=true\n"
	       "  info STRING                       ioctl SENSOREVENT_INFO_EVENT: broadcast STRING (at most 1023 "
	       "characters)\n"
	       "  read                              print the last string once (the driver empties it)\n"
	       "  monitor [--json] [COUNT]          print the device's uevents, COUNT of them or until interrupted;\n"
	       "                                    --json: one object per line with time, action, devpath, key, "
	       "value;\n"
	       "                                    kill -USR1 prints how many were shown, ignored and lost\n"
	       "  help                              this text\n"
	       "\n"
	       "The strings are anyone's. read and monitor show them with \\\\ for a backslash, \\n \\r \\t \\v \\f\n"
	       "\\a \\e for those controls, \\xNN for any other control (C1 as UTF-8: \\xc2\\x80..\\xc2\\x9f) and for\n"
	       "each byte that is not UTF-8; every other character as it is. In --json strings, UTF-8 is kept\n"
	       "but for JSON's escapes (\\\" \\\\ \\n \\r \\t, else \\u00NN for C0, DEL and C1), and a byte 0xNN that\n"
	       "is not UTF-8 is \\udcNN, a lone surrogate, which stands for no character (in Python,\n"
	       ".encode(\"utf-8\", \"surrogateescape\") gives the bytes back).\n"
	       "\n"
	       "options:\n"
	       "  --device PATH   the device node (default /dev/sensorevent)\n"
	       "  --help, -h      this text\n"
	       "\n"
	       "Exit status: 0 on success, 1 when the driver or the system refused, 2 for a command line that\n"
	       "is not a command. Every failure prints one line with the cause and the remedy.\n";
}

} // namespace ctl
