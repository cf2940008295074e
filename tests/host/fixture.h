// SPDX-License-Identifier: GPL-2.0
// Fixtures for tests against the host kernel model.
//
//   KernelTest  a booted kernel and nothing else. TearDown closes every
//               file, unloads every module (newest first), removes every
//               node, and fails the test on any violation the model
//               recorded (bad devm_kfree, uevent on a dead device, mutex
//               misuse, leftovers at unload, leaked devm memory).
//   DriverTest  the system as it runs: libc_sec_dlkm and sensorevent
//               loaded, the "tavek,sensorevent" node added and bound by
//               probe, the log cleared, `uevents` receiving the change
//               uevents, one page of user memory at `buf`.
//   DriverTestFaultyFormatter
//               the same, with the test module under libc_sec_dlkm's name
//               whose snprintf_s fails while the test arms
//               hostk::fault(hostk::fault_site::formatter) (and formats
//               like the real one otherwise).
#pragma once

#include "hostk/hostk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostk_test {

inline std::string module_path(const std::string &name)
{
	return std::string(HOSTK_MODULE_DIR) + "/" + name + ".so";
}

inline std::string test_module_path(const std::string &name)
{
	return std::string(HOSTK_TEST_MODULE_DIR) + "/" + name + ".so";
}

inline std::string faulty_formatter_path()
{
	return std::string(HOSTK_FAULTY_MODULE_DIR) + "/libc_sec_dlkm.so";
}

// Copies s and a NUL into fresh user memory of the current address space;
// returns its address.
inline std::uint64_t user_string(std::string_view s)
{
	return hostk::user().put_string(s);
}

class KernelTest : public testing::Test {
  protected:
	void SetUp() override
	{
		const std::vector<std::string> before = hostk::reset();
		ASSERT_TRUE(before.empty()) << "violations left by an earlier test: " << before.front();
	}

	void TearDown() override
	{
		for (const std::string &v : hostk::reset())
			ADD_FAILURE() << "kernel violation: " << v;
	}
};

class DriverTest : public KernelTest {
  protected:
	static constexpr const char *node_name = "sensorevent";
	static constexpr const char *compatible = "tavek,sensorevent";

	virtual std::string formatter_module() const { return module_path("libc_sec_dlkm"); }

	void SetUp() override
	{
		KernelTest::SetUp();
		ASSERT_EQ(hostk::insmod(formatter_module()), 0) << formatter_module();
		ASSERT_EQ(hostk::insmod(module_path("sensorevent")), 0);
		ASSERT_EQ(hostk::add_node(node_name, compatible), 0);
		ASSERT_EQ(hostk::bound_driver(node_name), std::optional<std::string>("sensorevent"));
		ASSERT_TRUE(hostk::node_exists("/dev/sensorevent"));
		hostk::clear_log();
		uevents = hostk::subscribe("change");
		buf = hostk::user().map(hostk::page_size);
	}

	void TearDown() override
	{
		hostk::close_all();
		for (const char *name : {"sensorevent", "libc_sec_dlkm"}) {
			if (hostk::module_loaded(name)) {
				EXPECT_EQ(hostk::rmmod(name), 0) << name;
			}
		}
		EXPECT_EQ(hostk::devm_statistics().live, 0U) << "devm memory left after unload";
		KernelTest::TearDown();
	}

	// Opens /dev/sensorevent, failing the test if it cannot.
	int open_device()
	{
		const int fd = hostk::open("/dev/sensorevent");
		EXPECT_GE(fd, 0) << "open /dev/sensorevent";
		return fd;
	}

	// The change uevents received since the last call (or take_all()).
	std::vector<hostk::uevent> change_events() { return uevents->take_all(); }

	std::shared_ptr<hostk::uevent_listener> uevents;
	std::uint64_t buf = 0;
};

class DriverTestFaultyFormatter : public DriverTest {
  protected:
	std::string formatter_module() const override { return faulty_formatter_path(); }
};

} // namespace hostk_test
