// Calls that meet a remove half way: a probe of a second node while the
// first is being removed, and an info command that passed the device check
// when remove runs. The model orders the interleaving: a hook where remove
// deregisters its misc device, and a user page whose copy pauses the call.
#include "driver_helpers.h"
#include "fixture.h"
#include "sensorevent/events.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hostk_test;

using Lines = std::vector<std::string>;

// The second node is refused while the first is bound. Once remove has
// let go of the device, a probe of the second node that was waiting for it
// binds; the misc device it registers must be its own, not the one remove
// was still taking down.
TEST_F(DriverTest, AProbeRacingRemoveKeepsTheDeviceItRegistered)
{
	ASSERT_EQ(hostk::add_node("sensorevent2", compatible), 0);
	ASSERT_EQ(hostk::bound_driver("sensorevent2"), std::nullopt);

	std::atomic<bool> probe_done{false};
	std::atomic<int> bind_result{1};
	std::thread prober;
	hostk::before_misc_deregister([&](const std::string &) {
		// The second node is bound from another thread, as udev or a
		// second sysfs writer would; remove goes on once that bind has
		// run to its end or waits for the driver's device lock.
		prober = std::thread([&] {
			bind_result = hostk::bind("sensorevent", "sensorevent2");
			probe_done = true;
		});
		(void)hostk::wait_for_mutex_waiter("g_event_device_lock", [&] { return probe_done.load(); });
	});

	ASSERT_EQ(hostk::unbind("sensorevent", node_name), 0);
	ASSERT_TRUE(prober.joinable()) << "remove did not deregister its misc device";
	prober.join();

	EXPECT_EQ(bind_result.load(), 0);
	EXPECT_EQ(hostk::bound_driver("sensorevent2"), std::optional<std::string>("sensorevent"));
	ASSERT_TRUE(hostk::node_exists("/dev/sensorevent"));
	EXPECT_EQ(hostk::misc_devices().size(), 1U);
	const Lines lines = hostk::log_lines();
	EXPECT_EQ(std::count(lines.begin(), lines.end(), "sensorevent_probe: sensor event probe success"), 1);

	// The device the second probe registered is the one that serves.
	const int fd = open_device();
	EXPECT_EQ(write_bytes(fd, "tof_status=on"), 13);
	const std::vector<hostk::uevent> events = change_events();
	ASSERT_EQ(events.size(), 1U);
	EXPECT_EQ(events[0].devpath, "/devices/virtual/misc/sensorevent");
	EXPECT_EQ(events[0].extra, Lines{"tof_status=on"});
	hostk::close(fd);
}

// An info command that passed the device check, with remove running while
// it copies its string: nothing is sent, the caller hears that no device
// is bound, and the buffer holds the copied string, as after any info
// command whatever its outcome.
TEST_F(DriverTest, AnInfoCommandLosingTheRaceWithRemoveKeepsItsString)
{
	const int fd = open_device();
	ASSERT_EQ(write_bytes(fd, "tof_status=on"), 13);
	ASSERT_EQ(change_events().size(), 1U);
	const std::string info = "calibration=done";
	const std::uint64_t area = hostk::user().map(ENVP_LENTH);
	ASSERT_TRUE(hostk::user().poke(area, info));
	int unbind_result = 1;
	hostk::user().on_kernel_access(area, [&] { unbind_result = hostk::unbind("sensorevent", node_name); });
	hostk::clear_log();

	EXPECT_EQ(hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, area), -16);

	EXPECT_EQ(unbind_result, 0);
	EXPECT_FALSE(hostk::node_exists("/dev/sensorevent"));
	EXPECT_TRUE(change_events().empty());
	EXPECT_EQ(hostk::log_lines(),
		  (Lines{"event_ioctl: sensor event ioctl enter, data addr: " + std::to_string(area),
			 "sensorevent_remove: sensor event free", "sensorevent_remove: exit",
			 "event_ioctl: ret = 0, sensor event info event(" + info + ")",
			 "sensorevent_notifier_call: sensorevent_notifier_call: sensor event is 3221769730, str is " +
				 info,
			 "sensorevent_notifier_call: no sensor event device bound"}));
	EXPECT_EQ(read_all(fd), info);
	// The next call finds no device at its check.
	EXPECT_EQ(hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, area), -16);
	hostk::close(fd);
}

} // namespace
