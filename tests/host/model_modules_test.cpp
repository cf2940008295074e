// SPDX-License-Identifier: GPL-2.0
// Module load and unload in the host model: symbol resolution against the
// kernel and other modules, dependencies, reference counts, fresh globals
// on reload, and module information.
#include "fixture.h"

#include <cerrno>

namespace {

using hostk_test::module_path;
using hostk_test::test_module_path;
using Lines = std::vector<std::string>;

// Fixture for the tests that load real module files by path. Most compare the whole log, so the
// order of loads and any earlier log lines matter to them.
class Modules : public hostk_test::KernelTest {
  protected:
	// The order is fixed: the consumer imports testmod_provider_value, which resolves only while
	// the provider is loaded. A failed load ends this helper but not the test that called it.
	void load_provider_and_consumer()
	{
		ASSERT_EQ(hostk::insmod(test_module_path("testmod_provider")), 0);
		ASSERT_EQ(hostk::insmod(test_module_path("testmod_consumer")), 0);
	}
};

TEST_F(Modules, UnknownSymbolRefusesTheLoadBeforeAnyCodeRuns)
{
	// The provider is not loaded here, and the -ENOENT returned is the same -2 that the log line
	// shows.
	EXPECT_EQ(hostk::insmod(test_module_path("testmod_consumer")), -ENOENT);
	EXPECT_EQ(hostk::log_lines(), (Lines{"testmod_consumer: Unknown symbol testmod_provider_value (err -2)"}));
	EXPECT_FALSE(hostk::module_loaded("testmod_consumer"));
	// The driver and the misc device would come from the module's init, so their absence shows
	// that it did not run.
	EXPECT_FALSE(hostk::driver_registered("testmod"));
	EXPECT_TRUE(hostk::misc_devices().empty());
}

TEST_F(Modules, SensoreventNeedsLibcSecForSnprintfS)
{
	EXPECT_EQ(hostk::insmod(module_path("sensorevent")), -ENOENT);
	EXPECT_EQ(hostk::log_lines(), (Lines{"sensorevent: Unknown symbol snprintf_s (err -2)"}));
	ASSERT_EQ(hostk::insmod(module_path("libc_sec_dlkm")), 0);
	// The same file that was refused now loads, because the missing symbol has an exporter. Using
	// the symbol also makes sensorevent a holder of that module.
	EXPECT_EQ(hostk::insmod(module_path("sensorevent")), 0);
	EXPECT_EQ(hostk::module_holders("libc_sec_dlkm"), Lines{"sensorevent"});
}

TEST_F(Modules, ExportsResolveAndTheUserHoldsTheExporter)
{
	load_provider_and_consumer();
	EXPECT_EQ(hostk::log_lines(), (Lines{"testmod_provider: loads=1", "testmod_consumer: provider says 41"}));
	EXPECT_EQ(hostk::module_holders("testmod_provider"), Lines{"testmod_consumer"});

	// The consumer still holds the provider, so unloading works only in the reverse order of
	// loading.
	EXPECT_EQ(hostk::rmmod("testmod_provider"), -EAGAIN);
	EXPECT_TRUE(hostk::module_loaded("testmod_provider"));

	EXPECT_EQ(hostk::rmmod("testmod_consumer"), 0);
	EXPECT_TRUE(hostk::module_holders("testmod_provider").empty());
	EXPECT_EQ(hostk::rmmod("testmod_provider"), 0);
	EXPECT_EQ(hostk::loaded_modules(), Lines{});
}

TEST_F(Modules, AnExportGoesAwayWithItsModule)
{
	load_provider_and_consumer();
	ASSERT_EQ(hostk::rmmod("testmod_consumer"), 0);
	ASSERT_EQ(hostk::rmmod("testmod_provider"), 0);
	// Looking up a symbol in a module that is no longer loaded gives null.
	EXPECT_EQ(hostk::module_symbol("testmod_provider", "testmod_provider_value"), nullptr);
	hostk::clear_log();
	// The consumer loaded earlier in this test, so a symbol table that kept the old export would
	// let it in again.
	EXPECT_EQ(hostk::insmod(test_module_path("testmod_consumer")), -ENOENT);
	EXPECT_EQ(hostk::log_lines(), (Lines{"testmod_consumer: Unknown symbol testmod_provider_value (err -2)"}));
}

TEST_F(Modules, ReloadStartsWithFreshGlobals)
{
	for (int round = 0; round < 3; ++round) {
		hostk::clear_log();
		ASSERT_EQ(hostk::insmod(test_module_path("testmod_provider")), 0);
		// The module counts its loads in a global. If the global survived an unload, the second
		// round would log loads=2.
		EXPECT_EQ(hostk::log_lines(), Lines{"testmod_provider: loads=1"}) << "round " << round;
		ASSERT_EQ(hostk::rmmod("testmod_provider"), 0);
	}
}

TEST_F(Modules, SecondLoadOfALoadedNameIsRefused)
{
	ASSERT_EQ(hostk::insmod(test_module_path("testmod_provider")), 0);
	EXPECT_EQ(hostk::insmod(test_module_path("testmod_provider")), -EEXIST);
	ASSERT_EQ(hostk::insmod(module_path("libc_sec_dlkm")), 0);
	// The faulty formatter is libc_sec_dlkm too.
	EXPECT_EQ(hostk::insmod(hostk_test::faulty_formatter_path()), -EEXIST);
}

TEST_F(Modules, AnOpenFileHoldsTheOwnerOfItsFileOperations)
{
	load_provider_and_consumer();
	const int fd = hostk::open("/dev/testmod");
	ASSERT_GE(fd, 0);
	// The open file accounts for this one reference, and closing it brings the count back to 0.
	EXPECT_EQ(hostk::module_refcount("testmod_consumer"), 1);

	EXPECT_EQ(hostk::rmmod("testmod_consumer"), -EAGAIN);
	EXPECT_TRUE(hostk::node_exists("/dev/testmod"));

	EXPECT_EQ(hostk::close(fd), 0);
	EXPECT_EQ(hostk::module_refcount("testmod_consumer"), 0);
	EXPECT_EQ(hostk::rmmod("testmod_consumer"), 0);
	EXPECT_FALSE(hostk::node_exists("/dev/testmod"));
}

TEST_F(Modules, FailedInitLeavesNothingLoaded)
{
	// Subscribed before the load, since both events are sent while insmod is still running.
	auto all = hostk::subscribe();
	EXPECT_EQ(hostk::insmod(test_module_path("testmod_badinit")), -ENODEV);
	EXPECT_FALSE(hostk::module_loaded("testmod_badinit"));
	EXPECT_TRUE(hostk::misc_devices().empty());
	// Its misc device came and went during init.
	const auto events = all->take_all();
	ASSERT_EQ(events.size(), 2U);
	EXPECT_EQ(events[0].action, "add");
	EXPECT_EQ(events[1].action, "remove");
	// The second try fails with init's own error and not with -EEXIST, so the first failure
	// released the name.
	EXPECT_EQ(hostk::insmod(test_module_path("testmod_badinit")), -ENODEV);
}

TEST_F(Modules, MissingOrBrokenFiles)
{
	EXPECT_EQ(hostk::insmod(test_module_path("no_such_module")), -ENOENT);
	// The file exists and can be read but is not a module, which gives a different error from a
	// missing path.
	EXPECT_EQ(hostk::insmod("/proc/self/status"), -ENOEXEC);
	// There is no separate return code: modinfo reports failure in the error field, which the
	// other tests check before they read values.
	EXPECT_EQ(hostk::modinfo(test_module_path("no_such_module")).error, -ENOENT);
	EXPECT_EQ(hostk::rmmod("no_such_module"), -ENOENT);
}

TEST_F(Modules, ModinfoOfTheDriver)
{
	const hostk::module_info info = hostk::modinfo(module_path("sensorevent"));
	ASSERT_EQ(info.error, 0);
	EXPECT_EQ(info.value("name"), "sensorevent");
	EXPECT_EQ(info.value("description"), "sensorevent control driver");
	EXPECT_EQ(info.value("license"), "GPL v2");
	EXPECT_EQ(info.values("depends"), Lines{"libc_sec_dlkm"});
	// One compatible string gives two aliases: the exact one, and one ending in C* for nodes that
	// list further compatible strings after it.
	EXPECT_EQ(info.values("alias"), (Lines{"of:N*T*Ctavek,sensorevent", "of:N*T*Ctavek,sensoreventC*"}));
}

TEST_F(Modules, ModinfoAliasesFollowModpostForEveryEntry)
{
	const hostk::module_info info = hostk::modinfo(test_module_path("testmod_consumer"));
	ASSERT_EQ(info.error, 0);
	// The first entry leaves name and type open, so both become *. The second sets them, and they
	// appear as Nnode and Tdtype.
	EXPECT_EQ(info.values("alias"), (Lines{"of:N*T*Cvendor,one", "of:N*T*Cvendor,oneC*",
					       "of:NnodeTdtype*Cvendor_two", "of:NnodeTdtype*Cvendor_twoC*"}));
	EXPECT_EQ(info.values("depends"), Lines{"testmod_provider"});
	EXPECT_EQ(info.value("description"), "host model test: uses an export");
}

TEST_F(Modules, ModinfoOfAModuleWithoutDependenciesOrTable)
{
	const hostk::module_info info = hostk::modinfo(test_module_path("testmod_provider"));
	ASSERT_EQ(info.error, 0);
	EXPECT_EQ(info.values("depends"), Lines{""});
	// Aliases come from a match table, so without one there are no entries at all.
	EXPECT_TRUE(info.values("alias").empty());
	EXPECT_EQ(info.value("license"), "GPL");
}

} // namespace
