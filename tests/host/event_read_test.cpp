// Reading the last event back: the room arithmetic, the one-time delivery,
// and what a failed copy leaves.
#include "driver_helpers.h"
#include "fixture.h"
#include "sensorevent/events.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace hostk_test;

using Lines = std::vector<std::string>;

class EventRead : public DriverTest {
  protected:
	// Puts s into the event buffer through an info command.
	void hold(const std::string &s)
	{
		std::uint64_t area = hostk::user().map(ENVP_LENTH);
		ASSERT_TRUE(hostk::user().poke(area, s));
		int fd = other_fd();
		// A string of 1024 characters leaves no room for a NUL in the area, and the command
		// returns -1. The buffer still holds the string afterwards, which the full_1024 case
		// depends on.
		ASSERT_EQ(hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, area), s.size() < ENVP_LENTH ? 0 : -1);
		// Drops the uevent and log lines made by this setup, so a test sees only what its own
		// calls cause.
		uevents->take_all();
		hostk::clear_log();
	}
};

// The letters run through the alphabet, so text delivered from a wrong offset differs from the
// expected prefix unless it is off by a multiple of 26.
std::string pattern(std::size_t n)
{
	std::string s(n, ' ');
	for (std::size_t i = 0; i < n; ++i)
		s[i] = static_cast<char>('a' + i % 26);
	return s;
}

struct RoomCase {
	const char *name;
	std::size_t length; // of the held string
	// The file position only reduces the room left; it is not an index into the held string.
	long long pos;
	std::size_t count;
	// The smallest of length, count and 1024 - pos while pos is below 1024, otherwise 0.
	long long result;
};

class ReadArithmetic : public EventRead, public testing::WithParamInterface<RoomCase> {};

TEST_P(ReadArithmetic, DeliversFromTheFirstCharacterWithinTheRoom)
{
	const RoomCase &c = GetParam();
	std::string held = pattern(c.length);
	hold(held);
	int fd = open_device();
	// Far smaller than the count of huge_count, which must still succeed because only 13 bytes are
	// copied.
	std::uint64_t buf = hostk::user().map(8192);
	std::string untouched(64, '#');
	ASSERT_TRUE(hostk::user().poke(buf, untouched));

	long long n = hostk::pread(fd, buf, c.count, c.pos);

	// An assertion that stops the test, since n is used below as a size and an offset and must not
	// be negative.
	ASSERT_EQ(n, c.result);
	EXPECT_EQ(hostk::user().peek_string(buf, static_cast<std::size_t>(n)), held.substr(0, n));
	// Nothing is added: no NUL, no newline.
	if (n < 64) {
		EXPECT_EQ(hostk::user().peek(buf + n, 1)[0], '#');
	}
	// Three outcomes: a position at the end is logged and keeps the string, a delivery of at least
	// one byte empties it, and a zero-byte read below the end keeps it.
	if (c.pos >= 1024) {
		EXPECT_EQ(hostk::log_lines().back(), "event_read: *f_pos >= ENVP_LENTH");
		EXPECT_EQ(read_all(other_fd()), held);
	} else if (n > 0) {
		// The log shows the whole held string even when less was delivered: count_cuts logs all 13
		// characters with count:4.
		EXPECT_EQ(hostk::log_lines().back(), "event_read: read to user " + held +
							     ", count:" + std::to_string(n) +
							     ", *f_pos:" + std::to_string(c.pos + n));
		// Whatever was left of the string is gone for every reader.
		EXPECT_EQ(read_all(other_fd()), "");
	} else {
		EXPECT_EQ(read_all(other_fd()), held);
	}
}

// In room_924, 1024 - 100 leaves 924 of the 1000 characters. In pos_13 all 13 arrive although the
// position equals the length, because delivery starts at the first character.
INSTANTIATE_TEST_SUITE_P(
	Cases, ReadArithmetic,
	testing::Values(RoomCase{"whole", 13, 0, 4096, 13}, RoomCase{"count_cuts", 13, 0, 4, 4},
			RoomCase{"count_zero", 13, 0, 0, 0}, RoomCase{"empty", 0, 0, 4096, 0},
			RoomCase{"pos_13", 13, 13, 100, 13}, RoomCase{"pos_1023", 13, 1023, 100, 1},
			RoomCase{"pos_1024", 13, 1024, 100, 0}, RoomCase{"pos_far", 13, 1LL << 40, 100, 0},
			RoomCase{"room_924", 1000, 100, 4096, 924}, RoomCase{"full_1024", 1024, 0, 1024, 1024},
			RoomCase{"full_count_beyond", 1024, 0, 5000, 1024},
			RoomCase{"longest_format", 1023, 0, 4096, 1023}, RoomCase{"room_equals_length", 4, 1020, 10, 4},
			RoomCase{"huge_count", 13, 13, std::size_t{1} << 30, 13}),
	[](const testing::TestParamInfo<RoomCase> &info) { return std::string(info.param.name); });

TEST_F(EventRead, FirstReadLogsAndEmptiesForEveryone)
{
	int fd = open_device();
	std::uint64_t status = hostk::user().put_string("tof_status=on");
	// Written through another file so that fd stays at position 0. The 13 bytes are the text
	// without its NUL.
	ASSERT_EQ(hostk::write(other_fd(), status, 13), 13);
	hostk::clear_log();
	std::uint64_t buf = hostk::user().map(4096);

	EXPECT_EQ(hostk::read(fd, buf, 4096), 13);
	EXPECT_EQ(hostk::user().peek_string(buf, 13), "tof_status=on");
	EXPECT_EQ(hostk::position(fd), 13);
	EXPECT_EQ(hostk::log_lines(), (Lines{"event_read: enter count:4096, *f_pos:0",
					     "event_read: read to user tof_status=on, count:13, *f_pos:13"}));

	hostk::clear_log();
	// This returns 0 because the first read emptied the buffer, not because of position 13, which
	// still leaves room for 1011 characters.
	EXPECT_EQ(hostk::read(fd, buf, 4096), 0);
	EXPECT_EQ(hostk::log_lines(),
		  (Lines{"event_read: enter count:4096, *f_pos:13", "event_read: read to user , count:0, *f_pos:13"}));
	EXPECT_EQ(read_all(other_fd()), "");
}

TEST_F(EventRead, PartialReadLosesTheRest)
{
	int fd = open_device();
	std::uint64_t status = hostk::user().put_string("tof_status=on");
	ASSERT_EQ(hostk::write(other_fd(), status, 13), 13);
	hostk::clear_log();
	std::uint64_t buf = hostk::user().map(4096);

	EXPECT_EQ(hostk::read(fd, buf, 4), 4);
	EXPECT_EQ(hostk::user().peek_string(buf, 4), "tof_");
	EXPECT_EQ(hostk::log_lines().back(), "event_read: read to user tof_status=on, count:4, *f_pos:4");
	// The remaining "status=on" is not delivered by a second read; the short read already
	// discarded it.
	EXPECT_EQ(hostk::read(fd, buf, 4096), 0);
}

TEST_F(EventRead, WriteAndReadShareOnePosition)
{
	int fd = open_device();
	std::uint64_t status = hostk::user().put_string("tof_status=on");
	ASSERT_EQ(hostk::write(fd, status, 13), 13);
	std::uint64_t buf = hostk::user().map(4096);

	// The write moved the position to 13. The read still starts at the first character and adds
	// its own 13, which gives 26.
	EXPECT_EQ(hostk::read(fd, buf, 100), 13);
	EXPECT_EQ(hostk::user().peek_string(buf, 13), "tof_status=on");
	EXPECT_EQ(hostk::position(fd), 26);
}

TEST_F(EventRead, PositionAtTheEndEndsReadingOnThatFileOnly)
{
	int fd = open_device();
	std::string info = pattern(1000);
	std::uint64_t area = hostk::user().map(ENVP_LENTH);
	ASSERT_TRUE(hostk::user().poke(area, info));
	std::uint64_t buf = hostk::user().map(4096);
	// 1024 characters read through fd: its position reaches the end.
	ASSERT_EQ(hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, area), 0);
	ASSERT_EQ(hostk::read(fd, buf, 1000), 1000);
	// The first read emptied the buffer, so it is filled again. At position 1000 the room is
	// exactly the 24 characters read next.
	ASSERT_EQ(hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, area), 0);
	ASSERT_EQ(hostk::read(fd, buf, 24), 24);
	ASSERT_EQ(hostk::position(fd), 1024);

	ASSERT_EQ(hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, area), 0);
	EXPECT_EQ(hostk::read(fd, buf, 4096), 0);
	EXPECT_EQ(hostk::log_lines().back(), "event_read: *f_pos >= ENVP_LENTH");
	// The refused read left the string in place, and a new file at position 0 gets all of it.
	EXPECT_EQ(read_all(other_fd()), info);
}

TEST_F(EventRead, UnwritableDestinationFailsAndKeepsTheString)
{
	int fd = open_device();
	std::uint64_t status = hostk::user().put_string("tof_status=on");
	ASSERT_EQ(hostk::write(other_fd(), status, 13), 13);
	std::uint64_t read_only = hostk::user().map(4096, hostk::prot::read);
	// Fewer than the 13 bytes needed lie before the page ends, so the copy fails part way.
	std::uint64_t cut = hostk::user().put_at_page_end("12345");
	struct Case {
		const char *name;
		std::uint64_t addr;
	};
	const Case cases[] = {
		{"read-only page", read_only},
		{"runs into an unmapped page", cut},
		{"address 0", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		hostk::clear_log();
		// -22 is -EINVAL.
		EXPECT_EQ(hostk::read(fd, c.addr, 4096), -22);
		EXPECT_EQ(hostk::log_lines().back(), "event_read: copy to user failed!");
		// With position and string both unchanged, every case starts from the same state.
		EXPECT_EQ(hostk::position(fd), 0);
	}
	// The same file gets the full string after three failed copies.
	EXPECT_EQ(read_all(fd), "tof_status=on");
}

TEST_F(EventRead, NothingToDeliverNeedsNoValidDestination)
{
	int fd = open_device();
	// Address 0 fails in the test above while a string is held; with nothing to copy it is not an
	// error.
	EXPECT_EQ(hostk::read(fd, 0, 4096), 0);
	std::uint64_t status = hostk::user().put_string("tof_status=on");
	ASSERT_EQ(hostk::write(other_fd(), status, 13), 13);
	// A count of 0 copies nothing either, and unlike a short read it must not use up the string.
	EXPECT_EQ(hostk::read(fd, 0, 0), 0);
	EXPECT_EQ(read_all(fd), "tof_status=on");
}

TEST_F(EventRead, WorksWithoutABoundDevice)
{
	int fd = open_device();
	std::uint64_t status = hostk::user().put_string("tof_status=on");
	ASSERT_EQ(hostk::write(fd, status, 13), 13);
	// The file stays open across the unbind, and the string written before it must still be
	// readable.
	ASSERT_EQ(hostk::unbind("sensorevent", "sensorevent"), 0);
	EXPECT_EQ(read_all(fd), "tof_status=on");
}

} // namespace
