// The escaped form of a caller's string in a log line, against the forms of
// the kernel's string_escape_mem() in lib/string_helpers.c (escape_space,
// escape_special, escape_hex) and the bytes a log line must never carry as
// themselves: the C0 controls and DEL.
#include "sensorevent/log_escape.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using log_escape::LOG_ESCAPED_MAX;

std::string escaped(const std::string &s, std::size_t cap = LOG_ESCAPED_MAX)
{
	std::vector<char> out(cap + 1, '#');
	const std::size_t len = log_escape::escape(out.data(), cap, s.c_str());
	EXPECT_LT(len, cap == 0 ? 1 : cap);
	if (cap == 0) {
		EXPECT_EQ(out[0], '#') << "nothing may be written with no room";
		return "";
	}
	EXPECT_EQ(out[len], '\0');
	EXPECT_EQ(out[cap], '#') << "written past the capacity";
	return std::string(out.data(), len);
}

// The kernel's ESCAPE_HEX form: '\\', 'x', hex_asc_hi(c), hex_asc_lo(c),
// both from "0123456789abcdef".
std::string hex_form(unsigned char c)
{
	char form[8];
	std::snprintf(form, sizeof(form), "\\x%02x", c);
	return form;
}

// Worked out at compile time: the driver's form is usable in constant
// expressions, so a fault in it can also stop the build.
constexpr std::array<char, 16> compile_time_form()
{
	std::array<char, 16> out{};
	log_escape::escape(out.data(), out.size(), "a\n\x1b\x7f");
	return out;
}
static_assert(compile_time_form()[0] == 'a' && compile_time_form()[1] == '\\' && compile_time_form()[2] == 'n' &&
	      compile_time_form()[3] == '\\' && compile_time_form()[4] == 'e' && compile_time_form()[5] == '\\' &&
	      compile_time_form()[6] == 'x' && compile_time_form()[7] == '7' && compile_time_form()[8] == 'f' &&
	      compile_time_form()[9] == '\0');

TEST(LogEscape, ControlCharactersTakeTheKernelsForms)
{
	// escape_space() and escape_special() of lib/string_helpers.c; every
	// other control character falls to escape_hex().
	struct Case {
		unsigned char c;
		const char *form;
	};
	const Case named[] = {
		{'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"}, {'\f', "\\f"}, {'\a', "\\a"}, {0x1b, "\\e"},
	};
	for (const Case &c : named) {
		SCOPED_TRACE(static_cast<int>(c.c));
		EXPECT_EQ(escaped(std::string(1, static_cast<char>(c.c))), c.form);
	}

	for (unsigned c = 0x01; c < 0x20; ++c) {
		bool is_named = false;
		for (const Case &n : named)
			is_named = is_named || n.c == c;
		if (is_named)
			continue;
		SCOPED_TRACE(c);
		EXPECT_EQ(escaped(std::string(1, static_cast<char>(c))), hex_form(static_cast<unsigned char>(c)));
	}
	EXPECT_EQ(escaped("\x7f"), "\\x7f");
	// Backspace has no form of its own in the kernel, nor does NUL's
	// neighbour SOH (the kernel's own log-level marker).
	EXPECT_EQ(escaped("\b"), "\\x08");
	EXPECT_EQ(escaped("\x01"), "\\x01");
	EXPECT_EQ(escaped("\x1f"), "\\x1f");
}

TEST(LogEscape, EveryOtherByteIsKeptAsItIs)
{
	// Printable ASCII, the backslash and the quote included (a string
	// without a control character logs exactly as it reads), and every byte
	// from 0x80 on, which is how UTF-8 reaches the log.
	std::string all;
	for (unsigned c = 0x20; c < 0x100; ++c) {
		if (c == 0x7f)
			continue;
		all += static_cast<char>(c);
		SCOPED_TRACE(c);
		EXPECT_FALSE(log_escape::is_control(static_cast<unsigned char>(c)));
		EXPECT_EQ(escaped(std::string(1, static_cast<char>(c))), std::string(1, static_cast<char>(c)));
	}
	EXPECT_EQ(escaped(all), all);
	EXPECT_FALSE(log_escape::has_control(all.c_str()));
	EXPECT_EQ(escaped("caf\xc3\xa9 \xe2\x82\xac"), "caf\xc3\xa9 \xe2\x82\xac");
	EXPECT_EQ(escaped("path=C:\\new \"x\""), "path=C:\\new \"x\"");
}

TEST(LogEscape, StringsAsTheyComeFromCallers)
{
	struct Case {
		const char *name;
		std::string str;
		std::string form;
	};
	const Case cases[] = {
		{"empty", "", ""},
		{"a status string", "tof_status=on", "tof_status=on"},
		{"trailing newline", "mode=debug\n", "mode=debug\\n"},
		{"a forged line", "probe_ok=1\nsensorevent: forged line from user space",
		 "probe_ok=1\\nsensorevent: forged line from user space"},
		{"carriage return", "a=1\rsensorevent: over it", "a=1\\rsensorevent: over it"},
		{"terminal colours", "c=\x1b[31mred\x1b[0m", "c=\\e[31mred\\e[0m"},
		{"nothing but controls", "\n\r\t\v\f\a\x1b\x01\x7f", "\\n\\r\\t\\v\\f\\a\\e\\x01\\x7f"},
		{"a control next to a hex digit",
		 "\x01"
		 "ab",
		 "\\x01ab"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(escaped(c.str), c.form);
		EXPECT_EQ(log_escape::has_control(c.str.c_str()), c.str != c.form);
	}
}

TEST(LogEscape, TheLongestStringFitsInItsEscapedFormWhole)
{
	// Every character of an event string in its longest form.
	const std::string str(ENVP_LENTH, '\x02');
	std::string want;
	for (std::size_t i = 0; i < ENVP_LENTH; ++i)
		want += "\\x02";
	EXPECT_EQ(escaped(str), want);
	EXPECT_EQ(want.size() + 1, LOG_ESCAPED_MAX);
}

TEST(LogEscape, ShortRoomEndsTheOutputBeforeAForm)
{
	struct Case {
		std::size_t cap;
		std::string form;
	};
	// "a\nb\x01" is "a\\nb\\x01" (8 characters) in full.
	const Case cases[] = {
		{0, ""}, {1, ""}, {2, "a"}, {3, "a"}, {4, "a\\n"}, {5, "a\\nb"}, {8, "a\\nb"}, {9, "a\\nb\\x01"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cap);
		EXPECT_EQ(escaped("a\nb\x01", c.cap), c.form);
	}
}

// The kernel's string_unescape() with UNESCAPE_ANY (lib/string_helpers.c),
// for the forms above: how a reader gets the caller's bytes back.
std::string kernel_unescape(const std::string &s)
{
	std::string out;
	for (std::size_t i = 0; i < s.size(); ++i) {
		if (s[i] != '\\' || i + 1 == s.size()) {
			out += s[i];
			continue;
		}
		const char n = s[i + 1];
		const std::string space = "nrtvf";
		const std::string space_to = "\n\r\t\v\f";
		if (space.find(n) != std::string::npos) {
			out += space_to[space.find(n)];
			++i;
		} else if (n == 'a' || n == 'e') {
			out += n == 'a' ? '\a' : '\x1b';
			++i;
		} else if (n == 'x' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
			std::size_t used = 0;
			const int v = std::stoi(s.substr(i + 2, 2), &used, 16);
			out += static_cast<char>(v);
			i += 1 + used;
		} else {
			out += s[i];
		}
	}
	return out;
}

TEST(LogEscape, AReaderGetsTheBytesBack)
{
	// Without a backslash of the caller's own the escaped form reads back
	// exactly; a literal backslash is kept as it is, so "\\n" typed by the
	// caller and a newline look the same in the log.
	const std::string strings[] = {
		"probe_ok=1\nsensorevent: forged line from user space",
		"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"
		"\x1a\x1b\x1c\x1d\x1e\x1f\x7f",
		"mode=debug\n",
		"\x1b[2J\x1b[Hclean",
	};
	for (const std::string &s : strings) {
		SCOPED_TRACE(s);
		EXPECT_EQ(kernel_unescape(escaped(s)), s);
	}
	EXPECT_EQ(escaped("a\\nb"), escaped("a\nb"));
}

} // namespace
