// SPDX-License-Identifier: GPL-2.0
// What one call of the driver costs, inside the QEMU guest, next to what the
// kernel charges anyway: the bare system call (a write to /dev/null), the
// kernel's own synthetic uevent on the same device ("change" written into
// its sysfs uevent file) and one kernel log record. Then the time from a
// call to the listener, and how writers on several threads add up.
//
// Every figure is the median of rotated rounds (each round runs every
// operation once, starting one further along the list), so that a slow
// patch of the emulator falls on all of them alike. A listener drains the
// uevent socket all along and every uevent is counted against the calls
// that should have sent one. Only ratios within one boot mean anything.
//
// Usage: sensorevent-bench [ROUNDS [CALLS]]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "sensorevent/events.h"

namespace {

constexpr const char *kDevice = "/dev/sensorevent";
constexpr const char *kSynthFile = "/sys/devices/virtual/misc/sensorevent/uevent";
constexpr const char *kOurHeader = "change@/devices/virtual/misc/sensorevent";
constexpr const char kStatus[] = "tof_status=on";
// 20 characters, as a typical info string.
constexpr const char kInfo[] = "camera_calibration=1";
static_assert(sizeof(kInfo) - 1 == 20);
// Not one of the two commands: the driver logs its entry and refuses it.
constexpr unsigned long kUnsupported = 0xC0084E7F;
// Log records of one status write: enter, the string, the notifier's, the
// closing line. Of a refused ioctl: enter and the refusal.
constexpr int kWriteRecords = 4;
constexpr int kRefusedRecords = 2;
constexpr int kLatencySamples = 2000;
constexpr int kThreadRounds = 5;

using steady = std::chrono::steady_clock;

long long now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

// CPU 0 is the listener's; the calls run on CPU 1, and writer thread t on
// CPU 1 + t, so that no writer shares a CPU with the listener or another
// writer (the bench boots five CPUs for that). With fewer CPUs they share.
void pin_to(int cpu)
{
	const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(static_cast<int>(cpu % online), &set);
	::sched_setaffinity(0, sizeof(set), &set);
}

[[noreturn]] void die(const char *what)
{
	std::printf("bench: %s: %s\n", what, std::strerror(errno));
	std::exit(1);
}

int open_or_die(const char *path, int flags)
{
	int fd = ::open(path, flags | O_CLOEXEC);
	if (fd < 0)
		die(path);
	return fd;
}

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	const std::size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p / 100 * static_cast<double>(v.size())));
	return v[k];
}

// Drains the uevent socket on a thread of its own and counts the change
// uevents of our device. While a latency probe is armed it also records
// how long after the probe's start the next one arrived.
class listener final {
  public:
	listener()
	{
		fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
		if (fd_ < 0)
			die("uevent socket");
		int size = 64 << 20;
		if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
			die("SO_RCVBUFFORCE");
		sockaddr_nl addr = {};
		addr.nl_family = AF_NETLINK;
		addr.nl_groups = 1;
		if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
			die("bind uevent socket");
		thread_ = std::thread([this] { run(); });
	}
	~listener()
	{
		stop_ = true;
		thread_.join();
		::close(fd_);
	}
	listener(const listener &) = delete;
	listener &operator=(const listener &) = delete;

	[[nodiscard]] long received() const { return ours_.load(); }
	[[nodiscard]] long overruns() const { return overruns_.load(); }

	// Waits until at least want uevents of ours have arrived in all (the
	// kernel queued them before the calls returned; the listener may lag).
	bool wait_for(long want) const
	{
		const long long deadline = now_ns() + 5'000'000'000LL;
		while (ours_.load() < want) {
			if (now_ns() > deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
		return true;
	}

	// Arms the probe at the current time; the next uevent of ours disarms
	// it and leaves the elapsed time in the samples.
	void arm() { armed_at_.store(now_ns()); }
	void wait_disarmed() const
	{
		while (armed_at_.load() != 0)
			std::this_thread::yield();
	}
	std::vector<double> take_samples()
	{
		std::vector<double> out;
		out.swap(samples_);
		return out;
	}

  private:
	void run()
	{
		pin_to(0);
		std::vector<char> buf(16384);
		pollfd pfd = {fd_, POLLIN, 0};
		while (!stop_) {
			if (::poll(&pfd, 1, 50) <= 0)
				continue;
			for (;;) {
				ssize_t n = ::recv(fd_, buf.data(), buf.size() - 1, MSG_DONTWAIT);
				if (n < 0 && errno == ENOBUFS) {
					++overruns_;
					continue;
				}
				if (n <= 0)
					break;
				buf[static_cast<std::size_t>(n)] = '\0';
				if (std::strcmp(buf.data(), kOurHeader) != 0)
					continue;
				const long long armed = armed_at_.load();
				if (armed != 0) {
					samples_.push_back(static_cast<double>(now_ns() - armed) / 1000.0);
					armed_at_.store(0);
				}
				++ours_;
			}
		}
	}

	int fd_ = -1;
	std::thread thread_;
	std::atomic<bool> stop_{false};
	std::atomic<long> ours_{0};
	std::atomic<long> overruns_{0};
	std::atomic<long long> armed_at_{0};
	std::vector<double> samples_; // written by the listener thread only while armed
};

// One kind of call, measured in batches.
struct operation {
	operation(const char *n, int u, std::function<bool()> c) : name(n), uevents(u), call(std::move(c)) {}
	const char *name;
	int uevents;		    // each call sends this many
	std::function<bool()> call; // false: the call did not do what it should
	std::vector<double> us;	    // per call, one entry per round
	long expected = 0;
	long received = 0;
	long failures = 0;
};

long g_expected_total = 0;
long g_missing_total = 0;

// Runs calls of op, records the time per call and checks the uevents.
void run_batch(operation &op, listener &l, int calls)
{
	const long base = l.received();
	const long long t0 = now_ns();
	for (int i = 0; i < calls; ++i) {
		if (!op.call())
			++op.failures;
	}
	const long long t1 = now_ns();
	op.us.push_back(static_cast<double>(t1 - t0) / 1000.0 / calls);
	const long want = static_cast<long>(calls) * op.uevents;
	l.wait_for(base + want);
	op.expected += want;
	op.received += l.received() - base;
}

// The rate of T threads, each making calls of its own on its own file.
double threaded_rate(int threads, int calls, const std::function<std::function<bool()>()> &make_call, listener &l,
		     long &expected, long &received, long &failures)
{
	std::vector<std::function<bool()>> calls_of;
	for (int t = 0; t < threads; ++t)
		calls_of.push_back(make_call());
	std::atomic<int> ready{0};
	std::atomic<bool> go{false};
	std::atomic<long> failed{0};
	std::vector<std::thread> pool;
	const long base = l.received();
	for (int t = 0; t < threads; ++t) {
		pool.emplace_back([&, t] {
			pin_to(1 + t);
			++ready;
			while (!go.load())
				std::this_thread::yield();
			for (int i = 0; i < calls; ++i) {
				if (!calls_of[static_cast<std::size_t>(t)]())
					++failed;
			}
		});
	}
	while (ready.load() != threads)
		std::this_thread::yield();
	const long long t0 = now_ns();
	go = true;
	for (std::thread &t : pool)
		t.join();
	const long long t1 = now_ns();
	const long want = static_cast<long>(threads) * calls;
	l.wait_for(base + want);
	expected += want;
	received += l.received() - base;
	failures += failed.load();
	return static_cast<double>(want) / (static_cast<double>(t1 - t0) / 1e9);
}

// A status write on a file of its own.
std::function<bool()> status_writer()
{
	const int fd = open_or_die(kDevice, O_RDWR);
	return [fd] { return ::write(fd, kStatus, sizeof(kStatus) - 1) == sizeof(kStatus) - 1; };
}

// "change" into the device's sysfs uevent file, on a file of its own.
std::function<bool()> synthetic_uevent()
{
	const int fd = open_or_die(kSynthFile, O_WRONLY);
	return [fd] { return ::pwrite(fd, "change", 6, 0) == 6; };
}

void print_row(const char *what, double value, const char *unit, const std::string &note = "")
{
	std::printf("  %-52s %9.1f %-8s %s\n", what, value, unit, note.c_str());
}

std::string uevent_note(long expected, long received)
{
	char out[96];
	std::snprintf(out, sizeof(out), "uevents %ld/%ld%s", received, expected,
		      received == expected ? "" : "  <-- MISMATCH");
	return out;
}

} // namespace

int main(int argc, char **argv)
{
	const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
	const int calls = argc > 2 ? std::atoi(argv[2]) : 3000;
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	pin_to(1);

	const int devnull = open_or_die("/dev/null", O_WRONLY);
	const int dev = open_or_die(kDevice, O_RDWR);
	const int reader = open_or_die(kDevice, O_RDONLY);
	char info_area[ENVP_LENTH] = {};
	std::memcpy(info_area, kInfo, sizeof(kInfo) - 1);
	auto write_status = status_writer();
	auto synth = synthetic_uevent();

	listener l;
	std::vector<operation> ops;
	ops.emplace_back("write to /dev/null (syscall floor)", 0, [devnull] { return ::write(devnull, "x", 1) == 1; });
	ops.emplace_back("synthetic uevent (\"change\" into sysfs uevent)", 1, synth);
	ops.emplace_back("refused ioctl (2 log records, no uevent)", 0,
			 [dev] { return ::ioctl(dev, kUnsupported, 0) == -1 && errno == EINVAL; });
	ops.emplace_back("status write tof_status=on", 1, write_status);
	ops.emplace_back("report command", 1, [dev] { return ::ioctl(dev, SENSOREVENT_REPORT_EVENT, 0) == 0; });
	ops.emplace_back("info command (20 characters)", 1, [dev, &info_area] {
		return ::ioctl(dev, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(info_area)) == 0;
	});
	ops.emplace_back("status write, then read back", 1, [write_status, reader] {
		char buf[64];
		return write_status() && ::pread(reader, buf, sizeof(buf), 0) == sizeof(kStatus) - 1;
	});
	// A uevent and log records in one sequence, as a write has them: under
	// emulation the pair costs more than its parts apart.
	ops.emplace_back("synthetic uevent, then 2 refused ioctls", 1, [synth, dev] {
		return synth() && ::ioctl(dev, kUnsupported, 0) == -1 && ::ioctl(dev, kUnsupported, 0) == -1;
	});
	enum { FLOOR, SYNTH, REFUSED, WRITE, REPORT, INFO, READBACK, SYNTH_REFUSED2 };

	utsname un = {};
	::uname(&un);
	std::printf("=== sensorevent bench ===\n");
	std::printf("kernel %s, %u CPUs online; %d rounds of %d calls, rotated; medians\n", un.release,
		    static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)), rounds, calls);

	for (operation &op : ops) { // warm up, not counted
		run_batch(op, l, calls / 10);
		op.us.clear();
	}
	for (int r = 0; r < rounds; ++r) {
		for (std::size_t k = 0; k < ops.size(); ++k)
			run_batch(ops[(k + static_cast<std::size_t>(r)) % ops.size()], l, calls);
	}

	// Time from the start of a call to the listener holding its uevent.
	auto latency = [&l](const std::function<bool()> &call) {
		for (int i = 0; i < kLatencySamples; ++i) {
			l.arm();
			call();
			l.wait_disarmed();
		}
		return l.take_samples();
	};
	std::vector<double> lat_driver;
	std::vector<double> lat_synth;
	for (int half = 0; half < 2; ++half) { // rotated too
		auto a = latency(half ? synth : write_status);
		auto b = latency(half ? write_status : synth);
		(half ? lat_synth : lat_driver).insert((half ? lat_synth : lat_driver).end(), a.begin(), a.end());
		(half ? lat_driver : lat_synth).insert((half ? lat_driver : lat_synth).end(), b.begin(), b.end());
	}

	// Writers on 1, 2 and 4 threads, and the synthetic uevent the same way.
	const int thread_counts[] = {1, 2, 4};
	std::vector<double> writers[3];
	std::vector<double> synths[3];
	long t_expected = 0;
	long t_received = 0;
	long t_failures = 0;
	for (int r = 0; r < kThreadRounds; ++r) {
		for (int k = 0; k < 6; ++k) {
			const int j = (k + r) % 6;
			const int threads = thread_counts[j % 3];
			if (j < 3)
				writers[j % 3].push_back(threaded_rate(threads, calls, status_writer, l, t_expected,
								       t_received, t_failures));
			else
				synths[j % 3].push_back(threaded_rate(threads, calls, synthetic_uevent, l, t_expected,
								      t_received, t_failures));
		}
	}

	auto us = [&ops](int k) { return median(ops[static_cast<std::size_t>(k)].us); };
	const double log_record = (us(REFUSED) - us(FLOOR)) / kRefusedRecords;
	const double write_floor = us(SYNTH) + kWriteRecords * log_record;

	std::printf("\n  %-52s %9s %-8s %s\n", "operation", "median", "", "check");
	long failures = t_failures;
	for (const operation &op : ops) {
		print_row(op.name, median(op.us), "us/call", uevent_note(op.expected, op.received));
		g_expected_total += op.expected;
		g_missing_total += op.expected - op.received;
		failures += op.failures;
	}
	g_expected_total += t_expected;
	g_missing_total += t_expected - t_received;
	print_row("one log record: (refused ioctl - floor) / 2", log_record, "us");
	print_row("floor of a write: synthetic uevent + 4 log records", write_floor, "us");
	// The kernel-only sequence that matches a write: one uevent and four log
	// records, in one pass; less the two extra system calls.
	const double together = us(SYNTH_REFUSED2) - 2 * us(FLOOR);
	print_row("floor priced together: synthetic + 2 refused - 2 floors", together, "us");
	print_row("latency to the listener, status write: median", median(lat_driver), "us");
	print_row("latency to the listener, status write: p99", percentile(lat_driver, 99), "us");
	print_row("latency to the listener, synthetic uevent: median", median(lat_synth), "us");
	print_row("latency to the listener, synthetic uevent: p99", percentile(lat_synth, 99), "us");
	for (int j = 0; j < 3; ++j) {
		char what[64];
		std::snprintf(what, sizeof(what), "status writes, %d thread%s", thread_counts[j], j ? "s" : "");
		print_row(what, median(writers[j]), "writes/s");
	}
	for (int j = 0; j < 3; ++j) {
		char what[64];
		std::snprintf(what, sizeof(what), "synthetic uevents, %d thread%s", thread_counts[j], j ? "s" : "");
		print_row(what, median(synths[j]), "calls/s");
	}
	std::printf("  threaded runs: %s\n", uevent_note(t_expected, t_received).c_str());

	const double ratio_floor = us(WRITE) / write_floor;
	const double ratio_writers = median(writers[2]) / median(writers[0]);
	const double ratio_synth = median(synths[2]) / median(synths[0]);
	std::printf("  synthetic uevents, 4 threads / 1: %.2f\n", ratio_synth);
	std::printf("  write / floor priced together: %.2f\n", us(WRITE) / together);
	std::printf("\nuevents: %ld expected, %ld missing, %ld socket overruns; %ld calls failed\n", g_expected_total,
		    g_missing_total, l.overruns(), failures);
	std::printf("targets: write/floor <= 1.05 %s, writers4/writers1 >= 1.5 %s, no uevent lost %s\n",
		    ratio_floor <= 1.05 ? "met" : "MISSED", ratio_writers >= 1.5 ? "met" : "MISSED",
		    g_missing_total == 0 && l.overruns() == 0 ? "met" : "MISSED");
	std::printf("ratio write/floor %.2f\n", ratio_floor);
	std::printf("ratio writers4/writers1 %.2f\n", ratio_writers);
	std::printf("=== end of bench ===\n");
	return g_missing_total == 0 && l.overruns() == 0 && failures == 0 ? 0 : 1;
}
