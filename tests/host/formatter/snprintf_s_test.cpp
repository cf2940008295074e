// The bounded formatter: what fits is formatted, what does not is refused
// whole, and the destination always holds a terminated string.
#include "libc_sec/snprintf_s.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The largest dest_max in the table. The test's buffer is one byte longer, so even a full-size
// case has a guard byte to check.
constexpr size_t kCap = 16;

struct FormatCase {
	const char *name;
	// Counts the terminating NUL, while count below does not.
	size_t dest_max;
	size_t count;
	const char *format;
	const char *arg;
	int result;
	const char *output;
};

class SnprintfS : public testing::TestWithParam<FormatCase> {};

TEST_P(SnprintfS, FormatsOrRefusesWhole)
{
	const FormatCase &c = GetParam();
	char dest[kCap + 1];
	std::memset(dest, 'X', sizeof(dest));

	int ret = snprintf_s(dest, c.dest_max, c.count, c.format, c.arg);

	EXPECT_EQ(ret, c.result);
	// A refused call must leave an empty string, not a cut one, so each -1 case expects "".
	EXPECT_STREQ(dest, c.output);
	// Nothing beyond dest_max is touched.
	for (size_t i = c.dest_max; i < sizeof(dest); ++i)
		EXPECT_EQ(dest[i], 'X') << "byte " << i;
}

// Seven characters and a NUL fit a dest_max of 8 but not of 7, however large count is. With a
// count of 0 an empty result is still a success.
INSTANTIATE_TEST_SUITE_P(Cases, SnprintfS,
			 testing::Values(FormatCase{"fits", kCap, kCap - 1, "%s", "tof_status=on", 13, "tof_status=on"},
					 FormatCase{"exactly_count", kCap, 13, "%s", "tof_status=on", 13,
						    "tof_status=on"},
					 FormatCase{"one_over_count", kCap, 12, "%s", "tof_status=on", -1, ""},
					 FormatCase{"count_beyond_dest", 8, 100, "%s", "1234567", 7, "1234567"},
					 FormatCase{"no_room_for_nul", 7, 100, "%s", "1234567", -1, ""},
					 FormatCase{"empty_string", kCap, kCap - 1, "%s", "", 0, ""},
					 FormatCase{"count_zero_empty", kCap, 0, "%s", "", 0, ""},
					 FormatCase{"count_zero_text", kCap, 0, "%s", "a", -1, ""},
					 FormatCase{"literal_and_percent", kCap, kCap - 1, "k=%s%%", "v", 4, "k=v%"},
					 FormatCase{"null_argument", kCap, kCap - 1, "%s", nullptr, -1, ""},
					 FormatCase{"unknown_conversion", kCap, kCap - 1, "%d", "1", -1, ""},
					 FormatCase{"lone_percent", kCap, kCap - 1, "abc%", "1", -1, ""}),
			 [](const testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

TEST(SnprintfSArgs, RefusesNullDestinationAndZeroSize)
{
	char dest[4] = {'X', 'X', 'X', 'X'};
	EXPECT_LT(snprintf_s(nullptr, 4, 3, "%s", "a"), 0);
	EXPECT_LT(snprintf_s(dest, 0, 3, "%s", "a"), 0);
	// With a size of 0 not even a terminator may be written, so the X survives.
	EXPECT_EQ(dest[0], 'X');
	EXPECT_LT(snprintf_s(dest, 4, 3, nullptr), 0);
	// A null format fails too, but this destination is usable and must be left as an empty string.
	EXPECT_EQ(dest[0], '\0');
}

// The notifier's call: 1024-character destination, at most 1023 characters.
TEST(SnprintfSArgs, EventBufferBounds)
{
	static char dest[1024];
	// 1023 characters and the NUL fill the 1024 bytes exactly; one more must be refused.
	std::string longest(1023, 'a');
	std::string too_long(1024, 'b');

	EXPECT_EQ(snprintf_s(dest, sizeof(dest), sizeof(dest) - 1, "%s", longest.c_str()), 1023);
	EXPECT_EQ(std::string(dest), longest);

	EXPECT_LT(snprintf_s(dest, sizeof(dest), sizeof(dest) - 1, "%s", too_long.c_str()), 0);
	// dest held the long string from the call before, so this shows that the refusal cleared it.
	EXPECT_STREQ(dest, "");
}

} // namespace
