// SPDX-License-Identifier: GPL-2.0
// What sensorevent-ctl monitor makes of a netlink message, and the JSON it
// prints for it.
#include "tools/ctl/uevent_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A message as the kernel sends it: NUL after every field.
std::string message(std::initializer_list<std::string> fields)
{
	std::string out;
	for (const auto &f : fields)
		out += f + '\0';
	return out;
}

std::optional<ctl::uevent_record> parse(const std::string &m)
{
	return ctl::parse_uevent(m.data(), m.size());
}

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
	EXPECT_EQ(ev->value, "fake=1");
}

TEST(CtlUevent, AnInfoStringWithoutEqualsHasANullValue)
{
	auto ev = parse(
		message({"change@/devices/virtual/misc/sensorevent", "ACTION=change",
			 "DEVPATH=/devices/virtual/misc/sensorevent", "SUBSYSTEM=misc", "calibrated", "SEQNUM=9"}));
	ASSERT_TRUE(ev);
	EXPECT_EQ(ev->key, "calibrated");
	EXPECT_FALSE(ev->value);
	EXPECT_NE(ctl::to_json(*ev, kWhen).find("\"key\":\"calibrated\",\"value\":null}"), std::string::npos);
}

TEST(CtlUevent, AddAndRemoveHaveNoKey)
{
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
	EXPECT_FALSE(parse(message({"libudev", "ACTION=change"})));
	EXPECT_FALSE(parse(message({"@/devices/x"})));
	EXPECT_FALSE(parse(message({"KEY=a@b"})));
}

TEST(CtlUevent, AMessageWithoutTrailingNulEndsItsLastField)
{
	std::string m = message({"change@/d", "ACTION=change", "SUBSYSTEM=misc"}) + "speaker_status=off";
	auto ev = parse(m);
	ASSERT_TRUE(ev);
	EXPECT_EQ(ev->key, "speaker_status");
	EXPECT_EQ(ev->value, "off");
}

struct Escape {
	const char *name;
	std::string in;
	std::string out;
};

class CtlJsonString : public ::testing::TestWithParam<Escape> {};

TEST_P(CtlJsonString, EscapesWhatJsonNeeds)
{
	EXPECT_EQ(ctl::json_string(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Table, CtlJsonString,
			 ::testing::Values(Escape{"Plain", "tof_status=on", "\"tof_status=on\""},
					   Escape{"Quote", "a\"b", "\"a\\\"b\""},
					   Escape{"Backslash", "a\\b", "\"a\\\\b\""},
					   Escape{"Newline", "a\nb", "\"a\\nb\""}, Escape{"Tab", "a\tb", "\"a\\tb\""},
					   Escape{"Control",
						  std::string("a\x01"
							      "b"),
						  "\"a\\u0001b\""},
					   Escape{"HighBytesPass", "caf\xc3\xa9", "\"caf\xc3\xa9\""}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(CtlUevent, TextFormShowsTheHeaderAndEachVariable)
{
	auto ev = parse(message({"change@/d", "ACTION=change", "SUBSYSTEM=misc", "tof_status=on"}));
	ASSERT_TRUE(ev);
	EXPECT_EQ(ctl::to_text(*ev), "uevent change@/d\n  ACTION=change\n  SUBSYSTEM=misc\n  tof_status=on\n");
}

} // namespace
