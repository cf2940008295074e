// SPDX-License-Identifier: GPL-2.0
// sensorevent-ctl's command line: which words make which command, and the
// one line that says why the others do not. The six strings that set can
// compose are checked against the driver itself on the host model.
#include "driver_helpers.h"
#include "fixture.h"
#include "tools/ctl/command_line.h"
#include "tools/ctl/terminal_text.h"
#include "tools/ctl/uevent_record.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

using ctl::verb;
using Args = std::vector<std::string>;

// One command line and everything parse() must make of it. Each row states all the fields, so an
// option that leaks into a field it does not belong to fails the row too. The name becomes the
// test's suffix, so it has to be unique in the table and made of characters GoogleTest allows in a
// test name.
struct Accepted {
	const char *name;
	Args args;
	// The words after the program name; parse() gets no argv[0].
	verb what;
	// The string meant for the driver: the operand of write and info, the composed string of set,
	// and empty for the other verbs.
	std::string text;
	std::string device;
	bool json;
	// The COUNT given to monitor; 0 stands for none given, which cannot be confused with a request
	// because "monitor 0" is refused.
	long count;
};

class CtlAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(CtlAccepts, ParsesToTheCommand)
{
	const Accepted &c = GetParam();
	auto r = ctl::parse(c.args);
	// Stops here on a refusal, printing the parser's reason, as the fields of a failed parse say
	// nothing.
	ASSERT_TRUE(r.ok) << r.error;
	EXPECT_EQ(r.cmd.what, c.what);
	EXPECT_EQ(r.cmd.text, c.text);
	EXPECT_EQ(r.cmd.device, c.device);
	EXPECT_EQ(r.cmd.json, c.json);
	EXPECT_EQ(r.cmd.count, c.count);
	EXPECT_TRUE(r.error.empty());
}

// The path expected whenever a row gives no --device.
const std::string kDev = "/dev/sensorevent";
// The longest string info accepts, 1023 characters; the refusal table tries one more, so the two
// rows pin the limit from both sides.
const std::string kInfoMax(ctl::INFO_MAX, 'x');

// Options are tried before and after the subcommand, since parse() takes them in either place.
// "write --help" has no STRING and would be refused on its own, but help takes precedence. The
// trailing space in "tof_status=on " must survive, because write passes its operand on untrimmed.
INSTANTIATE_TEST_SUITE_P(
	Table, CtlAccepts,
	::testing::Values(
		Accepted{"HelpOption", {"--help"}, verb::help, "", kDev, false, 0},
		Accepted{"HelpShort", {"-h"}, verb::help, "", kDev, false, 0},
		Accepted{"HelpWord", {"help"}, verb::help, "", kDev, false, 0},
		Accepted{"HelpWinsOverErrors", {"write", "--help"}, verb::help, "", kDev, false, 0},
		Accepted{"Write", {"write", "tof_status=on"}, verb::write, "tof_status=on", kDev, false, 0},
		Accepted{"WriteKeepsTheBytes",
			 {"write", "tof_status=on "},
			 verb::write,
			 "tof_status=on ",
			 kDev,
			 false,
			 0},
		Accepted{"SetReceiverOn", {"set", "receiver", "on"}, verb::set, "receiver_status=on", kDev, false, 0},
		Accepted{"SetTofOff", {"set", "tof", "off"}, verb::set, "tof_status=off", kDev, false, 0},
		Accepted{"SetSpeakerOn", {"set", "speaker", "on"}, verb::set, "speaker_status=on", kDev, false, 0},
		Accepted{"Report", {"report"}, verb::report, "", kDev, false, 0},
		Accepted{"Info", {"info", "camera=done"}, verb::info, "camera=done", kDev, false, 0},
		Accepted{"InfoOfTheLongestLength", {"info", kInfoMax}, verb::info, kInfoMax, kDev, false, 0},
		Accepted{"Read", {"read"}, verb::read, "", kDev, false, 0},
		Accepted{"Monitor", {"monitor"}, verb::monitor, "", kDev, false, 0},
		Accepted{"MonitorCount", {"monitor", "3"}, verb::monitor, "", kDev, false, 3},
		Accepted{"MonitorJson", {"monitor", "--json"}, verb::monitor, "", kDev, true, 0},
		Accepted{"MonitorJsonAfter", {"monitor", "2", "--json"}, verb::monitor, "", kDev, true, 2},
		Accepted{"DeviceFirst", {"--device", "/tmp/se", "read"}, verb::read, "", "/tmp/se", false, 0},
		Accepted{"DeviceAfter",
			 {"set", "tof", "on", "--device", "/tmp/se"},
			 verb::set,
			 "tof_status=on",
			 "/tmp/se",
			 false,
			 0},
		Accepted{"DeviceEquals", {"--device=/tmp/se", "report"}, verb::report, "", "/tmp/se", false, 0}),
	[](const auto &info) { return std::string(info.param.name); });

// A command line that parse() must turn down, with the exact message expected, both suffixes
// included.
struct Refused {
	const char *name;
	Args args;
	std::string error;
};

class CtlRefuses : public ::testing::TestWithParam<Refused> {};

// The message is compared whole, so rewording an error in the parser means changing its row here.
// The newline check also holds the table to one-line messages.
TEST_P(CtlRefuses, SaysWhyAndWhereToLook)
{
	const Refused &c = GetParam();
	auto r = ctl::parse(c.args);
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.error, c.error);
	EXPECT_EQ(r.error.find('\n'), std::string::npos) << "one line";
}

// Follows only the errors about a missing or unknown subcommand; kSee ends every message.
const std::string kSubs = "; the subcommands are set, write, report, info, read, monitor, help";
const std::string kSee = "; see sensorevent-ctl --help";

// A missing and an empty --device path get the same answer, and a lone "--device /tmp/se" still
// counts as no subcommand. "-1" after monitor is reported as a bad COUNT, not as an unknown
// option.
INSTANTIATE_TEST_SUITE_P(
	Table, CtlRefuses,
	::testing::Values(
		Refused{"Nothing", {}, "no subcommand given" + kSubs + kSee},
		Refused{"OnlyADevice", {"--device", "/tmp/se"}, "no subcommand given" + kSubs + kSee},
		Refused{"Unknown", {"status"}, "unknown subcommand status" + kSubs + kSee},
		Refused{"UnknownOption", {"--verbose", "read"}, "unknown option --verbose" + kSee},
		Refused{"DeviceWithoutPath",
			{"read", "--device"},
			"--device needs a path, e.g. --device /dev/sensorevent" + kSee},
		Refused{"DeviceEmptyPath",
			{"--device", "", "read"},
			"--device needs a path, e.g. --device /dev/sensorevent" + kSee},
		Refused{"WriteWithoutString", {"write"}, "write takes one STRING, e.g. write tof_status=on" + kSee},
		Refused{"WriteTwoStrings",
			{"write", "a", "b"},
			"write takes one STRING, e.g. write tof_status=on" + kSee},
		Refused{"SetUnknownComponent",
			{"set", "camera", "on"},
			"set takes receiver|tof|speaker and on|off, e.g. set tof on" + kSee},
		Refused{"SetUnknownState",
			{"set", "tof", "maybe"},
			"set takes receiver|tof|speaker and on|off, e.g. set tof on" + kSee},
		Refused{"SetCaseMatters",
			{"set", "TOF", "on"},
			"set takes receiver|tof|speaker and on|off, e.g. set tof on" + kSee},
		Refused{"SetOneWord",
			{"set", "tof"},
			"set takes receiver|tof|speaker and on|off, e.g. set tof on" + kSee},
		Refused{"HelpWithWord", {"help", "set"}, "help takes nothing" + kSee},
		Refused{"ReportWithWord", {"report", "now"}, "report takes nothing" + kSee},
		Refused{"ReadWithWord", {"read", "all"}, "read takes nothing" + kSee},
		Refused{"InfoTooLong",
			{"info", std::string(ctl::INFO_MAX + 1, 'x')},
			"info STRING has 1024 characters, at most 1023 fit" + kSee},
		Refused{"MonitorZero",
			{"monitor", "0"},
			"monitor takes an optional COUNT of events, a whole number from 1" + kSee},
		Refused{"MonitorNotANumber",
			{"monitor", "3x"},
			"monitor takes an optional COUNT of events, a whole number from 1" + kSee},
		Refused{"MonitorNegative",
			{"monitor", "-1"},
			"monitor takes an optional COUNT of events, a whole number from 1" + kSee},
		Refused{"JsonOutsideMonitor", {"read", "--json"}, "--json belongs to monitor" + kSee}),
	[](const auto &info) { return std::string(info.param.name); });

// Looks for the synopses word for word, so a changed operand name or spacing in the help has to be
// changed here as well.
TEST(CtlUsage, NamesEverySubcommandAndOption)
{
	const std::string text = ctl::usage();
	for (const char *word : {"set receiver|tof|speaker on|off", "write STRING", "report", "info STRING", "read",
				 "monitor [--json] [COUNT]", "help", "--device PATH", "--help"}) {
		EXPECT_NE(text.find(word), std::string::npos) << word;
	}
}

// True when s is pattern with each N a lower-case hex digit.
bool matches(std::string_view pattern, std::string_view s)
{
	// Equal lengths let one index serve both strings in the loop below.
	if (pattern.size() != s.size())
		return false;
	for (std::size_t i = 0; i < s.size(); ++i) {
		const bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
		// N is a placeholder only in the pattern: \xNN matches \x9b but not \x9B, and any other
		// character must be equal.
		if (pattern[i] == 'N' ? !hex : pattern[i] != s[i])
			return false;
	}
	return true;
}

// The help names each form in which read and monitor show a caller's
// bytes, and each form named is the one they print.
TEST(CtlUsage, NamesTheFormsTheStringsAreShownIn)
{
	// Ties a phrase of the help to real output of the function that does the escaping.
	struct Form {
		const char *in_help;
		const char *pattern; // what is printed, N for a hex digit
		std::string shown;   // what is printed for a case of it
	};
	const Form forms[] = {
		{"\\\\ for a backslash", "\\\\", ctl::terminal_text("\\")},
		{"\\a \\e for those controls", "\\e", ctl::terminal_text("\x1b")},
		{"\\xNN for any other control", "\\xNN", ctl::terminal_text("\x01")},
		{"\\xNN for any other control", "\\xNN", ctl::terminal_text("\x9b")},
		{"\\xc2\\x80..\\xc2\\x9f", "\\xc2\\x80..\\xc2\\x9f",
		 ctl::terminal_text("\xc2\x80") + ".." + ctl::terminal_text("\xc2\x9f")},
		{"is \\udcNN", "\"\\udcNN\"", ctl::json_string("\xe9")},
		{"\\u00NN for C0, DEL and C1", "\"\\u00NN\"", ctl::json_string("\xc2\x9b")},
		{"\\u00NN for C0, DEL and C1", "\"\\u00NN\"", ctl::json_string("\x7f")},
	};
	const std::string text = ctl::usage();
	for (const Form &f : forms) {
		EXPECT_NE(text.find(f.in_help), std::string::npos) << f.in_help;
		// Checks the shape only: which hex digits appear is not compared.
		EXPECT_TRUE(matches(f.pattern, f.shown)) << f.pattern << " vs " << f.shown;
	}
}

// The vectors are compared in order, so swapping two entries fails even with the same six strings.
TEST(CtlStatusStrings, AreTheSixInTheDriversOrder)
{
	EXPECT_EQ(ctl::status_strings(),
		  (std::vector<std::string>{"receiver_status=on", "receiver_status=off", "tof_status=on",
					    "tof_status=off", "speaker_status=on", "speaker_status=off"}));
}

// What set composes is what the driver takes: each of them goes out as a
// uevent through the real handler on the host model.
using CtlAgainstDriver = hostk_test::DriverTest;

// Runs each composed string from parse() into the driver's write handler, so a spelling that
// differs between tool and driver shows up here.
TEST_F(CtlAgainstDriver, EverySetCommandIsAcceptedByTheDriver)
{
	int fd = open_device();
	for (const char *component : {"receiver", "tof", "speaker"}) {
		for (const char *state : {"on", "off"}) {
			auto r = ctl::parse({"set", component, state});
			ASSERT_TRUE(r.ok) << r.error;
			SCOPED_TRACE(r.cmd.text);
			// The driver must take the full length; the string is written without a newline or
			// NUL.
			EXPECT_EQ(hostk_test::write_bytes(fd, r.cmd.text), static_cast<long long>(r.cmd.text.size()));
			auto events = change_events();
			// One event per write: this relies on change_events() handing over only what came
			// since its last call, or the second pass would count two.
			ASSERT_EQ(events.size(), 1U);
			EXPECT_EQ(events[0].extra, std::vector<std::string>{r.cmd.text});
		}
	}
}

} // namespace
