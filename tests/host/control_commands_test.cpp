// Control commands through both ioctl entries: the report trigger, info
// strings from user memory, refusals, and what the event buffer keeps.
#include "driver_helpers.h"
#include "fixture.h"
#include "sensorevent/events.h"

#include <string>
#include <vector>

namespace {

using namespace hostk_test;

using Lines = std::vector<std::string>;

constexpr unsigned kInfo = SENSOREVENT_INFO_EVENT;
constexpr unsigned kReport = SENSOREVENT_REPORT_EVENT;

const std::string kReportNotify =
	"sensorevent_notifier_call: sensorevent_notifier_call: sensor event is 3221769729, str is "
	"sensorevent_report=true";

// The same tests run through the 64-bit and the 32-bit entry.
enum class Caller { native, compat };

class ControlCommands : public DriverTest, public testing::WithParamInterface<Caller> {
  protected:
	long call(int fd, unsigned cmd, std::uint64_t arg)
	{
		if (GetParam() == Caller::compat)
			return hostk::compat_ioctl(fd, cmd, static_cast<std::uint32_t>(arg));
		return hostk::ioctl(fd, cmd, arg);
	}

	// An info area of 1024 bytes holding s and zeros. The 32-bit caller
	// needs an address below 4 GiB, which every mapping here is.
	std::uint64_t info_area(const std::string &s)
	{
		std::uint64_t addr = hostk::user().map(ENVP_LENTH);
		EXPECT_TRUE(hostk::user().poke(addr, s));
		return addr;
	}

	void put_in_buffer(int fd, const std::string &status)
	{
		std::uint64_t addr = hostk::user().put_string(status);
		ASSERT_EQ(hostk::write(fd, addr, status.size()), static_cast<long long>(status.size()));
		uevents->take_all();
		hostk::clear_log();
	}
};

TEST_P(ControlCommands, ReportBroadcastsTheFixedString)
{
	int fd = open_device();

	EXPECT_EQ(call(fd, kReport, 0), 0);

	EXPECT_EQ(hostk::log_lines(), (Lines{"event_ioctl: sensor event ioctl enter, data addr: 0",
					     "event_ioctl: sensor event report event", kReportNotify}));
	auto events = uevents->take_all();
	ASSERT_EQ(events.size(), 1U);
	EXPECT_EQ(events[0].action, "change");
	EXPECT_EQ(events[0].devpath, "/devices/virtual/misc/sensorevent");
	EXPECT_EQ(events[0].extra, (Lines{"sensorevent_report=true"}));
}

TEST_P(ControlCommands, ReportLeavesTheBufferAlone)
{
	int fd = open_device();
	put_in_buffer(fd, "tof_status=on");

	EXPECT_EQ(call(fd, kReport, 0x1234), 0);

	EXPECT_EQ(read_all(other_fd()), "tof_status=on");
}

TEST_P(ControlCommands, InfoBroadcastsAnyCompleteString)
{
	// Keys of any case or spelling but the kernel's own go out unchanged.
	// The log shows a control character escaped, the uevent and the
	// read-back the string as it is.
	struct Case {
		std::string info;
		std::string logged;
	};
	const Case cases[] = {
		{"tof_status=on", "tof_status=on"},
		{"no equals sign", "no equals sign"},
		{"tof_status=on\n", "tof_status=on\\n"},
		{"", ""},
		{std::string(1023, 'i'), std::string(1023, 'i')},
		{"TOF_STATUS=ON", "TOF_STATUS=ON"},
		{"action=remove", "action=remove"},
		{"ACTIONS=remove", "ACTIONS=remove"},
		{"LD=1", "LD=1"},
		{"ACTION", "ACTION"},
		{"x=ACTION=remove", "x=ACTION=remove"},
		{"=ACTION=remove", "=ACTION=remove"},
		// Keys beside the block layer's DISK_RO and RESIZE, which are refused.
		{"DISK_ROM=1", "DISK_ROM=1"},
		{"RESIZE_MODE=fit", "RESIZE_MODE=fit"},
	};
	int fd = open_device();
	for (const auto &[info, logged] : cases) {
		SCOPED_TRACE(info.substr(0, 20));
		std::uint64_t addr = info_area(info);
		hostk::clear_log();

		EXPECT_EQ(call(fd, kInfo, addr), 0);

		Lines lines = hostk::log_lines();
		ASSERT_EQ(lines.size(), 3U);
		EXPECT_EQ(lines[0], "event_ioctl: sensor event ioctl enter, data addr: " + std::to_string(addr));
		EXPECT_EQ(lines[1], "event_ioctl: ret = 0, sensor event info event(" + logged + ")");
		EXPECT_EQ(lines[2], "sensorevent_notifier_call: sensorevent_notifier_call: sensor event is "
				    "3221769730, str is " +
					    logged);
		auto events = uevents->take_all();
		ASSERT_EQ(events.size(), 1U);
		EXPECT_EQ(events[0].extra, (Lines{info}));
		EXPECT_EQ(read_all(other_fd()), info);
	}
}

TEST_P(ControlCommands, InfoEndingJustBeforeUnreadableMemoryWorks)
{
	int fd = open_device();
	std::uint64_t addr = hostk::user().put_at_page_end(std::string("abc=1\0", 6));
	hostk::clear_log();

	EXPECT_EQ(call(fd, kInfo, addr), 0);

	EXPECT_TRUE(log_has("event_ioctl: ret = 1018, sensor event info event(abc=1)"));
	auto events = uevents->take_all();
	ASSERT_EQ(events.size(), 1U);
	EXPECT_EQ(events[0].extra, (Lines{"abc=1"}));
}

TEST_P(ControlCommands, InfoThatCannotBeReadWholeIsRefused)
{
	struct Case {
		const char *name;
		std::uint64_t addr;
		int not_copied;
	};
	std::uint64_t cut = hostk::user().put_at_page_end("abc=12345");
	const Case cases[] = {
		{"address 0", 0, 1024},
		{"beyond user space", hostk::task_size - 512, 1024},
		{"no NUL before the unmapped page", cut, 1024 - 9},
	};
	int fd = open_device();
	for (const Case &c : cases) {
		// Out of a 32-bit caller's reach.
		if (GetParam() == Caller::compat && c.addr > 0xffffffffULL)
			continue;
		SCOPED_TRACE(c.name);
		put_in_buffer(fd, "speaker_status=on");

		EXPECT_EQ(call(fd, kInfo, c.addr), -14);

		EXPECT_EQ(hostk::log_lines(), (Lines{"event_ioctl: sensor event ioctl enter, data addr: " +
							     std::to_string(static_cast<long long>(c.addr)),
						     "event_ioctl: ret = " + std::to_string(c.not_copied) +
							     ", sensor event info copy failed"}));
		EXPECT_EQ(uevents->pending(), 0U);
		EXPECT_EQ(read_all(other_fd()), "speaker_status=on");
	}
}

// arm64's copy_from_user may stop up to 64 readable bytes short of a
// fault (the model's arm64 shape copies as its copy template does): a
// string whose NUL lies in those bytes was readable whole and goes out,
// and the count logged is what could not be read. Without its NUL before
// the fault, the string is still refused, with the same exact count.
TEST_P(ControlCommands, InfoReadableUpToAFaultIsTakenWholeWhereverTheCopyStops)
{
	hostk::user().set_copy_shape(hostk::copy_shape::arm64_blocks);
	int fd = open_device();
	for (std::size_t readable : {7, 8, 15, 16, 32, 48, 63, 64, 65, 100, 200}) {
		SCOPED_TRACE(readable);
		std::string area("cam=ok");
		area.resize(readable, '\0');
		std::uint64_t addr = hostk::user().put_at_page_end(area);
		hostk::clear_log();

		EXPECT_EQ(call(fd, kInfo, addr), 0);

		EXPECT_TRUE(log_has("event_ioctl: ret = " + std::to_string(ENVP_LENTH - readable) +
				    ", sensor event info event(cam=ok)"))
			<< testing::PrintToString(hostk::log_lines());
		auto events = uevents->take_all();
		ASSERT_EQ(events.size(), 1U);
		EXPECT_EQ(events[0].extra, (Lines{"cam=ok"}));
		EXPECT_EQ(read_all(other_fd()), "cam=ok");
	}
	for (std::size_t readable : {9, 16, 48, 64, 100}) {
		SCOPED_TRACE(readable);
		std::uint64_t addr = hostk::user().put_at_page_end(std::string(readable, 'c'));
		put_in_buffer(fd, "speaker_status=on");

		EXPECT_EQ(call(fd, kInfo, addr), -14);

		EXPECT_TRUE(log_has("event_ioctl: ret = " + std::to_string(ENVP_LENTH - readable) +
				    ", sensor event info copy failed"))
			<< testing::PrintToString(hostk::log_lines());
		EXPECT_EQ(uevents->pending(), 0U);
		EXPECT_EQ(read_all(other_fd()), "speaker_status=on");
	}
}

// A string with a key of the kernel's, a device manager's or a helper's
// loader or shell is refused whole: nothing is sent and the buffer keeps
// the string it held.
TEST_P(ControlCommands, InfoWithAReservedKeyIsRefused)
{
	struct Case {
		std::string info;
		const char *logged;
	};
	const Case cases[] = {
		{"ACTION=remove", "ACTION"},
		{"ACTION=change", "ACTION"},
		{"ACTION=", "ACTION"},
		{"DEVPATH=/devices/virtual/mem/null", "DEVPATH"},
		{"SUBSYSTEM=block", "SUBSYSTEM"},
		{"MAJOR=1", "MAJOR"},
		{"DEVNAME=../etc/passwd", "DEVNAME"},
		{"MODALIAS=of:NxT(null)Cx", "MODALIAS"},
		{"OF_COMPATIBLE_0=x", "OF_*"},
		{"PATH=/tmp", "PATH"},
		{"LD_PRELOAD=/tmp/x.so", "LD_*"},
		{"BASH_FUNC_id%%=() { /tmp/x; }", "BASH_FUNC_*"},
		{"IFS=/", "IFS"},
		{"SYNTH_ARG_x=1", "SYNTH_ARG_*"},
		{"ACTION=remove" + std::string(1024 - 13, 'x'), "ACTION"},
	};
	int fd = open_device();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.info.substr(0, 40));
		put_in_buffer(fd, "speaker_status=on");
		std::uint64_t addr = info_area(c.info);
		hostk::clear_log();

		EXPECT_EQ(call(fd, kInfo, addr), -22);

		EXPECT_EQ(hostk::log_lines(),
			  (Lines{"event_ioctl: sensor event ioctl enter, data addr: " + std::to_string(addr),
				 std::string("event_ioctl: sensor event info refused, reserved key ") + c.logged}));
		EXPECT_EQ(uevents->pending(), 0U);
		EXPECT_EQ(read_all(other_fd()), "speaker_status=on");
	}
}

// A refused string leaves nothing behind: the next string goes out as
// usual, and with an empty buffer there is still nothing to read.
TEST_P(ControlCommands, RefusedInfoLeavesAnEmptyBufferEmpty)
{
	int fd = open_device();
	hostk::clear_log();

	EXPECT_EQ(call(fd, kInfo, info_area("DEVPATH=/devices/virtual/mem/null")), -22);
	EXPECT_EQ(read_all(other_fd()), "");
	EXPECT_EQ(call(fd, kInfo, info_area("calibrated=1")), 0);

	auto events = uevents->take_all();
	ASSERT_EQ(events.size(), 1U);
	EXPECT_EQ(events[0].extra, (Lines{"calibrated=1"}));
}

TEST_P(ControlCommands, InfoOf1024CharactersIsRefusedByTheFormatter)
{
	int fd = open_device();
	std::string info(1024, 'q');
	std::uint64_t addr = info_area(info);
	hostk::clear_log();

	EXPECT_EQ(call(fd, kInfo, addr), -1);

	EXPECT_TRUE(log_has("sensorevent_notifier_call: snprintf failed, ret = -1"));
	EXPECT_EQ(uevents->pending(), 0U);
	// The string was taken whole; only the broadcast failed.
	EXPECT_EQ(read_all(other_fd()), info);
}

TEST_P(ControlCommands, OtherCommandsAreUnsupported)
{
	const unsigned cases[] = {
		0,
		(kInfo & ~(3U << 30)) | (1U << 30),	   // _IOW
		(kInfo & ~(3U << 30)) | (2U << 30),	   // _IOR
		kInfo & ~(3U << 30),			   // _IO
		(kReport & ~(0x3fffU << 16)) | (4U << 16), // size 4
		kInfo + 1,
		0x4e02,
	};
	int fd = open_device();
	for (unsigned cmd : cases) {
		SCOPED_TRACE(cmd);
		hostk::clear_log();
		EXPECT_EQ(call(fd, cmd, 0), -22);
		EXPECT_EQ(hostk::log_lines(),
			  (Lines{"event_ioctl: sensor event ioctl enter, data addr: 0", "event_ioctl: unsupport cmd"}));
	}
	EXPECT_EQ(uevents->pending(), 0U);
}

TEST_P(ControlCommands, EveryCommandIsBusyWithoutADevice)
{
	int fd = open_device();
	put_in_buffer(fd, "tof_status=on");
	ASSERT_EQ(hostk::unbind("sensorevent", "sensorevent"), 0);
	uevents->take_all();
	for (unsigned cmd : {kInfo, kReport, 0U}) {
		SCOPED_TRACE(cmd);
		hostk::clear_log();
		EXPECT_EQ(call(fd, cmd, info_area("abc=1")), -16);
		Lines lines = hostk::log_lines();
		ASSERT_EQ(lines.size(), 2U);
		EXPECT_EQ(lines[0].rfind("event_ioctl: sensor event ioctl enter, data addr: ", 0), 0U) << lines[0];
		EXPECT_EQ(lines[1], "event_ioctl: sensor event ioctl error: g_event_pdata = null");
	}
	EXPECT_EQ(uevents->pending(), 0U);
	EXPECT_EQ(read_all(fd), "tof_status=on");
}

INSTANTIATE_TEST_SUITE_P(Entries, ControlCommands, testing::Values(Caller::native, Caller::compat),
			 [](const testing::TestParamInfo<Caller> &info) {
				 return std::string(info.param == Caller::native ? "unlocked" : "compat");
			 });

TEST_F(DriverTest, IoctlArgumentIsLoggedSigned)
{
	int fd = open_device();
	struct Case {
		std::uint64_t arg;
		const char *logged;
	};
	const Case cases[] = {
		{0x8000000000000000ULL, "-9223372036854775808"},
		{~0ULL, "-1"},
		{0x7fffffffffffffffULL, "9223372036854775807"},
	};
	for (const Case &c : cases) {
		hostk::clear_log();
		EXPECT_EQ(hostk::ioctl(fd, kReport, c.arg), 0);
		EXPECT_EQ(hostk::log_lines().front(),
			  std::string("event_ioctl: sensor event ioctl enter, data addr: ") + c.logged);
	}
	// A 32-bit caller's argument arrives zero-extended.
	hostk::clear_log();
	EXPECT_EQ(hostk::compat_ioctl(fd, kReport, 0xffffffffU), 0);
	EXPECT_EQ(hostk::log_lines().front(), "event_ioctl: sensor event ioctl enter, data addr: 4294967295");
}

TEST_F(DriverTestFaultyFormatter, CommandsPassTheFormatterFailureOnUnchanged)
{
	int fd = open_device();
	std::uint64_t area = hostk::user().map(ENVP_LENTH);
	ASSERT_TRUE(hostk::user().poke(area, "abc=1"));
	hostk::fault(hostk::fault_site::formatter).fail_always(-1234);

	EXPECT_EQ(hostk::ioctl(fd, kReport, 0), -1234);
	EXPECT_EQ(hostk::compat_ioctl(fd, kReport, 0), -1234);
	EXPECT_EQ(hostk::ioctl(fd, kInfo, area), -1234);
	EXPECT_EQ(hostk::compat_ioctl(fd, kInfo, static_cast<std::uint32_t>(area)), -1234);

	EXPECT_TRUE(change_events().empty());
	// The info string stays in the buffer even though it was not sent.
	EXPECT_EQ(read_all(open_device()), "abc=1");
}

// The kernel's failure to send the uevent reaches the caller unchanged,
// through both entries; an info string stays readable as after a
// formatter refusal.
TEST_F(DriverTest, CommandsPassTheKernelsUeventFailureOn)
{
	int fd = open_device();
	std::uint64_t area = hostk::user().map(ENVP_LENTH);
	ASSERT_TRUE(hostk::user().poke(area, "abc=1"));
	hostk::fault(hostk::fault_site::uevent).fail_always(-12);
	hostk::clear_log();

	EXPECT_EQ(hostk::ioctl(fd, kReport, 0), -12);
	EXPECT_EQ(hostk::log_lines(), (Lines{
					      "event_ioctl: sensor event ioctl enter, data addr: 0",
					      "event_ioctl: sensor event report event",
					      "sensorevent_notifier_call: sensorevent_notifier_call: sensor event is "
					      "3221769729, str is sensorevent_report=true",
					      "sensorevent_notifier_call: uevent failed, ret = -12",
				      }));
	EXPECT_EQ(hostk::compat_ioctl(fd, kReport, 0), -12);
	EXPECT_EQ(hostk::ioctl(fd, kInfo, area), -12);
	EXPECT_EQ(hostk::compat_ioctl(fd, kInfo, static_cast<std::uint32_t>(area)), -12);
	EXPECT_TRUE(change_events().empty());

	hostk::fault(hostk::fault_site::uevent).disarm();
	EXPECT_EQ(read_all(open_device()), "abc=1");
	EXPECT_EQ(hostk::ioctl(fd, kReport, 0), 0);
	EXPECT_EQ(change_events().size(), 1U);
}

} // namespace
