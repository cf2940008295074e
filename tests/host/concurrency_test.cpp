// Writers, info commands, reports and readers at once on one buffer: no
// uevent and no read may carry a mix of two strings, and removing the
// device under running calls must not reach freed memory.
#include "driver_helpers.h"
#include "fixture.h"
#include "sensorevent/events.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hostk_test;

constexpr int kRounds = 300;

TEST_F(DriverTest, ConcurrentCallsNeverTearAString)
{
	const std::vector<std::string> statuses = {"receiver_status=off", "tof_status=on", "speaker_status=on",
						   "tof_status=off"};
	// Long info strings make a torn copy easy to see.
	const std::vector<std::string> infos = {std::string(1000, 'A'), std::string(600, 'B') + "=x",
						std::string(900, 'C')};
	std::set<std::string> valid(statuses.begin(), statuses.end());
	valid.insert(infos.begin(), infos.end());
	valid.insert("sensorevent_report=true");

	std::vector<std::uint64_t> status_addr;
	for (const std::string &s : statuses)
		status_addr.push_back(hostk::user().put_string(s));
	std::vector<std::uint64_t> info_addr;
	for (const std::string &s : infos) {
		std::uint64_t a = hostk::user().map(ENVP_LENTH);
		ASSERT_TRUE(hostk::user().poke(a, s));
		info_addr.push_back(a);
	}

	std::atomic<int> bad_results{0};
	std::vector<std::string> torn_reads;
	std::mutex torn_lock;
	std::vector<std::thread> threads;

	for (int t = 0; t < 2; ++t) {
		threads.emplace_back([&, t] {
			int fd = hostk::open("/dev/sensorevent");
			for (int i = 0; i < kRounds; ++i) {
				std::size_t k = (i + t) % statuses.size();
				if (hostk::write(fd, status_addr[k], statuses[k].size()) !=
				    static_cast<long long>(statuses[k].size()))
					++bad_results;
			}
			hostk::close(fd);
		});
		threads.emplace_back([&, t] {
			int fd = hostk::open("/dev/sensorevent");
			for (int i = 0; i < kRounds; ++i) {
				if (hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, info_addr[(i + t) % infos.size()]) != 0)
					++bad_results;
				if (hostk::ioctl(fd, SENSOREVENT_REPORT_EVENT, 0) != 0)
					++bad_results;
			}
			hostk::close(fd);
		});
	}
	threads.emplace_back([&] {
		std::uint64_t buf = hostk::user().map(2048);
		int fd = hostk::open("/dev/sensorevent");
		for (int i = 0; i < kRounds * 2; ++i) {
			long long n = hostk::pread(fd, buf, 2048, 0);
			if (n < 0) {
				++bad_results;
				continue;
			}
			std::string got = hostk::user().peek_string(buf, static_cast<std::size_t>(n));
			if (n > 0 && valid.count(got) == 0) {
				std::lock_guard<std::mutex> guard(torn_lock);
				torn_reads.push_back(got.substr(0, 40));
			}
		}
		hostk::close(fd);
	});
	for (std::thread &t : threads)
		t.join();

	EXPECT_EQ(bad_results.load(), 0);
	EXPECT_TRUE(torn_reads.empty()) << torn_reads.front();
	auto events = uevents->take_all();
	EXPECT_EQ(events.size(), static_cast<std::size_t>(kRounds * 2 * 3));
	for (const hostk::uevent &ev : events) {
		ASSERT_EQ(ev.extra.size(), 1U);
		EXPECT_EQ(valid.count(ev.extra[0]), 1U) << ev.extra[0].substr(0, 40);
	}
}

TEST_F(DriverTest, UnbindWhileCallsRunIsSafe)
{
	std::uint64_t status = hostk::user().put_string("tof_status=on");
	std::atomic<bool> stop{false};
	std::atomic<int> unexpected{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 3; ++t) {
		int fd = open_device();
		threads.emplace_back([&, t, fd] {
			while (!stop.load()) {
				long long r = t == 0 ? hostk::write(fd, status, 13)
						     : hostk::ioctl(fd, SENSOREVENT_REPORT_EVENT, 0);
				// Sent, or refused because no device was bound.
				if (r != (t == 0 ? 13 : 0) && r != -16)
					++unexpected;
			}
		});
	}
	for (int i = 0; i < 50; ++i) {
		ASSERT_EQ(hostk::unbind("sensorevent", "sensorevent"), 0);
		ASSERT_EQ(hostk::bind("sensorevent", "sensorevent"), 0);
	}
	stop = true;
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(unexpected.load(), 0);
	// The fixture's teardown checks that no uevent reached a removed device.
}

} // namespace
