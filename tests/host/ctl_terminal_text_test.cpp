// SPDX-License-Identifier: GPL-2.0
// What sensorevent-ctl shows on a terminal of another caller's string: its
// control characters in the forms of the kernel's string_escape_mem()
// (lib/string_helpers.c: ESCAPE_SPACE \n \r \t \v \f, ESCAPE_SPECIAL \a \e
// and \\ for the backslash, ESCAPE_HEX \xNN), the C1 controls of ECMA-48
// (U+0080 to U+009F) and bytes that are not UTF-8 as \xNN a byte,
// everything else as it is.
#include "byte_strings.h"
#include "tools/ctl/terminal_text.h"
#include "tools/ctl/uevent_record.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

namespace {

using namespace std::string_literals;

struct Shown {
	const char *name;
	std::string in;
	std::string out;
};

// A failing case shows its name and bytes, not the record's memory.
void PrintTo(const Shown &c, std::ostream *os)
{
	*os << c.name << " " << testing::PrintToString(c.in);
}

class CtlTerminalText : public ::testing::TestWithParam<Shown> {};

TEST_P(CtlTerminalText, ShowsControlCharactersEscaped)
{
	EXPECT_EQ(ctl::terminal_text(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
	Table, CtlTerminalText,
	::testing::Values(Shown{"Plain", "tof_status=on", "tof_status=on"},
			  Shown{"Newline", "a=1\nACTION=remove", "a=1\\nACTION=remove"},
			  Shown{"CarriageReturn", "a\rb", "a\\rb"}, Shown{"Tab", "a\tb", "a\\tb"},
			  Shown{"VerticalTab", "a\vb", "a\\vb"}, Shown{"FormFeed", "a\fb", "a\\fb"},
			  Shown{"Bell", "a\ab", "a\\ab"},
			  // A terminal's escape sequence: clear the screen, set the title.
			  Shown{"Escape", "\x1b[2J\x1b]0;pwned\x07", "\\e[2J\\e]0;pwned\\a"},
			  Shown{"Backspace", "ok\b\bno", "ok\\x08\\x08no"}, Shown{"Nul", "a\0b"s, "a\\x00b"},
			  Shown{"UnitSeparator", "a\x1f", "a\\x1f"}, Shown{"Delete", "a\x7f", "a\\x7f"},
			  // A backslash is \\, so the text \e is not an ESC.
			  Shown{"Backslash", "a\\nb", "a\\\\nb"}, Shown{"BackslashE", "\\e", "\\\\e"},
			  Shown{"SpaceKept", "a b", "a b"}, Shown{"TildeKept", "~", "~"},
			  Shown{"Utf8Kept", "caf\xc3\xa9", "caf\xc3\xa9"},
			  Shown{"Utf8FourKept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
			  Shown{"NoBreakSpaceKept", "\xc2\xa0", "\xc2\xa0"},
			  // C1 controls as UTF-8: CSI (U+009B) and the first and last.
			  Shown{"C1Csi",
				"\xc2\x9b"
				"2J",
				"\\xc2\\x9b2J"},
			  Shown{"C1First", "\xc2\x80", "\\xc2\\x80"}, Shown{"C1Last", "\xc2\x9f", "\\xc2\\x9f"},
			  // Bytes that are no UTF-8, the raw C1 controls among them.
			  Shown{"RawCsi",
				"\x9b"
				"2J",
				"\\x9b2J"},
			  Shown{"HighBytes", "\x80\x9f\xff", "\\x80\\x9f\\xff"}, Shown{"Latin1", "caf\xe9", "caf\\xe9"},
			  Shown{"Overlong", "\xc0\xaf", "\\xc0\\xaf"},
			  Shown{"LeadF5", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
			  Shown{"TruncatedAtEnd", "a\xe2\x82", "a\\xe2\\x82"}, Shown{"Empty", "", ""}),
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

// The text form read back as its forms say: \\ a backslash, \n \r \t \v
// \f \a \e their controls, \xNN the byte NN, any other character itself.
// nullopt for a backslash that starts none of these.
std::optional<std::string> bytes_of(const std::string &text)
{
	std::string out;
	for (std::size_t i = 0; i < text.size(); ++i) {
		if (text[i] != '\\') {
			out += text[i];
			continue;
		}
		if (++i == text.size())
			return std::nullopt;
		const char *letters = "\\nrtvfae";
		const char *meant = "\\\n\r\t\v\f\a\x1b";
		if (const char *at = std::strchr(letters, text[i]); text[i] != '\0' && at) {
			out += meant[at - letters];
			continue;
		}
		if (text[i] != 'x' || i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
		    !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
			return std::nullopt;
		out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
		i += 2;
	}
	return out;
}

// Two byte strings never show as one text: a real ESC and the two
// characters \e, a lone 0x9b and U+009B, a lone 0xe9 and U+00E9 each read
// back as what was sent.
TEST(CtlTerminalText, ReadsBackAsTheBytesItCameFrom)
{
	hostk_test::for_each_byte_string([](const std::string &bytes) {
		ASSERT_EQ(bytes_of(ctl::terminal_text(bytes)), bytes) << ctl::terminal_text(bytes);
	});
	EXPECT_NE(ctl::terminal_text("\x1b"), ctl::terminal_text("\\e"));
}

// What the text form prints is UTF-8 that a terminal acts on nowhere: no
// C0 control, no DEL, no C1 control as UTF-8 (C2 80 to C2 9F) and no byte
// outside a UTF-8 sequence, where a terminal not in UTF-8 mode reads 0x80
// to 0x9f as C1 controls.
TEST(CtlTerminalText, LeavesNothingATerminalActsOn)
{
	hostk_test::for_each_byte_string([](const std::string &bytes) {
		const std::string out = ctl::terminal_text(bytes);
		ASSERT_TRUE(hostk_test::is_utf8(out)) << out;
		for (std::size_t i = 0; i < out.size(); ++i) {
			const auto c = static_cast<unsigned char>(out[i]);
			const bool c1 =
				c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xa0;
			ASSERT_FALSE(c < 0x20 || c == 0x7f || c1) << out;
		}
	});
}

} // namespace
