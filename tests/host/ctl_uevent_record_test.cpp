// SPDX-License-Identifier: GPL-2.0
// What sensorevent-ctl monitor makes of a netlink message, and the JSON it
// prints for it.
#include "byte_strings.h"
#include "tools/ctl/uevent_record.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace {

// A message as the kernel sends it: NUL after every field.
std::string message(std::initializer_list<std::string> fields)
{
	std::string out;
	// Each field gets its own NUL, the last one included, so {"a", "b"} becomes the four bytes a,
	// NUL, b, NUL. A test that needs an unterminated field has to append it by hand.
	for (const auto &f : fields)
		out += f + '\0';
	return out;
}

std::optional<ctl::uevent_record> parse(const std::string &m)
{
	// The size goes along because the message has NULs in its middle and a C string would end at
	// the first. Callers pass a temporary that is gone once the parse statement ends, so the
	// checks after it need a record that owns its text.
	return ctl::parse_uevent(m.data(), m.size());
}

// The 123456789 nanoseconds must show as .123. Cutting and rounding to milliseconds agree for this
// value, so the JSON checks do not tell them apart.
constexpr timespec kWhen = {1766427540, 123456789}; // 2025-12-22T18:19:00.123Z

TEST(CtlUevent, ChangeCarriesTheDriversVariableAsKeyAndValue)
{
	auto ev = parse(message({"change@/devices/virtual/misc/sensorevent", "ACTION=change",
				 "DEVPATH=/devices/virtual/misc/sensorevent", "SUBSYSTEM=misc", "tof_status=on",
				 "MAJOR=10", "MINOR=124", "DEVNAME=sensorevent", "SEQNUM=812"}));
	ASSERT_TRUE(ev);
	EXPECT_EQ(ev->action, "change");
	EXPECT_EQ(ev->devpath, "/devices/virtual/misc/sensorevent");
	EXPECT_EQ(ev->key, "tof_status");
	EXPECT_EQ(ev->value, "on");
	// The whole object is compared, so member order and the lack of spaces count too. MAJOR,
	// MINOR, DEVNAME and SEQNUM are in the message but must not reach the JSON.
	EXPECT_EQ(ctl::to_json(*ev, kWhen), "{\"time\":\"2025-12-22T18:19:00.123Z\",\"action\":\"change\","
					    "\"devpath\":\"/devices/virtual/misc/sensorevent\","
					    "\"key\":\"tof_status\",\"value\":\"on\"}");
}

// The variable is found by its place, not its name: an info string that
// looks like one of the kernel's variables is still the driver's.
TEST(CtlUevent, TheVariableAfterSubsystemIsTheDriversWhateverItsName)
{
	auto ev = parse(message({"change@/devices/virtual/misc/sensorevent", "ACTION=change",
				 "DEVPATH=/devices/virtual/misc/sensorevent", "SUBSYSTEM=misc", "DEVNAME=fake=1",
				 "MAJOR=10", "MINOR=124", "DEVNAME=sensorevent", "SEQNUM=9"}));
	ASSERT_TRUE(ev);
	EXPECT_EQ(ev->key, "DEVNAME");
	// The split is at the first '=', so the second one stays in the value. The later
	// DEVNAME=sensorevent must not replace this pair.
	EXPECT_EQ(ev->value, "fake=1");
}

TEST(CtlUevent, AnInfoStringWithoutEqualsHasANullValue)
{
	auto ev = parse(
		message({"change@/devices/virtual/misc/sensorevent", "ACTION=change",
			 "DEVPATH=/devices/virtual/misc/sensorevent", "SUBSYSTEM=misc", "calibrated", "SEQNUM=9"}));
	ASSERT_TRUE(ev);
	EXPECT_EQ(ev->key, "calibrated");
	// A missing '=' leaves the value unset, which is not the same as an empty value.
	EXPECT_FALSE(ev->value);
	// The closing brace in the pattern pins value as the last member, and null must stand without
	// quotes.
	EXPECT_NE(ctl::to_json(*ev, kWhen).find("\"key\":\"calibrated\",\"value\":null}"), std::string::npos);
}

TEST(CtlUevent, AddAndRemoveHaveNoKey)
{
	// MAJOR=10 comes right after SUBSYSTEM here, so going by place alone would make MAJOR the key.
	// A remove record must have none.
	auto ev = parse(message({"remove@/devices/virtual/misc/sensorevent", "ACTION=remove",
				 "DEVPATH=/devices/virtual/misc/sensorevent", "SUBSYSTEM=misc", "MAJOR=10", "MINOR=124",
				 "DEVNAME=sensorevent", "SEQNUM=9"}));
	ASSERT_TRUE(ev);
	EXPECT_EQ(ev->action, "remove");
	EXPECT_FALSE(ev->key);
	EXPECT_EQ(ctl::to_json(*ev, kWhen), "{\"time\":\"2025-12-22T18:19:00.123Z\",\"action\":\"remove\","
					    "\"devpath\":\"/devices/virtual/misc/sensorevent\",\"key\":null,"
					    "\"value\":null}");
}

TEST(CtlUevent, MessagesThatAreNotTheKernelsAreSkipped)
{
	EXPECT_FALSE(parse(""));
	// The first field has no '@', so it cannot be split into an action and a devpath.
	EXPECT_FALSE(parse(message({"libudev", "ACTION=change"})));
	// There is an '@', but the action before it is empty.
	EXPECT_FALSE(parse(message({"@/devices/x"})));
	// The '=' before the '@' makes this field a variable, not a header.
	EXPECT_FALSE(parse(message({"KEY=a@b"})));
}

TEST(CtlUevent, AMessageWithoutTrailingNulEndsItsLastField)
{
	// The last field is added without a NUL, so only the length passed to the parser marks its
	// end.
	std::string m = message({"change@/d", "ACTION=change", "SUBSYSTEM=misc"}) + "speaker_status=off";
	auto ev = parse(m);
	ASSERT_TRUE(ev);
	EXPECT_EQ(ev->key, "speaker_status");
	EXPECT_EQ(ev->value, "off");
}

struct Escape {
	const char *name;
	// Built from a plain literal, a string stops at the first NUL, so the Nul case gives its
	// length of 3 explicitly.
	std::string in;
	std::string out;
};

// A failing case shows its name and bytes, not the record's memory.
void PrintTo(const Escape &c, std::ostream *os)
{
	*os << c.name << " " << testing::PrintToString(c.in);
}

class CtlJsonString : public ::testing::TestWithParam<Escape> {};

TEST_P(CtlJsonString, EscapesWhatJsonNeeds)
{
	EXPECT_EQ(ctl::json_string(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
	Table, CtlJsonString,
	::testing::Values(
		Escape{"Plain", "tof_status=on", "\"tof_status=on\""}, Escape{"Quote", "a\"b", "\"a\\\"b\""},
		Escape{"Backslash", "a\\b", "\"a\\\\b\""}, Escape{"Newline", "a\nb", "\"a\\nb\""},
		Escape{"Tab", "a\tb", "\"a\\tb\""},
		Escape{"Control",
		       std::string("a\x01"
				   "b"),
		       "\"a\\u0001b\""},
		Escape{"HighBytesPass", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
		// Valid UTF-8 of every length stays as it is.
		Escape{"Utf8ThreeAndFour", "\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
		Escape{"Utf8Edges", "\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\"\xed\x9f\xbf\xf4\x8f\xbf\xbf\""},
		// Bytes that are no UTF-8: each one a lone low surrogate, \udcXX.
		Escape{"LoneContinuation", "a\x80z", "\"a\\udc80z\""}, Escape{"Latin1", "caf\xe9", "\"caf\\udce9\""},
		Escape{"TruncatedAtEnd", "a\xe2\x82", "\"a\\udce2\\udc82\""},
		Escape{"Overlong", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
		Escape{"OverlongThree", "\xe0\x80\xaf", "\"\\udce0\\udc80\\udcaf\""},
		Escape{"Surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
		Escape{"AboveMax", "\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
		// Leads 0xf5 to 0xf7 would start four bytes in the first UTF-8
		// (RFC 2279); RFC 3629 has no such sequence.
		Escape{"LeadF5", "\xf5\x80\x80\x80", "\"\\udcf5\\udc80\\udc80\\udc80\""},
		Escape{"LeadF7", "\xf7\xbf\xbf\xbf", "\"\\udcf7\\udcbf\\udcbf\\udcbf\""},
		Escape{"FiveByteLead", "\xf8\x88", "\"\\udcf8\\udc88\""}, Escape{"FF", "\xff", "\"\\udcff\""},
		Escape{"RawCsi",
		       "\x9b"
		       "2J",
		       "\"\\udc9b2J\""},
		// Controls a terminal acts on: DEL, and the C1 set as UTF-8.
		Escape{"Delete", "a\x7f", "\"a\\u007f\""},
		Escape{"C1Csi",
		       "\xc2\x9b"
		       "2J",
		       "\"\\u009b2J\""},
		Escape{"C1First", "\xc2\x80", "\"\\u0080\""}, Escape{"C1Last", "\xc2\x9f", "\"\\u009f\""},
		Escape{"NoBreakSpaceKept", "\xc2\xa0", "\"\xc2\xa0\""}, Escape{"Escape", "\x1b[2J", "\"\\u001b[2J\""},
		Escape{"Nul", std::string("a\0b", 3), "\"a\\u0000b\""}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(CtlUevent, TextFormShowsTheHeaderAndEachVariable)
{
	auto ev = parse(message({"change@/d", "ACTION=change", "SUBSYSTEM=misc", "tof_status=on"}));
	ASSERT_TRUE(ev);
	EXPECT_EQ(ctl::to_text(*ev), "uevent change@/d\n  ACTION=change\n  SUBSYSTEM=misc\n  tof_status=on\n");
}

namespace json_check {

// RFC 8259's string, checked on its own terms: quotes around chars that
// are UTF-8 (RFC 3629), no raw character below 0x20, and only the escapes
// \" \\ \/ \b \f \n \r \t \uXXXX.
bool valid_string(const std::string &s)
{
	if (s.size() < 2 || s.front() != '"' || s.back() != '"' || !hostk_test::is_utf8(s))
		return false;
	for (std::size_t i = 1; i + 1 < s.size(); ++i) {
		const auto c = static_cast<unsigned char>(s[i]);
		if (c < 0x20 || c == '"')
			return false;
		if (c != '\\')
			continue;
		if (++i + 1 >= s.size())
			return false;
		if (std::string_view("\"\\/bfnrt").find(s[i]) != std::string_view::npos)
			continue;
		if (s[i] != 'u' || i + 4 >= s.size() - 1)
			return false;
		for (int k = 1; k <= 4; ++k) {
			if (!std::isxdigit(static_cast<unsigned char>(s[i + k])))
				return false;
		}
		i += 4;
	}
	return true;
}

} // namespace json_check

TEST(CtlJsonString, TheCheckerRefusesWhatIsNotJson)
{
	// The byte sweep below relies on this checker, so it must first be seen to refuse: no closing
	// quote, a raw newline, an unknown escape, a stray byte, an overlong form, too few digits and
	// a bare quote.
	for (const char *bad : {"\"a", "\"a\nb\"", "\"\\x41\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\\u12\"", "\"a\"b\""})
		EXPECT_FALSE(json_check::valid_string(bad)) << bad;
	EXPECT_TRUE(json_check::valid_string("\"caf\xc3\xa9 \\u001b\\n\""));
}

// Any bytes an info string can carry: every byte, every pair of bytes, and
// four-byte strings of every lead byte.
TEST(CtlJsonString, IsValidJsonForAnyBytes)
{
	hostk_test::for_each_byte_string([](const std::string &bytes) {
		ASSERT_TRUE(json_check::valid_string(ctl::json_string(bytes))) << testing::PrintToString(bytes);
	});
}

namespace json_read {

void append_utf8(std::string &out, std::uint32_t cp)
{
	if (cp < 0x80) {
		out += static_cast<char>(cp);
	} else if (cp < 0x800) {
		out += static_cast<char>(0xc0 | cp >> 6);
		out += static_cast<char>(0x80 | (cp & 0x3f));
	} else if (cp < 0x10000) {
		out += static_cast<char>(0xe0 | cp >> 12);
		out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
		out += static_cast<char>(0x80 | (cp & 0x3f));
	} else {
		out += static_cast<char>(0xf0 | cp >> 18);
		out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
		out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
		out += static_cast<char>(0x80 | (cp & 0x3f));
	}
}

// A JSON string literal read back as a reader of the documented form
// reads it: RFC 8259's escapes (a surrogate pair is one code point), each
// code point as its UTF-8, except a lone U+DC80 to U+DCFF, which is the
// byte of its low eight bits (Python's surrogateescape, PEP 383). nullopt
// for any other lone surrogate.
std::optional<std::string> bytes_of(const std::string &lit)
{
	std::string out;
	const auto hex4 = [&](std::size_t at) {
		return static_cast<std::uint32_t>(std::stoul(lit.substr(at, 4), nullptr, 16));
	};
	for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
		if (lit[i] != '\\') {
			out += lit[i];
			continue;
		}
		const char e = lit[++i];
		const char *simple = "\"\\/bfnrt";
		const char *meant = "\"\\/\b\f\n\r\t";
		if (const char *at = std::strchr(simple, e); e != '\0' && at) {
			out += meant[at - simple];
			continue;
		}
		std::uint32_t cp = hex4(i + 1);
		i += 4;
		if (cp >= 0xd800 && cp <= 0xdbff && lit.compare(i + 1, 2, "\\u") == 0) {
			const std::uint32_t low = hex4(i + 3);
			if (low >= 0xdc00 && low <= 0xdfff) {
				cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
				i += 6;
			}
		}
		if (cp >= 0xdc80 && cp <= 0xdcff)
			out += static_cast<char>(cp & 0xff);
		else if (cp >= 0xd800 && cp <= 0xdfff)
			return std::nullopt;
		else
			append_utf8(out, cp);
	}
	return out;
}

} // namespace json_read

TEST(CtlJsonString, TheReaderReadsJsonAsPythonDoes)
{
	// What Python 3 gives for json.loads(x).encode("utf-8", "surrogateescape").
	EXPECT_EQ(json_read::bytes_of("\"a\\u00e9\\n\\\"\""), "a\xc3\xa9\n\"");
	EXPECT_EQ(json_read::bytes_of("\"\\ud83d\\ude00\""), "\xf0\x9f\x98\x80");
	EXPECT_EQ(json_read::bytes_of("\"\\udce9\\u009b\""), "\xe9\xc2\x9b");
	EXPECT_EQ(json_read::bytes_of("\"\\ud800\""), std::nullopt);
}

// Two byte strings never print as one JSON string: each reads back as the
// bytes it came from, the lone 0xe9 apart from the UTF-8 of U+00E9, the
// lone 0x9b apart from U+009B.
TEST(CtlJsonString, ReadsBackAsTheBytesItCameFrom)
{
	hostk_test::for_each_byte_string([](const std::string &bytes) {
		ASSERT_EQ(json_read::bytes_of(ctl::json_string(bytes)), bytes) << ctl::json_string(bytes);
	});
	EXPECT_NE(ctl::json_string("\xe9"), ctl::json_string("\xc3\xa9"));
	EXPECT_NE(ctl::json_string("\x9b"), ctl::json_string("\xc2\x9b"));
}

// A terminal that shows the JSON acts on nothing in it: no C0 control, no
// DEL and no C1 control (U+0080 to U+009F, C2 80 to C2 9F) is left raw.
TEST(CtlJsonString, LeavesNoControlRaw)
{
	hostk_test::for_each_byte_string([](const std::string &bytes) {
		const std::string out = ctl::json_string(bytes);
		for (std::size_t i = 0; i < out.size(); ++i) {
			const auto c = static_cast<unsigned char>(out[i]);
			const bool c1 =
				c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xa0;
			ASSERT_FALSE(c < 0x20 || c == 0x7f || c1) << out;
		}
	});
}

} // namespace
