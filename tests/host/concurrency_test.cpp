// Writers, info commands, reports and readers at once on one buffer: no
// uevent and no read may carry a mix of two strings, and removing the
// device under running calls must not reach freed memory.
#include "driver_helpers.h"
#include "fixture.h"
#include "sensorevent/events.h"

#include <algorithm>
#include <atomic>
#include <map>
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

// Remove runs while a notification is held right after the first of its
// two unlocks (the record's notifier_lock and the device lock): the record
// is freed with its lock still held unless the notifier lets the device
// lock go last. Then calls run on three threads while the device is
// unbound and bound again.
TEST_F(DriverTest, UnbindWhileCallsRunIsSafe)
{
	std::uint64_t status = hostk::user().put_string("tof_status=on");
	const int held_fd = open_device();
	for (const bool write : {true, false}) {
		SCOPED_TRACE(write ? "a status write" : "a report");
		std::atomic<bool> unbound{false};
		std::atomic<int> unbind_result{1};
		std::atomic<bool> held{false};
		std::thread remover;
		const auto run_remove = [&] {
			if (held.exchange(true))
				return; // the second of the two unlocks
			remover = std::thread([&] {
				unbind_result = hostk::unbind("sensorevent", "sensorevent");
				unbound = true;
			});
			// Remove either waits for the device lock, or runs to its end.
			(void)hostk::wait_for_mutex_waiter("g_event_device_lock", [&] { return unbound.load(); });
		};
		hostk::after_unlock("&g_event_pdata->notifier_lock", run_remove);
		hostk::after_unlock("g_event_device_lock", run_remove);

		const long long r =
			write ? hostk::write(held_fd, status, 13) : hostk::ioctl(held_fd, SENSOREVENT_REPORT_EVENT, 0);
		ASSERT_TRUE(remover.joinable()) << "the notifier let go of neither lock";
		remover.join();
		EXPECT_EQ(r, write ? 13 : 0);
		EXPECT_EQ(unbind_result.load(), 0);
		EXPECT_EQ(change_events().size(), 1U);
		hostk::after_unlock("&g_event_pdata->notifier_lock", nullptr);
		hostk::after_unlock("g_event_device_lock", nullptr);
		ASSERT_EQ(hostk::bind("sensorevent", "sensorevent"), 0);
		for (const std::string &v : hostk::violations())
			ADD_FAILURE() << v;
	}
	hostk::close(held_fd);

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

// Each writer sends its own string; whatever the others put into the
// buffer meanwhile, every uevent carries the string its call validated or
// copied, so each string goes out exactly as often as its calls succeeded.
TEST_F(DriverTest, EveryCallSendsItsOwnString)
{
	const std::vector<std::string> statuses = {"tof_status=on", "speaker_status=off", "receiver_status=on"};
	const std::string info = std::string(700, 'I') + "=1";
	// Refused writes clear the buffer under the others' feet.
	const std::string refused = "tof_status=onX";
	std::uint64_t info_area = hostk::user().map(ENVP_LENTH);
	ASSERT_TRUE(hostk::user().poke(info_area, info));

	std::map<std::string, std::atomic<int>> sent;
	for (const std::string &s : statuses)
		sent[s] = 0;
	sent[info] = 0;
	std::atomic<int> unexpected{0};
	std::vector<std::thread> threads;
	for (const std::string &s : statuses) {
		std::uint64_t addr = hostk::user().put_string(s);
		threads.emplace_back([&, s, addr] {
			int fd = hostk::open("/dev/sensorevent");
			for (int i = 0; i < kRounds; ++i) {
				if (hostk::write(fd, addr, s.size()) == static_cast<long long>(s.size()))
					++sent[s];
				else
					++unexpected;
			}
			hostk::close(fd);
		});
	}
	threads.emplace_back([&] {
		int fd = hostk::open("/dev/sensorevent");
		std::uint64_t addr = hostk::user().put_string(refused);
		for (int i = 0; i < kRounds; ++i) {
			if (hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, info_area) == 0)
				++sent[info];
			else
				++unexpected;
			if (hostk::write(fd, addr, refused.size()) != -1)
				++unexpected;
		}
		hostk::close(fd);
	});
	for (std::thread &t : threads)
		t.join();

	EXPECT_EQ(unexpected.load(), 0);
	std::map<std::string, int> heard;
	for (const hostk::uevent &ev : uevents->take_all()) {
		ASSERT_EQ(ev.extra.size(), 1U);
		++heard[ev.extra[0]];
	}
	for (const auto &[str, count] : sent)
		EXPECT_EQ(heard[str], count.load()) << str.substr(0, 40);
	EXPECT_EQ(heard.size(), sent.size());
}

// A write that fails after it validated its string, here because the
// kernel cannot send the uevent, leaves nothing readable: readers running
// beside such writes never see their string.
TEST_F(DriverTest, FailedWritesNeverBecomeReadable)
{
	hostk::fault(hostk::fault_site::uevent).fail_always(-12);
	std::atomic<bool> stop{false};
	std::atomic<int> unexpected{0};
	std::vector<std::string> seen;
	std::thread writer([&] {
		int fd = hostk::open("/dev/sensorevent");
		std::uint64_t addr = hostk::user().put_string("tof_status=on");
		for (int i = 0; i < 2 * kRounds; ++i) {
			if (hostk::write(fd, addr, 13) != -5)
				++unexpected;
		}
		stop = true;
		hostk::close(fd);
	});
	std::thread reader([&] {
		int fd = hostk::open("/dev/sensorevent");
		std::uint64_t dest = hostk::user().map(hostk::page_size);
		while (!stop.load()) {
			long long n = hostk::pread(fd, dest, hostk::page_size, 0);
			if (n != 0)
				seen.push_back(n < 0 ? std::to_string(n) : hostk::user().peek_string(dest, n));
		}
		hostk::close(fd);
	});
	writer.join();
	reader.join();
	hostk::fault(hostk::fault_site::uevent).disarm();

	EXPECT_EQ(unexpected.load(), 0);
	EXPECT_TRUE(seen.empty()) << seen.size() << " read(s), the first " << seen.front();
	EXPECT_TRUE(change_events().empty());
}

// Once overlapping calls are over, the buffer holds what the last uevent
// carried: the buffer takes strings in the order listeners hear them.
TEST_F(DriverTest, TheLastStringSentIsTheOneReadable)
{
	const std::vector<std::string> statuses = {"tof_status=on", "speaker_status=off", "receiver_status=on"};
	const std::string info = "calibration=" + std::string(200, 'c');
	std::uint64_t info_area = hostk::user().map(ENVP_LENTH);
	ASSERT_TRUE(hostk::user().poke(info_area, info));
	std::vector<std::uint64_t> addr;
	for (const std::string &s : statuses)
		addr.push_back(hostk::user().put_string(s));
	// Few calls per round: the race that matters is at a round's end.
	constexpr int kCalls = 3;
	int reader = open_device();
	std::uint64_t dest = hostk::user().map(hostk::page_size);

	for (int round = 0; round < 500; ++round) {
		std::vector<std::thread> threads;
		for (std::size_t k = 0; k < statuses.size(); ++k) {
			threads.emplace_back([&, k] {
				int fd = hostk::open("/dev/sensorevent");
				for (int i = 0; i < kCalls; ++i)
					hostk::write(fd, addr[k], statuses[k].size());
				hostk::close(fd);
			});
		}
		threads.emplace_back([&] {
			int fd = hostk::open("/dev/sensorevent");
			for (int i = 0; i < kCalls; ++i)
				hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, info_area);
			hostk::close(fd);
		});
		for (std::thread &t : threads)
			t.join();

		std::vector<hostk::uevent> events = change_events();
		ASSERT_EQ(events.size(), 4U * kCalls);
		long long n = hostk::pread(reader, dest, hostk::page_size, 0);
		ASSERT_GT(n, 0) << "round " << round;
		ASSERT_EQ(hostk::user().peek_string(dest, static_cast<std::size_t>(n)), events.back().extra.at(0))
			<< "round " << round;
	}
}

} // namespace
