// SPDX-License-Identifier: GPL-2.0
// What sensorevent-ctl shows on a terminal of another caller's string: its
// control characters in the forms of the kernel's string_escape_mem()
// (lib/string_helpers.c: ESCAPE_SPACE \n \r \t \v \f, ESCAPE_SPECIAL \a \e,
// ESCAPE_HEX \xNN), everything else as it is.
#include "tools/ctl/terminal_text.h"
#include "tools/ctl/uevent_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct Shown {
	const char *name;
	std::string in;
	std::string out;
};

class CtlTerminalText : public ::testing::TestWithParam<Shown> {};

TEST_P(CtlTerminalText, ShowsControlCharactersEscaped)
{
	EXPECT_EQ(ctl::terminal_text(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Table, CtlTerminalText,
			 ::testing::Values(Shown{"Plain", "tof_status=on", "tof_status=on"},
					   Shown{"Newline", "a=1\nACTION=remove", "a=1\\nACTION=remove"},
					   Shown{"CarriageReturn", "a\rb", "a\\rb"}, Shown{"Tab", "a\tb", "a\\tb"},
					   Shown{"VerticalTab", "a\vb", "a\\vb"}, Shown{"FormFeed", "a\fb", "a\\fb"},
					   Shown{"Bell", "a\ab", "a\\ab"},
					   // A terminal's escape sequence: clear the screen, set the title.
					   Shown{"Escape", "\x1b[2J\x1b]0;pwned\x07", "\\e[2J\\e]0;pwned\\a"},
					   Shown{"Backspace", "ok\b\bno", "ok\\x08\\x08no"},
					   Shown{"Nul", "a\0b"s, "a\\x00b"}, Shown{"UnitSeparator", "a\x1f", "a\\x1f"},
					   Shown{"Delete", "a\x7f", "a\\x7f"}, Shown{"BackslashKept", "a\\nb", "a\\nb"},
					   Shown{"SpaceKept", "a b", "a b"}, Shown{"TildeKept", "~", "~"},
					   Shown{"Utf8Kept", "caf\xc3\xa9", "caf\xc3\xa9"},
					   Shown{"HighBytesKept", "\x80\x9b\xff", "\x80\x9b\xff"},
					   Shown{"Empty", "", ""}),
			 [](const auto &info) { return std::string(info.param.name); });

// The text form of monitor escapes each variable, so an info string with a
// newline shows as one line.
TEST(CtlTerminalText, MonitorTextShowsOneLinePerVariable)
{
	std::string m = "change@/d\0ACTION=change\0SUBSYSTEM=misc\0cam=ok\nACTION=remove\x1b[1A\0SEQNUM=7\0"s;
	auto ev = ctl::parse_uevent(m.data(), m.size());
	ASSERT_TRUE(ev);
	EXPECT_EQ(ctl::to_text(*ev),
		  "uevent change@/d\n  ACTION=change\n  SUBSYSTEM=misc\n  cam=ok\\nACTION=remove\\e[1A\n  SEQNUM=7\n");
}

} // namespace
