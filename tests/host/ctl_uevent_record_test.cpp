// SPDX-License-Identifier: GPL-2.0
// What sensorevent-ctl monitor makes of a netlink message, and the JSON it
// prints for it.
#include "tools/ctl/uevent_record.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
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
		// Bytes that are no UTF-8: each one \u00XX.
		Escape{"LoneContinuation", "a\x80z", "\"a\\u0080z\""}, Escape{"Latin1", "caf\xe9", "\"caf\\u00e9\""},
		Escape{"TruncatedAtEnd", "a\xe2\x82", "\"a\\u00e2\\u0082\""},
		Escape{"Overlong", "\xc0\xaf", "\"\\u00c0\\u00af\""},
		Escape{"OverlongThree", "\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},
		Escape{"Surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
		Escape{"AboveMax", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
		Escape{"FiveByteLead", "\xf8\x88", "\"\\u00f8\\u0088\""}, Escape{"FF", "\xff", "\"\\u00ff\""},
		// Controls a terminal acts on: DEL, and the C1 set as UTF-8.
		Escape{"Delete", "a\x7f", "\"a\\u007f\""},
		Escape{"C1Csi",
		       "\xc2\x9b"
		       "2J",
		       "\"\\u009b2J\""},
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
bool valid_utf8(const std::string &s)
{
	// The loop has no step of its own: i moves by a whole character, and only after that character
	// has passed.
	for (std::size_t i = 0; i < s.size();) {
		const auto c = static_cast<unsigned char>(s[i]);
		// The shifts leave the marker bits of the lead byte: c3 >> 5 is 6, e2 >> 4 is 14, f0 >> 3
		// is 30. Continuation bytes and f8 upwards match nothing and get 0.
		std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
		// Must come before the inner loop, which reads up to s[i + len - 1].
		if (len == 0 || i + len > s.size())
			return false;
		// The mask drops the marker bits: 1f for two bytes, 0f for three, 07 for four. For c3 a9
		// this gives 3, and the loop then makes (3 << 6) | 29 = e9, all in hex.
		std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
		for (std::size_t k = 1; k < len; ++k) {
			const auto t = static_cast<unsigned char>(s[i + k]);
			if ((t & 0xc0) != 0x80)
				return false;
			cp = (cp << 6) | (t & 0x3f);
		}
		// Indexed by len: the smallest code point that needs that many bytes. The pair c0 af
		// decodes to 2f, below 80, and is refused as overlong.
		const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
		if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
			return false;
		i += len;
	}
	return true;
}

bool valid_string(const std::string &s)
{
	// The size is checked first because front() and back() need a non-empty string, and because a
	// lone quote would otherwise serve as both ends.
	if (s.size() < 2 || s.front() != '"' || s.back() != '"' || !valid_utf8(s))
		return false;
	for (std::size_t i = 1; i + 1 < s.size(); ++i) {
		const auto c = static_cast<unsigned char>(s[i]);
		if (c < 0x20 || c == '"')
			return false;
		if (c != '\\')
			continue;
		// Moves to the character after the backslash. If that is the closing quote, the string was
		// never closed.
		if (++i + 1 >= s.size())
			return false;
		if (std::string_view("\"\\/bfnrt").find(s[i]) != std::string_view::npos)
			continue;
		if (s[i] != 'u' || i + 4 >= s.size() - 1)
			return false;
		for (int k = 1; k <= 4; ++k) {
			// The cast matters: isxdigit is undefined for the negative values a signed char can
			// give.
			if (!std::isxdigit(static_cast<unsigned char>(s[i + k])))
				return false;
		}
		// Stops on the last digit; the loop's own step then passes it.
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

// Any bytes an info string can carry, every byte and every pair of bytes.
TEST(CtlJsonString, IsValidJsonForAnyBytes)
{
	// The counters are int because an unsigned char would wrap at 255 and never end the loop. The
	// sweep checks only that the output is valid; the table above checks that it is the right
	// text.
	for (int a = 0; a < 256; ++a) {
		std::string one(1, static_cast<char>(a));
		ASSERT_TRUE(json_check::valid_string(ctl::json_string(one))) << "byte " << a;
		for (int b = 0; b < 256; ++b) {
			std::string two = one + static_cast<char>(b);
			ASSERT_TRUE(json_check::valid_string(ctl::json_string(two))) << "bytes " << a << " " << b;
		}
	}
}

} // namespace
