// SPDX-License-Identifier: GPL-2.0
// The host model's kernel services, driven straight from the test: the
// platform bus, the misc registry, files, devm memory, mutexes, uevents and
// fault injection.
#include "fixture.h"
#include "kernel_api/memory.h"
#include "kernel_api/misc.h"
#include "kernel_api/mutex.h"
#include "kernel_api/platform.h"
#include "kernel_api/uevent.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

namespace {

using Lines = std::vector<std::string>;

// A platform driver owned by the test, counting its calls.
struct test_driver {
	// The probe and remove callbacks are static functions with no context argument, so the counts
	// and the chosen result have to be static too. They outlive a single test, which is why SetUp
	// resets them.
	static inline std::atomic<int> probes{0};
	static inline std::atomic<int> removes{0};
	// Returned by the next probe as it stands: 0 binds the device, a negative errno makes the
	// probe fail. A test sets it before the call that triggers the probe.
	static inline int probe_result = 0;

	static int probe(kapi::platform_device *)
	{
		++probes;
		return probe_result;
	}
	static int remove(kapi::platform_device *)
	{
		++removes;
		return 0;
	}
};

// Shared by the drivers that make_driver builds. Empty name and type put no condition on a node,
// so the compatible string decides, and the all-empty last entry ends the table because no length
// travels with it.
extern "C" const kapi::of_device_id test_of_match[] = {
	{.name = "", .type = "", .compatible = "test,one", .data = nullptr},
	{.name = "", .type = "", .compatible = "test,two", .data = nullptr},
	{},
};

// Fixture for the kernel service tests. Drivers and misc devices are mostly locals registered by
// address, so a test takes them out again before it returns.
class Kernel : public hostk_test::KernelTest {
  protected:
	void SetUp() override
	{
		// The base class goes first; the counters are then cleared so that exact counts such as
		// two probes hold whatever test ran before.
		KernelTest::SetUp();
		test_driver::probes = 0;
		test_driver::removes = 0;
		test_driver::probe_result = 0;
	}

	// Returns the driver by value. The caller keeps it in a variable that stays put from
	// registration to unregistration, since the bus is given its address.
	kapi::platform_driver make_driver(const char *name)
	{
		return kapi::platform_driver{test_driver::probe, test_driver::remove, {name, nullptr, test_of_match}};
	}

	// Expects exactly the violations matching want and clears them.
	void expect_violation(const std::string &want)
	{
		// Works on a copy of the list. A fatal assertion returns from this helper only, so with a
		// count other than one the list is left uncleared and the calling test carries on.
		const Lines found = hostk::violations();
		ASSERT_EQ(found.size(), 1U) << (found.empty() ? "none" : found.back());
		EXPECT_NE(found[0].find(want), std::string::npos) << found[0];
		hostk::clear_violations();
	}
};

TEST_F(Kernel, DriverRegistrationProbesEveryMatchingUnboundNode)
{
	ASSERT_EQ(hostk::add_node("a", "test,one"), 0);
	ASSERT_EQ(hostk::add_node("b", "test,two"), 0);
	ASSERT_EQ(hostk::add_node("c", "other,thing"), 0);
	kapi::platform_driver drv = make_driver("tdrv");

	ASSERT_EQ(kapi::__platform_driver_register(&drv, nullptr), 0);
	// Nodes a and b each match a table entry, while c matches none, so registration alone makes
	// two probes.
	EXPECT_EQ(test_driver::probes, 2);
	EXPECT_EQ(hostk::bound_driver("a"), "tdrv");
	EXPECT_EQ(hostk::bound_driver("b"), "tdrv");
	EXPECT_EQ(hostk::bound_driver("c"), std::nullopt);

	// A node added later is probed when it appears.
	ASSERT_EQ(hostk::add_node("d", "test,two"), 0);
	EXPECT_EQ(hostk::bound_driver("d"), "tdrv");

	kapi::platform_driver_unregister(&drv);
	// One remove for each node bound at that moment: a and b from registration, d from its later
	// arrival.
	EXPECT_EQ(test_driver::removes, 3);
	EXPECT_EQ(hostk::bound_driver("a"), std::nullopt);
	EXPECT_FALSE(hostk::driver_registered("tdrv"));
}

TEST_F(Kernel, ANodeNamedLikeTheDriverMatchesByName)
{
	// The compatible string is in no table entry, which leaves the equal names as the only way to
	// bind.
	ASSERT_EQ(hostk::add_node("tdrv", "nothing,known"), 0);
	kapi::platform_driver drv = make_driver("tdrv");
	ASSERT_EQ(kapi::__platform_driver_register(&drv, nullptr), 0);
	EXPECT_EQ(hostk::bound_driver("tdrv"), "tdrv");
	kapi::platform_driver_unregister(&drv);
}

TEST_F(Kernel, BindAndUnbindAnswerAsSysfsDoes)
{
	ASSERT_EQ(hostk::add_node("a", "test,one"), 0);
	ASSERT_EQ(hostk::add_node("c", "other,thing"), 0);
	kapi::platform_driver drv = make_driver("tdrv");
	ASSERT_EQ(kapi::__platform_driver_register(&drv, nullptr), 0);

	// Registration has already bound a, so binding it again is busy. The next four calls share
	// -ENODEV: no match, no such device, no such driver, and a device that is not bound.
	EXPECT_EQ(hostk::bind("tdrv", "a"), -EBUSY);
	EXPECT_EQ(hostk::bind("tdrv", "c"), -ENODEV);
	EXPECT_EQ(hostk::bind("tdrv", "nope"), -ENODEV);
	EXPECT_EQ(hostk::bind("nodrv", "a"), -ENODEV);
	EXPECT_EQ(hostk::unbind("tdrv", "c"), -ENODEV);

	EXPECT_EQ(hostk::unbind("tdrv", "a"), 0);
	EXPECT_EQ(test_driver::removes, 1);
	EXPECT_EQ(hostk::unbind("tdrv", "a"), -ENODEV);
	EXPECT_EQ(hostk::bind("tdrv", "a"), 0);
	// One probe came from registration and one from the bind after the unbind. The refused binds
	// never reached the driver.
	EXPECT_EQ(test_driver::probes, 2);
	kapi::platform_driver_unregister(&drv);
}

TEST_F(Kernel, FailedProbeLeavesTheDeviceUnboundAndIsLogged)
{
	ASSERT_EQ(hostk::add_node("a", "test,one"), 0);
	kapi::platform_driver drv = make_driver("tdrv");
	// Has to be set before registration, because registering probes the waiting node at once.
	test_driver::probe_result = -ENOMEM;
	// A failed probe is the device's result and not the driver's: registration still returns 0 and
	// the driver stays available for a later bind.
	ASSERT_EQ(kapi::__platform_driver_register(&drv, nullptr), 0);
	EXPECT_EQ(hostk::bound_driver("a"), std::nullopt);
	// The number is the probe's own return value, -ENOMEM being -12 on Linux.
	EXPECT_EQ(hostk::log_lines(), Lines{"tdrv: probe of a failed with error -12"});

	// Binding by hand runs the probe again and, unlike registration, hands its error back to the
	// caller.
	EXPECT_EQ(hostk::bind("tdrv", "a"), -ENOMEM);
	test_driver::probe_result = -ENODEV; // "not mine" is not logged
	hostk::clear_log();
	EXPECT_EQ(hostk::bind("tdrv", "a"), -ENODEV);
	EXPECT_TRUE(hostk::log_lines().empty());
	// No probe succeeded, so there was never a bound device for remove to be called on.
	EXPECT_EQ(test_driver::removes, 0);
	kapi::platform_driver_unregister(&drv);
}

TEST_F(Kernel, ADriverNameIsRegisteredOnce)
{
	kapi::platform_driver first = make_driver("tdrv");
	kapi::platform_driver second = make_driver("tdrv");
	ASSERT_EQ(kapi::__platform_driver_register(&first, nullptr), 0);
	// The names are compared, not the structures: second is a separate object and is still
	// refused. It never became registered, so only first is unregistered below.
	EXPECT_EQ(kapi::__platform_driver_register(&second, nullptr), -EBUSY);
	EXPECT_EQ(hostk::log_lines(), Lines{"Error: Driver 'tdrv' is already registered, aborting..."});
	kapi::platform_driver_unregister(&first);
}

TEST_F(Kernel, RemovingANodeRemovesItsDriverFirst)
{
	ASSERT_EQ(hostk::add_node("a", "test,one"), 0);
	kapi::platform_driver drv = make_driver("tdrv");
	ASSERT_EQ(kapi::__platform_driver_register(&drv, nullptr), 0);
	// Node names are unique, and the refused duplicate leaves the bound node as it was, which the
	// single remove below confirms.
	EXPECT_EQ(hostk::add_node("a", "test,one"), -EEXIST);
	EXPECT_EQ(hostk::remove_node("a"), 0);
	EXPECT_EQ(test_driver::removes, 1);
	EXPECT_EQ(hostk::remove_node("a"), -ENODEV);
	kapi::platform_driver_unregister(&drv);
}

// Misc devices registered from the test.
const kapi::file_operations empty_fops = {nullptr, kapi::simple_open, nullptr, nullptr, nullptr, nullptr};

TEST_F(Kernel, MiscMinorsAreHandedOutDownwardAndReused)
{
	kapi::miscdevice a{kapi::MISC_DYNAMIC_MINOR, "alpha", &empty_fops, nullptr};
	kapi::miscdevice b{kapi::MISC_DYNAMIC_MINOR, "beta", &empty_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&a), 0);
	ASSERT_EQ(kapi::misc_register(&b), 0);
	// The highest free minor goes out first: alpha gets 127, then beta 126.
	EXPECT_EQ(a.minor, 127);
	EXPECT_EQ(b.minor, 126);
	ASSERT_NE(a.this_device, nullptr);

	const auto info = hostk::find_misc("alpha");
	ASSERT_TRUE(info.has_value());
	EXPECT_EQ(info->devpath, "/devices/virtual/misc/alpha");
	EXPECT_EQ(info->devnode, "/dev/alpha");
	EXPECT_TRUE(hostk::node_exists("/dev/alpha"));

	kapi::misc_deregister(&a);
	EXPECT_FALSE(hostk::node_exists("/dev/alpha"));
	EXPECT_EQ(hostk::open("/dev/alpha"), -ENOENT);
	kapi::miscdevice c{kapi::MISC_DYNAMIC_MINOR, "gamma", &empty_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&c), 0);
	// Beta still holds 126, but 127 came free with alpha, so gamma gets 127 again and not 125.
	EXPECT_EQ(c.minor, 127);

	// A deregistered record asks for a dynamic minor again, and has no
	// device object.
	EXPECT_EQ(a.minor, kapi::MISC_DYNAMIC_MINOR);
	// Code that needs the device after deregistration has to save the pointer beforehand, as the
	// stale uevent test does.
	EXPECT_EQ(a.this_device, nullptr);

	// A fixed minor that is taken is refused.
	kapi::miscdevice taken{126, "delta", &empty_fops, nullptr};
	// Beta holds 126 at this point. The refused record keeps the minor it asked for, so the caller
	// can still see which number was in conflict.
	EXPECT_EQ(kapi::misc_register(&taken), -EBUSY);
	EXPECT_EQ(taken.minor, 126);
	kapi::misc_deregister(&b);
	kapi::misc_deregister(&c);
}

// Linux 6.1's drivers/char/misc.c: 128 dynamic minors in a bitmap, none
// beyond (-EBUSY); a fixed minor takes no bit, so a dynamic registration
// can be handed the same number and then fails in sysfs on the device
// number's link; a fixed record keeps its minor after deregistration.
TEST_F(Kernel, MiscDynamicMinorsComeFromTheKernelsBitmap)
{
	// Each record is allocated on its own because misc_register is given its address, and a
	// growing vector of plain records would move them while they are registered.
	std::vector<std::unique_ptr<kapi::miscdevice>> all;
	std::vector<std::string> names;
	names.reserve(129);
	// All 129 names are built before the first c_str() is taken. Adding strings later could
	// reallocate the vector and leave the registered records with dangling name pointers.
	for (int i = 0; i < 129; ++i)
		names.push_back("dyn" + std::to_string(i));
	for (int i = 0; i < 128; ++i) {
		all.push_back(std::make_unique<kapi::miscdevice>(
			kapi::miscdevice{kapi::MISC_DYNAMIC_MINOR, names[i].c_str(), &empty_fops, nullptr}));
		ASSERT_EQ(kapi::misc_register(all.back().get()), 0) << i;
		// The minors run from 127 for i = 0 down to 0 for i = 127, which uses up the whole bitmap.
		EXPECT_EQ(all.back()->minor, 127 - i);
	}
	kapi::miscdevice one_more{kapi::MISC_DYNAMIC_MINOR, names[128].c_str(), &empty_fops, nullptr};
	// This is the 129th dynamic request, and it is refused although its name is unused.
	EXPECT_EQ(kapi::misc_register(&one_more), -EBUSY);
	for (auto &misc : all)
		kapi::misc_deregister(misc.get());
	// The log is compared as a whole further down, so lines from the exhausted bitmap must not be
	// left in it.
	hostk::clear_log();

	kapi::miscdevice fixed{127, "fixed", &empty_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&fixed), 0);
	kapi::miscdevice dynamic{kapi::MISC_DYNAMIC_MINOR, "dynamic", &empty_fops, nullptr};
	// The bitmap still shows 127 as free, so this record is handed 127 and then collides with the
	// fixed device on the link 10:127.
	EXPECT_EQ(kapi::misc_register(&dynamic), -EEXIST);
	EXPECT_EQ(hostk::log_lines(), Lines{"sysfs: cannot create duplicate filename '/dev/char/10:127'"});
	EXPECT_EQ(dynamic.minor, kapi::MISC_DYNAMIC_MINOR); // a failed registration leaves the record
	kapi::misc_deregister(&fixed);
	EXPECT_EQ(fixed.minor, 127);

	// The bit the failed registration took was given back.
	kapi::miscdevice again{kapi::MISC_DYNAMIC_MINOR, "again", &empty_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&again), 0);
	EXPECT_EQ(again.minor, 127);
	kapi::misc_deregister(&again);
}

TEST_F(Kernel, MiscNameTakenTwiceFailsInSysfs)
{
	kapi::miscdevice a{kapi::MISC_DYNAMIC_MINOR, "alpha", &empty_fops, nullptr};
	kapi::miscdevice again{kapi::MISC_DYNAMIC_MINOR, "alpha", &empty_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&a), 0);
	// Both records ask for a dynamic minor, so the numbers cannot clash. The shared name gives
	// both the same sysfs path, and the second creation fails there.
	EXPECT_EQ(kapi::misc_register(&again), -EEXIST);
	EXPECT_EQ(hostk::log_lines(), Lines{"sysfs: cannot create duplicate filename '/devices/virtual/misc/alpha'"});
	EXPECT_EQ(hostk::misc_devices().size(), 1U);
	kapi::misc_deregister(&a);
}

TEST_F(Kernel, UeventCarriesTheKernelsVariablesAroundTheCallersOwn)
{
	kapi::miscdevice a{kapi::MISC_DYNAMIC_MINOR, "alpha", &empty_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&a), 0);
	// Subscribed after the registration, so the device's own "add" event is not in the queue and
	// exactly two events are expected.
	auto listener = hostk::subscribe();
	// The environment is an array of char pointers that are not const, so the strings live in
	// writable arrays and not in literals.
	char one[] = "tof_status=on";
	char two[] = "X=1";
	// The first null pointer ends the list; no count is passed.
	char *envp[] = {one, two, nullptr, nullptr};

	ASSERT_EQ(kapi::kobject_uevent_env(a.this_device, kapi::kobject_action::change, envp), 0);
	// The same event is sent twice so that the sequence numbers of two neighbouring events can be
	// compared.
	ASSERT_EQ(kapi::kobject_uevent_env(a.this_device, kapi::kobject_action::change, envp), 0);

	const auto events = listener->take_all();
	ASSERT_EQ(events.size(), 2U);
	const hostk::uevent &ev = events[0];
	EXPECT_EQ(ev.action, "change");
	EXPECT_EQ(ev.devpath, "/devices/virtual/misc/alpha");
	EXPECT_EQ(ev.extra, (Lines{"tof_status=on", "X=1"}));
	// The order is part of the check: three variables come before the caller's own, the device
	// numbers and name follow, and the sequence number is last. Its value is taken from the event,
	// because it depends on how many events went before.
	const Lines want = {"ACTION=change",
			    "DEVPATH=/devices/virtual/misc/alpha",
			    "SUBSYSTEM=misc",
			    "tof_status=on",
			    "X=1",
			    "MAJOR=10",
			    "MINOR=127",
			    "DEVNAME=alpha",
			    "SEQNUM=" + std::to_string(ev.seqnum)};
	EXPECT_EQ(ev.env, want);
	EXPECT_EQ(ev.var("tof_status"), "on");
	EXPECT_EQ(events[1].seqnum, ev.seqnum + 1);
	kapi::misc_deregister(&a);
}

TEST_F(Kernel, UeventOnADeregisteredDeviceIsCaught)
{
	kapi::miscdevice a{kapi::MISC_DYNAMIC_MINOR, "alpha", &empty_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&a), 0);
	// Saved now because deregistration clears a.this_device, and the test needs the pointer to the
	// device that is gone.
	kapi::device *stale = a.this_device;
	kapi::misc_deregister(&a);
	auto listener = hostk::subscribe("change");
	char var[] = "A=1";
	char *envp[] = {var, nullptr};

	EXPECT_EQ(kapi::kobject_uevent_env(stale, kapi::kobject_action::change, envp), -ENODEV);
	// The refused event must not reach a listener either: the call returns an error and also
	// leaves the queue empty.
	EXPECT_EQ(listener->pending(), 0U);
	expect_violation("no longer exists");
}

TEST_F(Kernel, UeventFaultFailsTheChosenCallOnly)
{
	kapi::miscdevice a{kapi::MISC_DYNAMIC_MINOR, "alpha", &empty_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&a), 0);
	auto listener = hostk::subscribe("change");
	char *envp[] = {nullptr};
	// Armed after the registration and counted from here, so the second of the three calls below
	// is the one that fails.
	hostk::fault(hostk::fault_site::uevent).fail_nth(2, -ENOMEM);

	EXPECT_EQ(kapi::kobject_uevent_env(a.this_device, kapi::kobject_action::change, envp), 0);
	EXPECT_EQ(kapi::kobject_uevent_env(a.this_device, kapi::kobject_action::change, envp), -ENOMEM);
	EXPECT_EQ(kapi::kobject_uevent_env(a.this_device, kapi::kobject_action::change, envp), 0);
	// The failed call delivered nothing and the fault was spent after it, so the first and third
	// events arrive.
	EXPECT_EQ(listener->take_all().size(), 2U);
	kapi::misc_deregister(&a);
}

TEST_F(Kernel, AnOversizedEnvironmentIsRefused)
{
	kapi::miscdevice a{kapi::MISC_DYNAMIC_MINOR, "alpha", &empty_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&a), 0);
	// Linux gives the whole environment a buffer of 2048 bytes, so this one string, with its
	// terminator and the kernel's own variables, cannot fit.
	std::string big(2048, 'x');
	char *envp[] = {big.data(), nullptr};
	EXPECT_EQ(kapi::kobject_uevent_env(a.this_device, kapi::kobject_action::change, envp), -ENOMEM);
	EXPECT_EQ(hostk::log_lines(), Lines{"add_uevent_var: buffer size too small"});
	kapi::misc_deregister(&a);
}

// File operations that record what reached them.
struct recording {
	static inline std::atomic<unsigned long> last_arg{0};
	// -1 means that no handler has run. A test can put it back before a call and see afterwards
	// whether the driver was reached.
	static inline std::atomic<long long> last_pos{-1};

	static kapi::ssize_t write(kapi::file *, kapi::user_in, kapi::size_t count, kapi::loff_t *pos)
	{
		// Records the position before moving it, so last_pos is where the call began and not where
		// it ended.
		last_pos = *pos;
		*pos += static_cast<kapi::loff_t>(count);
		return static_cast<kapi::ssize_t>(count);
	}
	static kapi::ssize_t read(kapi::file *, kapi::user_out, kapi::size_t count, kapi::loff_t *pos)
	{
		last_pos = *pos;
		*pos += 1;
		// An empty read fails after the position has already been moved. The position test uses
		// this to check that the caller drops the move when the handler returns an error.
		return count == 0 ? -EINVAL : 1;
	}
	static long ioctl(kapi::file *, unsigned int, unsigned long arg)
	{
		last_arg = arg;
		// A positive result that the caller has to get back unchanged, which shows that the
		// handler itself answered.
		return 7;
	}
};

// The entries are filled by position. One handler serves both the native and the compat ioctl
// slot, so last_arg shows what either route passed on.
const kapi::file_operations recording_fops = {nullptr,		kapi::simple_open, recording::read,
					      recording::write, recording::ioctl,  recording::ioctl};

TEST_F(Kernel, EachFileHasItsOwnPositionAndPreadLeavesIt)
{
	kapi::miscdevice dev{kapi::MISC_DYNAMIC_MINOR, "rec", &recording_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&dev), 0);
	const int a = hostk::open("/dev/rec");
	const int b = hostk::open("/dev/rec");
	const std::uint64_t mem = hostk::user().map(64);

	EXPECT_EQ(hostk::write(a, mem, 10), 10);
	EXPECT_EQ(hostk::write(a, mem, 5), 5);
	// The second write began where the first one ended, at 10, and its 5 bytes took the file to
	// 15. The other open file is still at 0.
	EXPECT_EQ(recording::last_pos, 10);
	EXPECT_EQ(hostk::position(a), 15);
	EXPECT_EQ(hostk::position(b), 0);

	// The handler is given 1000 and moves its copy to 1001, but that copy belongs to this call, so
	// the file stays at 15.
	EXPECT_EQ(hostk::pread(a, mem, 4, 1000), 1);
	EXPECT_EQ(recording::last_pos, 1000);
	EXPECT_EQ(hostk::position(a), 15);
	EXPECT_EQ(hostk::pread(a, mem, 4, -1), -EINVAL);

	// A failed call leaves the position; the driver's moves are discarded.
	EXPECT_EQ(hostk::read(b, mem, 0), -EINVAL);
	EXPECT_EQ(hostk::position(b), 0);

	// The VFS refuses a buffer outside user space before the driver sees it.
	recording::last_pos = -1;
	// Only two of the four bytes lie below the end of user space, and a range that is partly
	// outside is refused as a whole.
	EXPECT_EQ(hostk::write(a, hostk::task_size - 2, 4), -EFAULT);
	EXPECT_EQ(recording::last_pos, -1);

	EXPECT_EQ(hostk::close(a), 0);
	EXPECT_EQ(hostk::close(a), -EBADF);
	EXPECT_EQ(hostk::write(a, mem, 1), -EBADF);
	kapi::misc_deregister(&dev);
}

TEST_F(Kernel, CompatIoctlGetsTheZeroExtendedArgument)
{
	kapi::miscdevice dev{kapi::MISC_DYNAMIC_MINOR, "rec", &recording_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&dev), 0);
	const int fd = hostk::open("/dev/rec");
	EXPECT_EQ(hostk::compat_ioctl(fd, 0xC0084E01U, 0xFFFFFFFFU), 7);
	// The top 32 bits must be zero. Sign extension would turn the argument into all ones, which is
	// the value the native call below passes on purpose.
	EXPECT_EQ(recording::last_arg, 0xFFFFFFFFUL);
	EXPECT_EQ(hostk::ioctl(fd, 0xC0084E01U, ~0UL), 7);
	EXPECT_EQ(recording::last_arg, ~0UL);
	kapi::misc_deregister(&dev);
}

TEST_F(Kernel, MissingEntriesGiveTheKernelsAnswers)
{
	kapi::miscdevice dev{kapi::MISC_DYNAMIC_MINOR, "empty", &empty_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&dev), 0);
	const int fd = hostk::open("/dev/empty");
	const std::uint64_t mem = hostk::user().map(16);
	// The two kinds of missing handler answer differently: read and write give -EINVAL, both ioctl
	// routes give -ENOTTY.
	EXPECT_EQ(hostk::read(fd, mem, 1), -EINVAL);
	EXPECT_EQ(hostk::write(fd, mem, 1), -EINVAL);
	EXPECT_EQ(hostk::ioctl(fd, 1, 0), -ENOTTY);
	EXPECT_EQ(hostk::compat_ioctl(fd, 1, 0), -ENOTTY);
	kapi::misc_deregister(&dev);
}

TEST_F(Kernel, AnOpenFileOutlivesItsMiscDevice)
{
	kapi::miscdevice dev{kapi::MISC_DYNAMIC_MINOR, "rec", &recording_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&dev), 0);
	const int fd = hostk::open("/dev/rec");
	kapi::misc_deregister(&dev);
	EXPECT_EQ(hostk::open("/dev/rec"), -ENOENT);
	// Deregistration takes away the name but not the open file: the descriptor still reaches the
	// handler, which answers 7.
	EXPECT_EQ(hostk::ioctl(fd, 1, 5), 7);
}

TEST_F(Kernel, DevmMemoryIsZeroOnlyWhenAskedAndFreedOnce)
{
	ASSERT_EQ(hostk::add_node("a", "none"), 0);
	kapi::platform_driver drv = make_driver("a"); // binds by name
	ASSERT_EQ(kapi::__platform_driver_register(&drv, nullptr), 0);
	// Any live device will do for the allocator.
	kapi::miscdevice m{kapi::MISC_DYNAMIC_MINOR, "mem", &empty_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&m), 0);
	kapi::device *dev = m.this_device;

	auto *zeroed = static_cast<unsigned char *>(kapi::devm_kmalloc(dev, 64, kapi::gfp::kernel | kapi::gfp::zero));
	auto *plain = static_cast<unsigned char *>(kapi::devm_kmalloc(dev, 64, kapi::gfp::kernel));
	ASSERT_NE(zeroed, nullptr);
	ASSERT_NE(plain, nullptr);
	EXPECT_EQ(std::count(zeroed, zeroed + 64, 0), 64);
	// Not one byte of the plain block is zero, so code that forgets to ask for zeroed memory does
	// not pass by luck.
	EXPECT_EQ(std::count(plain, plain + 64, 0), 0);
	EXPECT_EQ(hostk::devm_statistics().live, 2U);

	kapi::devm_kfree(dev, zeroed);
	kapi::devm_kfree(dev, plain);
	// Freeing null is allowed, and the empty violation list below confirms that it was not
	// reported.
	kapi::devm_kfree(dev, nullptr);
	EXPECT_EQ(hostk::devm_statistics().live, 0U);
	EXPECT_TRUE(hostk::violations().empty());
	// The block is already gone, so the second free is reported as a violation.
	kapi::devm_kfree(dev, plain);
	expect_violation("not a devm allocation");

	// The allocator has only null to report a failure with, so the fault carries 0 as its error.
	// It hits one call, and the next allocation succeeds.
	hostk::fault(hostk::fault_site::devm_kmalloc).fail_nth(1, 0);
	EXPECT_EQ(kapi::devm_kmalloc(dev, 8, kapi::gfp::kernel), nullptr);
	void *after = kapi::devm_kmalloc(dev, 8, kapi::gfp::kernel);
	EXPECT_NE(after, nullptr);
	kapi::devm_kfree(dev, after);
	kapi::misc_deregister(&m);
	kapi::platform_driver_unregister(&drv);
}

TEST_F(Kernel, WhatRemoveKeepsIsReleasedByTheCoreAndCounted)
{
	// The provider goes first because the consumer imports a symbol from it.
	ASSERT_EQ(hostk::insmod(hostk_test::test_module_path("testmod_provider")), 0);
	ASSERT_EQ(hostk::insmod(hostk_test::test_module_path("testmod_consumer")), 0);
	auto keep = reinterpret_cast<void (*)(bool)>(
		hostk::module_symbol("testmod_consumer", "testmod_consumer_keep_memory"));
	ASSERT_NE(keep, nullptr);
	ASSERT_EQ(hostk::add_node("n", "vendor,one"), 0);
	ASSERT_EQ(hostk::bound_driver("n"), "testmod");

	ASSERT_EQ(hostk::unbind("testmod", "n"), 0);
	// By default the driver's remove frees its own allocation: it counts as freed, and the core
	// had nothing left to release.
	EXPECT_EQ(hostk::devm_statistics().backstop_released, 0U);
	EXPECT_EQ(hostk::devm_statistics().freed, 1U);

	// From here on remove leaves its block behind. The core releases it at unbind and counts it
	// separately, so a forgotten free shows up even though nothing stays live.
	keep(true);
	ASSERT_EQ(hostk::bind("testmod", "n"), 0);
	ASSERT_EQ(hostk::unbind("testmod", "n"), 0);
	EXPECT_EQ(hostk::devm_statistics().backstop_released, 1U);
	EXPECT_EQ(hostk::devm_statistics().live, 0U);
}

TEST_F(Kernel, MutexExcludesAndCatchesMisuse)
{
	alignas(kapi::mutex) static kapi::mutex lock;
	static kapi::lock_class_key key;
	kapi::__mutex_init(&lock, "lock", &key);

	// Deliberately not atomic: only the mutex keeps increments from being lost, so 4 threads of
	// 10000 rounds reach 40000 only if it excludes.
	long counter = 0;
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t) {
		threads.emplace_back([&] {
			for (int i = 0; i < 10000; ++i) {
				kapi::mutex_lock(&lock);
				++counter;
				kapi::mutex_unlock(&lock);
			}
		});
	}
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(counter, 40000);
	EXPECT_TRUE(hostk::violations().empty());

	kapi::mutex_unlock(&lock);
	expect_violation("not locked");

	kapi::mutex_lock(&lock);
	// The refused unlock leaves the lock held by the test's own thread. The initialisation below
	// depends on that, as it is expected to find the mutex still locked.
	std::thread([&] { kapi::mutex_unlock(&lock); }).join();
	expect_violation("does not hold it");
	kapi::__mutex_init(&lock, "lock", &key);
	expect_violation("while it is locked");
}

TEST_F(Kernel, FreeingMemoryThatHoldsALockedMutexIsCaught)
{
	kapi::miscdevice m{kapi::MISC_DYNAMIC_MINOR, "mem", &empty_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&m), 0);
	static kapi::lock_class_key key;
	auto *held =
		static_cast<kapi::mutex *>(kapi::devm_kmalloc(m.this_device, sizeof(kapi::mutex), kapi::gfp::zero));
	ASSERT_NE(held, nullptr);
	kapi::__mutex_init(held, "held", &key);
	// Left locked on purpose: the violation is raised by the free, which has to notice a held
	// mutex inside the block.
	kapi::mutex_lock(held);
	kapi::devm_kfree(m.this_device, held);
	expect_violation("locked mutex");
	kapi::misc_deregister(&m);
}

TEST_F(Kernel, FaultPointsFailTheNthCallOrAlways)
{
	hostk::fault_point &p = hostk::fault(hostk::fault_site::misc_register);
	// The two rounds of the loop use up calls one and two, the third call fails, and the fourth
	// works again.
	p.fail_nth(3, -EIO);
	kapi::miscdevice m{kapi::MISC_DYNAMIC_MINOR, "m", &empty_fops, nullptr};
	for (int i = 0; i < 2; ++i) {
		ASSERT_EQ(kapi::misc_register(&m), 0);
		kapi::misc_deregister(&m);
	}
	EXPECT_EQ(kapi::misc_register(&m), -EIO);
	// The same record is used again after the injected failure, so a failed registration must
	// leave it fit for another try.
	EXPECT_EQ(kapi::misc_register(&m), 0);
	kapi::misc_deregister(&m);

	kapi::platform_driver drv = make_driver("tdrv");
	hostk::fault(hostk::fault_site::platform_driver_register).fail_always(-EINVAL);
	EXPECT_EQ(kapi::__platform_driver_register(&drv, nullptr), -EINVAL);
	EXPECT_EQ(kapi::__platform_driver_register(&drv, nullptr), -EINVAL);
	// Calls that the fault made fail are counted as well.
	EXPECT_EQ(hostk::fault(hostk::fault_site::platform_driver_register).calls(), 2U);
	// A fault set with fail_always does not run out, so it has to be disarmed before the driver
	// can register.
	hostk::disarm_all_faults();
	EXPECT_EQ(kapi::__platform_driver_register(&drv, nullptr), 0);
	kapi::platform_driver_unregister(&drv);
}

TEST_F(Kernel, ResetReportsWhatWasLeftBehind)
{
	kapi::miscdevice m{kapi::MISC_DYNAMIC_MINOR, "left", &empty_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&m), 0);
	ASSERT_NE(kapi::devm_kmalloc(m.this_device, 8, kapi::gfp::kernel), nullptr);
	// Called while m is still in scope, because the registration refers to it until the reset
	// takes it away.
	const Lines found = hostk::reset();
	// One finding although two things were left: the memory belongs to the device and is not
	// reported separately.
	ASSERT_EQ(found.size(), 1U);
	EXPECT_NE(found[0].find("misc device left"), std::string::npos) << found[0];
	// The device's devm memory went with it.
	EXPECT_EQ(hostk::devm_statistics().live, 0U);
}

} // namespace
