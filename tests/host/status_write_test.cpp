// Status writes: which bytes are accepted, what each outcome leaves in the
// event buffer and the file position, and what is broadcast and logged.
#include "driver_helpers.h"
#include "fixture.h"

#include <string>
#include <vector>

namespace {

using namespace hostk_test;

using Lines = std::vector<std::string>;

// Drives the write call on an open descriptor and judges it by its result, the log, the uevents,
// the file position and what a later read returns. An accepted write moves the position by the
// whole count taken, while a failed one leaves it alone but still empties the event buffer.
// Uevents and log lines pile up, so a test that wrote earlier drains them before the write it
// judges. The strings below feed both the accepted cases and, slightly bent, the refused ones.
const std::vector<std::string> kStatusStrings = {
	"receiver_status=on", "receiver_status=off", "tof_status=on",
	"tof_status=off",     "speaker_status=on",   "speaker_status=off",
};

using StatusWrite = DriverTest;

TEST_F(StatusWrite, RoadOfOneEvent)
{
	int fd = open_device();

	EXPECT_EQ(write_bytes(fd, "tof_status=on"), 13);

	EXPECT_EQ(hostk::position(fd), 13);
	// 3221769730 is 0xC0084E02, SENSOREVENT_INFO_EVENT in decimal: a status write goes out through
	// the notifier as an info event.
	EXPECT_EQ(hostk::log_lines(), (Lines{
					      "event_write: enter",
					      "event_write: write from user tof_status=on, 13",
					      "sensorevent_notifier_call: sensorevent_notifier_call: sensor event is "
					      "3221769730, str is tof_status=on",
					      "event_write: notify SENSOREVENT_INFO_EVENT:",
				      }));
	auto events = uevents->take_all();
	ASSERT_EQ(events.size(), 1U);
	EXPECT_EQ(events[0].action, "change");
	EXPECT_EQ(events[0].devpath, "/devices/virtual/misc/sensorevent");
	EXPECT_EQ(events[0].extra, (Lines{"tof_status=on"}));
	EXPECT_EQ(events[0].var("tof_status"), "on");
	EXPECT_EQ(read_all(fd), "tof_status=on");
}

TEST_F(StatusWrite, EachStatusStringIsBroadcastAsItIs)
{
	int fd = open_device();
	long long pos = 0;
	for (const std::string &status : kStatusStrings) {
		SCOPED_TRACE(status);
		EXPECT_EQ(write_bytes(fd, status), static_cast<long long>(status.size()));
		pos += static_cast<long long>(status.size());
		EXPECT_EQ(hostk::position(fd), pos);
		auto events = uevents->take_all();
		ASSERT_EQ(events.size(), 1U);
		EXPECT_EQ(events[0].extra, (Lines{status}));
		EXPECT_EQ(read_all(other_fd()), status);
		// Goes on from the real position, so that one wrong advance does not fail every later
		// status too.
		pos = *hostk::position(fd);
	}
}

TEST_F(StatusWrite, BytesBehindANulAreNotLookedAt)
{
	struct Case {
		std::string bytes;
		long long result;
	};
	// Lengths are given because a plain C string would end at the first NUL. The literal is cut
	// after \xff since the escape would otherwise swallow the hex digits "abc".
	const Case cases[] = {
		{std::string("tof_status=on\0", 14), 14},
		{std::string("tof_status=on\0"
			     "\xff"
			     "abc=\n\0",
			     20),
		 20},
	};
	int fd = open_device();
	for (const Case &c : cases) {
		EXPECT_EQ(write_bytes(fd, c.bytes), c.result);
		auto events = uevents->take_all();
		ASSERT_EQ(events.size(), 1U);
		EXPECT_EQ(events[0].extra, (Lines{"tof_status=on"}));
	}
	// 14 + 20: the position counts the bytes behind the NUL as well, not just the 13 of the status
	// each time.
	EXPECT_EQ(hostk::position(fd), 34);
}

std::vector<std::string> near_misses()
{
	std::vector<std::string> out = {
		"",    "tof_status=on\n", "tof_status=on\r", "tof_status=", "tof_status", "tof_status=1",
		"=on", "tof_status =on"};
	// Five variants of each status: "tof_status=on" gives "TOF_STATUS=ON", one with a space
	// before, one with a space behind, "tof_status=o" and "tof_status=onx". None of them is
	// another valid status.
	for (const std::string &s : kStatusStrings) {
		std::string upper = s;
		for (char &c : upper)
			c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
		out.push_back(upper);
		out.push_back(" " + s);
		out.push_back(s + " ");
		out.push_back(s.substr(0, s.size() - 1));
		out.push_back(s + "x");
	}
	return out;
}

TEST_F(StatusWrite, NearMissesAreRejectedAndLeaveNothing)
{
	int fd = open_device();
	for (const std::string &bytes : near_misses()) {
		SCOPED_TRACE("'" + bytes + "'");
		// Fills the buffer first; without it the empty read at the end would prove nothing about
		// the rejected write.
		ASSERT_EQ(write_bytes(fd, "tof_status=off"), 14);
		uevents->take_all();
		hostk::clear_log();

		EXPECT_EQ(write_bytes(fd, bytes), -1);

		EXPECT_EQ(hostk::log_lines(), (Lines{"event_write: enter", "event_write: write sensorevent failed"}));
		EXPECT_EQ(uevents->pending(), 0U);
		// The earlier status is gone too.
		EXPECT_EQ(read_all(other_fd()), "");
	}
}

TEST_F(StatusWrite, RejectionLeavesThePosition)
{
	int fd = open_device();
	ASSERT_EQ(write_bytes(fd, "tof_status=on"), 13);
	EXPECT_EQ(write_bytes(fd, "tof_status=on\n"), -1);
	EXPECT_EQ(hostk::position(fd), 13);
	ASSERT_EQ(write_bytes(fd, "tof_status=off"), 14);
	// 13 + 14; the 14 rejected bytes in between do not count.
	EXPECT_EQ(hostk::position(fd), 27);
}

// Writes are matched one by one: the two halves are never joined, though together they spell a
// valid status.
TEST_F(StatusWrite, SplitStatusIsRejectedTwice)
{
	int fd = open_device();
	EXPECT_EQ(write_bytes(fd, "tof_"), -1);
	EXPECT_EQ(write_bytes(fd, "status=on"), -1);
	EXPECT_EQ(uevents->pending(), 0U);
	EXPECT_EQ(hostk::position(fd), 0);
}

TEST_F(StatusWrite, AtMost1024BytesAreTaken)
{
	int fd = open_device();
	std::string bytes(2000, 'z');
	std::string status = "speaker_status=off";
	// Swaps the first 19 bytes for the status and its NUL, so the length stays 2000 and the string
	// ends well inside the 1024 bytes taken.
	bytes.replace(0, status.size() + 1, status + '\0');

	EXPECT_EQ(write_bytes(fd, bytes), 1024);

	EXPECT_EQ(hostk::position(fd), 1024);
	EXPECT_TRUE(log_has("event_write: write from user speaker_status=off, 1024"));
	auto events = uevents->take_all();
	ASSERT_EQ(events.size(), 1U);
	EXPECT_EQ(events[0].extra, (Lines{status}));
}

TEST_F(StatusWrite, UnreadableSourceFailsAndLeavesNothing)
{
	int fd = open_device();
	// A status string whose last bytes lie in an unmapped page.
	std::uint64_t cut = hostk::user().put_at_page_end("tof_sta");
	struct Case {
		const char *name;
		std::uint64_t addr;
		std::size_t count;
	};
	// The second source has 7 readable bytes of the 13 asked for, so the copy fails part way.
	const Case cases[] = {
		{"address 0", 0, 13},
		{"runs into an unmapped page", cut, 13},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(write_bytes(fd, "tof_status=on"), 13);
		uevents->take_all();
		hostk::clear_log();
		// Read afresh in each round, because the successful write above has just moved it by 13.
		auto pos = hostk::position(fd);

		EXPECT_EQ(hostk::write(fd, c.addr, c.count), -22);

		EXPECT_EQ(hostk::log_lines(), (Lines{"event_write: enter", "event_write: copy from user failed!"}));
		EXPECT_EQ(uevents->pending(), 0U);
		EXPECT_EQ(hostk::position(fd), pos);
		EXPECT_EQ(read_all(other_fd()), "");
	}
}

using StatusWriteFaultyFormatter = DriverTestFaultyFormatter;

// The lines of a write of "tof_status=on" whose notification failed with
// ret, the notifier saying why in its own line.
Lines failed_notify_lines(const std::string &notifier_line, int ret)
{
	// The first three lines match those of a successful write; the paths part only once the
	// notifier has logged the event.
	return {
		"event_write: enter",
		"event_write: write from user tof_status=on, 13",
		"sensorevent_notifier_call: sensorevent_notifier_call: sensor event is 3221769730, str is "
		"tof_status=on",
		"sensorevent_notifier_call: " + notifier_line,
		"event_write: notify failed, ret = " + std::to_string(ret),
	};
}

TEST_F(StatusWriteFaultyFormatter, FormatterRefusalFailsTheWrite)
{
	int fd = open_device();
	// Only the first formatter call from here fails, which lets the second write below succeed.
	hostk::fault(hostk::fault_site::formatter).fail_nth(1, -7);
	hostk::clear_log();

	// The formatter's -7 shows in the log only; the caller gets -5.
	EXPECT_EQ(write_bytes(fd, "tof_status=on"), -5);

	EXPECT_EQ(hostk::log_lines(), failed_notify_lines("snprintf failed, ret = -7", -7));
	EXPECT_EQ(uevents->pending(), 0U);
	EXPECT_EQ(hostk::position(fd), 0);
	EXPECT_EQ(read_all(other_fd()), "");

	// The notifier let go of its lock: the next write goes through.
	EXPECT_EQ(write_bytes(fd, "tof_status=on"), 13);
	EXPECT_EQ(uevents->take_all().size(), 1U);
}

// An event the kernel failed to send was heard by nobody: the write fails
// like one the formatter refused, and the next one goes through.
TEST_F(StatusWrite, UeventTheKernelCouldNotSendFailsTheWrite)
{
	int fd = open_device();
	ASSERT_EQ(write_bytes(fd, "tof_status=off"), 14);
	uevents->take_all();
	hostk::fault(hostk::fault_site::uevent).fail_nth(1, -12);
	hostk::clear_log();

	EXPECT_EQ(write_bytes(fd, "tof_status=on"), -5);

	EXPECT_EQ(hostk::log_lines(), failed_notify_lines("uevent failed, ret = -12", -12));
	EXPECT_EQ(uevents->pending(), 0U);
	// Still the 14 of the first write. The retry then brings it to 14 + 13 = 27.
	EXPECT_EQ(hostk::position(fd), 14);
	EXPECT_EQ(read_all(other_fd()), "");

	EXPECT_EQ(write_bytes(fd, "tof_status=on"), 13);
	EXPECT_EQ(uevents->take_all().size(), 1U);
	EXPECT_EQ(hostk::position(fd), 27);
}

TEST_F(StatusWrite, WriteAfterUnbindIsRefused)
{
	int fd = open_device();
	ASSERT_EQ(hostk::unbind("sensorevent", "sensorevent"), 0);
	// Drops whatever the unbind itself broadcast or logged, so that the checks see the refused
	// write alone.
	uevents->take_all();
	hostk::clear_log();

	// Unlike a formatter or uevent failure, which becomes -5, the notifier's -16 reaches the
	// caller unchanged.
	EXPECT_EQ(write_bytes(fd, "tof_status=on"), -16);

	EXPECT_EQ(hostk::log_lines(), failed_notify_lines("no sensor event device bound", -16));
	EXPECT_EQ(uevents->pending(), 0U);
	EXPECT_EQ(hostk::position(fd), 0);
	EXPECT_EQ(read_all(fd), "");
}

} // namespace
