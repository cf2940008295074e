// Module load and unload, probe and remove of the one device, and what each
// failure leaves behind.
#include "driver_helpers.h"
#include "fixture.h"
#include "kernel_api/misc.h"

#include <string>
#include <vector>

namespace {

using namespace hostk_test;

using Lines = std::vector<std::string>;

// A successful probe must log exactly these two lines in this order, as the whole vectors are
// compared. Cases where probe fails reuse element 0, because the enter line comes before the step
// that fails.
const Lines kProbeSuccess = {"sensorevent_probe: sensor event probe enter",
			     "sensorevent_probe: sensor event probe success"};
// Unbind and module unload both expect exactly these lines, since either one runs the driver's
// remove.
const Lines kRemove = {"sensorevent_remove: sensor event free", "sensorevent_remove: exit"};

// Starts with nothing loaded and no node.
class Lifecycle : public KernelTest {
  protected:
	// The formatter module goes first because sensorevent links against its snprintf_s. An ASSERT
	// in here ends this helper and marks the test failed, but the calling test still runs on.
	void load_both()
	{
		ASSERT_EQ(hostk::insmod(module_path("libc_sec_dlkm")), 0);
		ASSERT_EQ(hostk::insmod(module_path("sensorevent")), 0);
	}
};

TEST_F(Lifecycle, NeedsTheFormatterModuleFirst)
{
	// An unresolved symbol gives -2 (ENOENT) before the driver's init runs, so the log holds the
	// loader's line and none from the driver.
	EXPECT_EQ(hostk::insmod(module_path("sensorevent")), -2);
	EXPECT_EQ(hostk::log_lines(), (Lines{"sensorevent: Unknown symbol snprintf_s (err -2)"}));
	EXPECT_FALSE(hostk::module_loaded("sensorevent"));

	ASSERT_EQ(hostk::insmod(module_path("libc_sec_dlkm")), 0);
	EXPECT_EQ(hostk::insmod(module_path("sensorevent")), 0);
	// Resolving the symbol makes sensorevent a holder of the formatter module, so unloading the
	// formatter now is refused with -11.
	EXPECT_EQ(hostk::module_holders("libc_sec_dlkm"), (Lines{"sensorevent"}));
	EXPECT_EQ(hostk::rmmod("libc_sec_dlkm"), -11);
}

TEST_F(Lifecycle, LoadWithoutANodeOnlyRegistersTheDriver)
{
	load_both();
	EXPECT_EQ(hostk::log_lines(), (Lines{"sensorevent_init: sensor event driver register succeed"}));
	EXPECT_TRUE(hostk::driver_registered("sensorevent"));
	EXPECT_FALSE(hostk::node_exists("/dev/sensorevent"));
	EXPECT_LT(hostk::open("/dev/sensorevent"), 0);
}

TEST_F(Lifecycle, LoadProbesAMatchingNode)
{
	// Both nodes exist before the driver does, so matching happens inside the insmod. The second
	// node's compatible string differs and must stay unbound.
	ASSERT_EQ(hostk::add_node("sensorevent", "tavek,sensorevent"), 0);
	ASSERT_EQ(hostk::add_node("other", "tavek,othersensor"), 0);
	load_both();

	Lines expected = {"sensorevent_init: sensor event driver register succeed"};
	// The probe lines come before init's own line: registering the driver probes the nodes already
	// present before it returns to init.
	EXPECT_EQ(hostk::log_lines(), (Lines{kProbeSuccess[0], kProbeSuccess[1], expected[0]}));
	EXPECT_EQ(hostk::bound_driver("sensorevent"), "sensorevent");
	EXPECT_EQ(hostk::bound_driver("other"), std::nullopt);
	auto misc = hostk::find_misc("sensorevent");
	ASSERT_TRUE(misc.has_value());
	EXPECT_EQ(misc->devpath, "/devices/virtual/misc/sensorevent");
	EXPECT_TRUE(hostk::node_exists("/dev/sensorevent"));
}

TEST_F(Lifecycle, DriverRegistrationFailureFailsTheLoad)
{
	ASSERT_EQ(hostk::insmod(module_path("libc_sec_dlkm")), 0);
	hostk::clear_log();
	// The first registration call from here on fails with -16 (EBUSY), and init must hand that
	// code on unchanged as the result of insmod.
	hostk::fault(hostk::fault_site::platform_driver_register).fail_nth(1, -16);

	EXPECT_EQ(hostk::insmod(module_path("sensorevent")), -16);

	EXPECT_EQ(hostk::log_lines(), (Lines{"sensorevent_init: sensor event driver register failed"}));
	EXPECT_FALSE(hostk::module_loaded("sensorevent"));
	EXPECT_FALSE(hostk::driver_registered("sensorevent"));
	// A failed load must also drop its hold on the formatter, or that module could not be unloaded
	// afterwards.
	EXPECT_TRUE(hostk::module_holders("libc_sec_dlkm").empty());
}

TEST_F(Lifecycle, ADriverOfTheSameNameFailsTheLoad)
{
	// The rival takes the driver name first, so the -16 comes from the registration itself and not
	// from an injected fault. That is why a line about the duplicate name precedes init's line.
	ASSERT_EQ(hostk::insmod(test_module_path("testmod_rival")), 0);
	ASSERT_EQ(hostk::insmod(module_path("libc_sec_dlkm")), 0);
	hostk::clear_log();

	EXPECT_EQ(hostk::insmod(module_path("sensorevent")), -16);

	EXPECT_EQ(hostk::log_lines(), (Lines{"Error: Driver 'sensorevent' is already registered, aborting...",
					     "sensorevent_init: sensor event driver register failed"}));
	EXPECT_FALSE(hostk::module_loaded("sensorevent"));
	EXPECT_TRUE(hostk::module_holders("libc_sec_dlkm").empty());
}

TEST_F(Lifecycle, ProbeFailuresLeaveTheDriverLoadedAndUnbound)
{
	// `error` is what the fault injects and `result` what bind must return. They differ for the
	// allocation: devm_kmalloc reports failure with a null pointer and no code, so the -12
	// (ENOMEM) is chosen by probe. A misc_register error passes through as it is.
	struct Case {
		const char *name;
		hostk::fault_site site;
		int error;
		int result;
		std::string line;
	};
	const Case cases[] = {
		{"allocation", hostk::fault_site::devm_kmalloc, 0, -12,
		 "sensorevent_probe: sensor event data alloc failed"},
		{"misc busy", hostk::fault_site::misc_register, -16, -16,
		 "sensorevent_probe: can't register sensor event miscdev, ret:-16"},
		{"misc no memory", hostk::fault_site::misc_register, -12, -12,
		 "sensorevent_probe: can't register sensor event miscdev, ret:-12"},
	};
	// With the driver loaded, adding the node binds it at once. The unbind leaves node and driver
	// both present but apart, so that each case below can call bind and see probe's result
	// directly.
	load_both();
	ASSERT_EQ(hostk::add_node("sensorevent", "tavek,sensorevent"), 0);
	ASSERT_EQ(hostk::unbind("sensorevent", "sensorevent"), 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		hostk::fault(c.site).fail_nth(1, c.error);
		hostk::clear_log();
		// The earlier bind and unbind have already moved these counters, so each case compares
		// against its own snapshot instead of zero.
		auto before = hostk::devm_statistics();

		EXPECT_EQ(hostk::bind("sensorevent", "sensorevent"), c.result);

		// Three lines in order: probe's entry, the cause, and the core's report. For "misc busy"
		// the last ends in "failed with error -16", the same number bind returned.
		EXPECT_EQ(hostk::log_lines(),
			  (Lines{kProbeSuccess[0], c.line,
				 "sensorevent: probe of sensorevent failed with error " + std::to_string(c.result)}));
		auto after = hostk::devm_statistics();
		EXPECT_EQ(after.live, before.live);
		// Probe freed the record itself; the core had nothing left to release.
		EXPECT_EQ(after.backstop_released, before.backstop_released);
		EXPECT_EQ(hostk::bound_driver("sensorevent"), std::nullopt);
		EXPECT_FALSE(hostk::node_exists("/dev/sensorevent"));
		EXPECT_TRUE(hostk::driver_registered("sensorevent"));
		hostk::disarm_all_faults();
	}

	// Nothing of the failures sticks: the next bind is a plain first bind.
	hostk::clear_log();
	EXPECT_EQ(hostk::bind("sensorevent", "sensorevent"), 0);
	EXPECT_EQ(hostk::log_lines(), kProbeSuccess);
	EXPECT_TRUE(hostk::node_exists("/dev/sensorevent"));
}

TEST_F(Lifecycle, LoadSucceedsWhenProbeFails)
{
	const std::pair<hostk::fault_site, int> faults[] = {
		{hostk::fault_site::devm_kmalloc, 0},
		{hostk::fault_site::misc_register, -16},
	};
	ASSERT_EQ(hostk::add_node("sensorevent", "tavek,sensorevent"), 0);
	ASSERT_EQ(hostk::insmod(module_path("libc_sec_dlkm")), 0);
	// The formatter stays loaded throughout; each round loads and unloads sensorevent alone, so
	// init and probe run afresh with the next fault.
	for (const auto &[site, error] : faults) {
		SCOPED_TRACE(static_cast<int>(site));
		hostk::fault(site).fail_nth(1, error);
		hostk::clear_log();

		// A probe error does not reach the caller of driver registration, so insmod returns 0 and
		// the driver stays registered, ready for a later bind.
		EXPECT_EQ(hostk::insmod(module_path("sensorevent")), 0);

		// Just the last line is compared, because the lines before it depend on which fault was
		// armed.
		EXPECT_EQ(hostk::log_lines().back(), "sensorevent_init: sensor event driver register succeed");
		EXPECT_EQ(hostk::bound_driver("sensorevent"), std::nullopt);
		EXPECT_TRUE(hostk::driver_registered("sensorevent"));
		EXPECT_FALSE(hostk::node_exists("/dev/sensorevent"));
		EXPECT_EQ(hostk::devm_statistics().live, 0U);
		ASSERT_EQ(hostk::rmmod("sensorevent"), 0);
		hostk::disarm_all_faults();
	}
}

TEST_F(Lifecycle, UnbindRemovesTheDeviceAndRebindBringsItBack)
{
	ASSERT_EQ(hostk::add_node("sensorevent", "tavek,sensorevent"), 0);
	load_both();
	hostk::clear_log();

	EXPECT_EQ(hostk::unbind("sensorevent", "sensorevent"), 0);
	EXPECT_EQ(hostk::log_lines(), kRemove);
	EXPECT_FALSE(hostk::node_exists("/dev/sensorevent"));
	auto stats = hostk::devm_statistics();
	// Together these three show that remove freed the memory itself: nothing is live, the core's
	// own cleanup released nothing, and every allocation has its free.
	EXPECT_EQ(stats.live, 0U);
	EXPECT_EQ(stats.backstop_released, 0U);
	EXPECT_EQ(stats.freed, stats.allocated);

	hostk::clear_log();
	EXPECT_EQ(hostk::bind("sensorevent", "sensorevent"), 0);
	EXPECT_EQ(hostk::log_lines(), kProbeSuccess);
	int fd = hostk::open("/dev/sensorevent");
	ASSERT_GE(fd, 0);
	// A write through the rebound device shows that it works, beyond the node being there. The 13
	// bytes are the characters of the string without its terminating NUL.
	std::uint64_t status = hostk::user().put_string("tof_status=on");
	EXPECT_EQ(hostk::write(fd, status, 13), 13);
	hostk::close(fd);
}

// The device asks for a dynamic minor at every bind. Meanwhile another misc
// device took the minor it had: the kernel hands that one out first (the
// highest free one), so a bind asking for its old number as a fixed minor
// would collide.
TEST_F(Lifecycle, RebindAsksForADynamicMinorAgain)
{
	ASSERT_EQ(hostk::add_node("sensorevent", "tavek,sensorevent"), 0);
	load_both();
	const std::optional<hostk::misc_info> first = hostk::find_misc("sensorevent");
	ASSERT_TRUE(first.has_value());
	EXPECT_EQ(first->minor, 127);
	ASSERT_EQ(hostk::unbind("sensorevent", "sensorevent"), 0);

	static const kapi::file_operations other_fops = {nullptr, kapi::simple_open, nullptr,
							 nullptr, nullptr,	     nullptr};
	// This structure lives on the stack, so it has to be deregistered before the test returns; the
	// last part does that when it frees the minor.
	kapi::miscdevice other{kapi::MISC_DYNAMIC_MINOR, "other", &other_fops, nullptr};
	ASSERT_EQ(kapi::misc_register(&other), 0);
	// The rest depends on this: the other device must really hold 127, so that the rebind has to
	// get 126.
	ASSERT_EQ(other.minor, first->minor);
	hostk::clear_log();

	EXPECT_EQ(hostk::bind("sensorevent", "sensorevent"), 0);
	EXPECT_EQ(hostk::log_lines(), kProbeSuccess);
	const std::optional<hostk::misc_info> second = hostk::find_misc("sensorevent");
	ASSERT_TRUE(second.has_value());
	EXPECT_EQ(second->minor, 126);

	// And once more, with the old minor free again: the highest free one.
	ASSERT_EQ(hostk::unbind("sensorevent", "sensorevent"), 0);
	kapi::misc_deregister(&other);
	EXPECT_EQ(hostk::bind("sensorevent", "sensorevent"), 0);
	const std::optional<hostk::misc_info> third = hostk::find_misc("sensorevent");
	ASSERT_TRUE(third.has_value());
	EXPECT_EQ(third->minor, 127);
}

TEST_F(Lifecycle, UnloadRemovesTheBoundDeviceAndLogsNothingElse)
{
	ASSERT_EQ(hostk::add_node("sensorevent", "tavek,sensorevent"), 0);
	load_both();
	hostk::clear_log();

	// Nothing is unbound beforehand: unloading has to run remove for the bound device, with the
	// same two lines an explicit unbind gives.
	EXPECT_EQ(hostk::rmmod("sensorevent"), 0);

	EXPECT_EQ(hostk::log_lines(), kRemove);
	EXPECT_FALSE(hostk::module_loaded("sensorevent"));
	EXPECT_FALSE(hostk::driver_registered("sensorevent"));
	EXPECT_EQ(hostk::bound_driver("sensorevent"), std::nullopt);
	// The formatter can be unloaded now that sensorevent no longer holds it; while it was held the
	// same call returned -11.
	EXPECT_EQ(hostk::rmmod("libc_sec_dlkm"), 0);
}

TEST_F(Lifecycle, AnOpenFileHoldsTheModule)
{
	ASSERT_EQ(hostk::add_node("sensorevent", "tavek,sensorevent"), 0);
	load_both();
	int fd = hostk::open("/dev/sensorevent");
	ASSERT_GE(fd, 0);

	EXPECT_EQ(hostk::rmmod("sensorevent"), -11);
	EXPECT_TRUE(hostk::module_loaded("sensorevent"));

	// Unbinding does not close the file, and the file still holds the module.
	ASSERT_EQ(hostk::unbind("sensorevent", "sensorevent"), 0);
	EXPECT_EQ(hostk::rmmod("sensorevent"), -11);

	// Closing the file drops the last hold, so the same rmmod that was refused twice now succeeds.
	hostk::close(fd);
	EXPECT_EQ(hostk::rmmod("sensorevent"), 0);
}

TEST_F(Lifecycle, SecondNodeIsRefusedAndTheFirstKeepsWorking)
{
	ASSERT_EQ(hostk::add_node("sensorevent", "tavek,sensorevent"), 0);
	load_both();
	int fd = hostk::open("/dev/sensorevent");
	ASSERT_GE(fd, 0);
	hostk::clear_log();

	// Adding a node succeeds even when its probe is refused; the refusal shows in the log and in
	// the missing driver. An explicit bind, further down, does return probe's -16.
	ASSERT_EQ(hostk::add_node("sensorevent2", "tavek,sensorevent"), 0);

	EXPECT_EQ(hostk::log_lines(), (Lines{"sensorevent_probe: sensor event probe enter",
					     "sensorevent_probe: sensor event device already bound",
					     "sensorevent: probe of sensorevent2 failed with error -16"}));
	EXPECT_EQ(hostk::bound_driver("sensorevent2"), std::nullopt);
	EXPECT_EQ(hostk::bind("sensorevent", "sensorevent2"), -16);
	EXPECT_EQ(hostk::misc_devices().size(), 1U);

	// Subscribing after the refusal leaves one event to expect, that of the write below. The write
	// uses the file opened before the second node came, so it also shows that the refused probe
	// left the first device's state alone.
	auto listener = hostk::subscribe();
	std::uint64_t status = hostk::user().put_string("tof_status=on");
	EXPECT_EQ(hostk::write(fd, status, 13), 13);
	EXPECT_EQ(listener->take_all().size(), 1U);

	// Removing the refused node touches nothing of the bound one.
	hostk::clear_log();
	ASSERT_EQ(hostk::remove_node("sensorevent2"), 0);
	// An empty log means that remove did not run for a node that was never bound.
	EXPECT_TRUE(hostk::log_lines().empty());
	EXPECT_TRUE(hostk::node_exists("/dev/sensorevent"));
	hostk::close(fd);
}

TEST_F(Lifecycle, ReloadStartsFromAnEmptyBuffer)
{
	ASSERT_EQ(hostk::add_node("sensorevent", "tavek,sensorevent"), 0);
	load_both();
	int fd = hostk::open("/dev/sensorevent");
	ASSERT_GE(fd, 0);
	std::uint64_t status = hostk::user().put_string("tof_status=on");
	ASSERT_EQ(hostk::write(fd, status, 13), 13);
	// The string is left unread on purpose, but the file must be closed, or the rmmod below would
	// fail with -11.
	hostk::close(fd);
	ASSERT_EQ(hostk::rmmod("sensorevent"), 0);

	ASSERT_EQ(hostk::insmod(module_path("sensorevent")), 0);
	fd = hostk::open("/dev/sensorevent");
	ASSERT_GE(fd, 0);
	std::uint64_t buf = hostk::user().map(4096);
	// A result of 0 means an empty buffer; had the string outlived the unload, this read would
	// return 13.
	EXPECT_EQ(hostk::read(fd, buf, 4096), 0);
	hostk::close(fd);
}

TEST_F(Lifecycle, ModuleInformation)
{
	// The information is read from the module file, so nothing has to be loaded for this test.
	hostk::module_info info = hostk::modinfo(module_path("sensorevent"));
	ASSERT_EQ(info.error, 0);
	EXPECT_EQ(info.value("description"), "sensorevent control driver");
	EXPECT_EQ(info.value("license"), "GPL v2");
	EXPECT_EQ(info.values("depends"), (Lines{"libc_sec_dlkm"}));
	// One device-table entry yields two aliases: the exact compatible string, and the same
	// followed by "C*" for nodes that list further compatible strings after it.
	EXPECT_EQ(info.values("alias"), (Lines{"of:N*T*Ctavek,sensorevent", "of:N*T*Ctavek,sensoreventC*"}));
	EXPECT_TRUE(info.values("parm").empty());
}

} // namespace
