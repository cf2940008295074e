// SPDX-License-Identifier: GPL-2.0
// What one call of the driver costs, inside the QEMU guest, next to what the
// kernel charges anyway: the bare system call (a write to /dev/null), the
// kernel's own synthetic uevent on the same device ("change" written into
// its sysfs uevent file) and one kernel log record. Then the time from a
// call to the listener, and how writers on several threads add up.
//
// An emulated machine's speed drifts, by half and more, while other work
// shares its host. So nothing is timed in a phase of its own: every kind of
// call runs in small batches that alternate in one loop (interleave.h), each
// figure is the median of its kind's batches, and each ratio the median of
// the ratios of those medians taken block by block, whose drift cancels. A
// listener drains the uevent socket all along and every uevent is counted
// against the calls that should have sent one. On the host's clock only
// ratios within one boot mean anything; on an instruction-count clock
// (QEMU's -icount) the figures are the guest's own work.
//
// Usage: sensorevent-bench [quick] [calls]
//   quick: a few rounds only, to show the bench runs to its end and prints
//   every figure (its figures are then too coarse to judge a change by);
//   calls: the calls one by one only, without the latency and the threads
//   (for a clock on which threads do not run in parallel).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <string>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "sensorevent/events.h"
#include "tests/bench/interleave.h"
#include "tests/bench/listener.h"

namespace {

using bench::die;
using bench::median;
using bench::now_ns;
using bench::pin_to;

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
constexpr int kMaxThreads = 4;

// How much is measured. A batch is short (a few milliseconds) so that the
// machine's speed hardly moves within one, and there are many, so that the
// medians settle.
struct sizes {
	int rounds;		   // of the single calls, each kind one batch a round
	std::size_t blocks;	   // of rounds, for the ratios
	int thread_rounds;	   // of the threaded runs, each kind one window a round
	int thread_window;	   // microseconds of one window
	std::size_t thread_blocks; // of rounds, for the ratios
	int latency_samples;	   // of each kind
};
constexpr sizes kFull = {1600, 8, 64, 10000, 4, 2000};
constexpr sizes kQuick = {12, 1, 3, 4000, 1, 50};
// One call of the computation that shows how many CPUs the guest gets.
constexpr unsigned kComputeSteps = 2000;

int open_or_die(const char *path, int flags)
{
	int fd = ::open(path, flags | O_CLOEXEC);
	if (fd < 0)
		die(path);
	return fd;
}

// One kind of call and its uevent count.
struct operation {
	operation(const char *n, int u, std::function<bool()> c) : name(n), uevents(u), call(std::move(c)) {}
	const char *name;
	int uevents;		    // each call sends this many
	std::function<bool()> call; // false: the call did not do what it should
	int calls = 1;		    // in one batch
	long expected = 0;
	long received = 0;
	long failures = 0;
};

// Times one batch of op's calls (microseconds per call) and checks that its
// uevents arrived; waiting for them is not timed.
double run_batch(operation &op, bench::listener &l, int calls)
{
	const long base = l.received();
	const long long t0 = now_ns();
	for (int i = 0; i < calls; ++i) {
		if (!op.call())
			++op.failures;
	}
	const long long t1 = now_ns();
	const long want = static_cast<long>(calls) * op.uevents;
	l.wait_for(base + want);
	op.expected += want;
	op.received += l.received() - base;
	return static_cast<double>(t1 - t0) / 1000.0 / calls;
}

// The aggregate rate (calls per second) of `threads` threads, thread t
// calling calls_of[t] on a file of its own on CPU 1 + t, over a window of
// `window_us` from the moment all are ready: the calls that ended inside the
// window count. A fixed window, not a fixed count of calls, so that one
// thread whose CPU the host took away for a while does not stretch the
// figure of all the others. The window closes only once every thread has
// ended a call: on a host that gives a guest CPU nothing for longer than
// the window, the rate is still that of calls made, never 0.
double threaded_batch(operation &op, int threads, int window_us, std::vector<std::function<bool()>> &calls_of,
		      bench::listener &l)
{
	std::atomic<int> ready{0};
	std::atomic<bool> go{false};
	std::atomic<long long> stop_at{std::numeric_limits<long long>::max()};
	std::atomic<long> counted{0};
	std::atomic<long> made{0};
	std::atomic<long> failed{0};
	std::atomic<int> started{0}; // threads that ended their first call
	std::vector<std::thread> pool;
	const long base = l.received();
	for (int t = 0; t < threads; ++t) {
		pool.emplace_back([&, t] {
			pin_to(1 + t);
			++ready;
			while (!go.load())
				std::this_thread::yield();
			long in_window = 0;
			long calls = 0;
			for (;;) {
				if (!calls_of[static_cast<std::size_t>(t)]())
					++failed;
				if (++calls == 1)
					++started;
				if (now_ns() > stop_at.load())
					break;
				++in_window;
			}
			counted += in_window;
			made += calls;
		});
	}
	while (ready.load() != threads)
		std::this_thread::yield();
	const long long t0 = now_ns();
	go = true;
	std::this_thread::sleep_for(std::chrono::microseconds(window_us));
	while (started.load() != threads)
		std::this_thread::yield();
	const long long t1 = now_ns();
	stop_at = t1;
	for (std::thread &t : pool)
		t.join();
	const long want = made.load() * op.uevents;
	l.wait_for(base + want);
	op.expected += want;
	op.received += l.received() - base;
	op.failures += failed.load();
	return static_cast<double>(counted.load()) / (static_cast<double>(t1 - t0) / 1e9);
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
	std::printf("  %-56s %9.1f %-8s %s\n", what, value, unit, note.c_str());
}

std::string check_note(const std::vector<double> &figures, long expected, long received)
{
	char out[128];
	std::snprintf(out, sizeof(out), "%5.1f%%  uevents %ld/%ld%s", bench::spread_percent(figures), received,
		      expected, received == expected ? "" : "  <-- MISMATCH");
	return out;
}

} // namespace

int main(int argc, char **argv)
{
	bool quick = false;
	bool calls_only = false;
	for (int i = 1; i < argc; ++i) {
		if (std::strcmp(argv[i], "quick") == 0) {
			quick = true;
		} else if (std::strcmp(argv[i], "calls") == 0) {
			calls_only = true;
		} else {
			std::printf("usage: sensorevent-bench [quick] [calls]\n");
			return 2;
		}
	}
	const sizes size = quick ? kQuick : kFull;
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	pin_to(1);

	const int devnull = open_or_die("/dev/null", O_WRONLY);
	const int dev = open_or_die(kDevice, O_RDWR);
	const int reader = open_or_die(kDevice, O_RDONLY);
	char info_area[ENVP_LENTH] = {};
	std::memcpy(info_area, kInfo, sizeof(kInfo) - 1);
	auto write_status = status_writer();
	auto synth = synthetic_uevent();

	bench::listener l(kOurHeader);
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
	std::printf("kernel %s, %u CPUs online%s\n", un.release, static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)),
		    quick ? "; quick: too few rounds to judge a change by" : "");
	// Calls in one batch of each kind: about a millisecond on Debian's
	// kernel under emulation, a few on the debug kernels. Batches of like
	// length meet the host's pauses alike (a kind of longer batches would
	// collect more of them, and its median would rise with the host's load);
	// fixed, so that every boot times the same batches.
	const int batch_calls[] = {256, 32, 64, 16, 16, 16, 8, 8};
	static_assert(std::size(batch_calls) == SYNTH_REFUSED2 + 1);
	for (std::size_t k = 0; k < ops.size(); ++k)
		ops[k].calls = batch_calls[k];
	std::printf("%d rounds, each kind one batch a round, in turn; medians of the batches\n", size.rounds);

	auto figures = bench::interleaved(ops.size(), size.rounds,
					  [&](std::size_t k) { return run_batch(ops[k], l, ops[k].calls); });

	// Time from the start of a call to the listener holding its uevent, the
	// two kinds in turn, one call each.
	std::vector<double> latency[2];
	if (!calls_only) {
		const std::function<bool()> *probes[2] = {&write_status, &synth};
		std::size_t probed = 0;
		auto probe = [&](std::size_t k) {
			l.arm();
			(*probes[k])();
			l.wait_disarmed();
			auto got = l.take_samples();
			if (probed++ >= 2) // past the warm-up round, one probe of each
				latency[k].insert(latency[k].end(), got.begin(), got.end());
			return 0.0;
		};
		bench::interleaved(2, size.latency_samples, probe);
	}

	// Writers on 1, 2 and 4 threads, the synthetic uevent the same way, each
	// thread on a file of its own, and a computation without any system call
	// on 1 and 4 threads: how many CPUs the host really gives the guest at
	// once. All eight in turn.
	std::vector<std::function<bool()>> writer_calls;
	std::vector<std::function<bool()>> synth_calls;
	std::vector<std::function<bool()>> compute_calls;
	for (int t = 0; t < kMaxThreads; ++t) {
		writer_calls.push_back(status_writer());
		synth_calls.push_back(synthetic_uevent());
		compute_calls.emplace_back([] {
			volatile unsigned x = 0;
			for (unsigned i = 0; i < kComputeSteps; ++i)
				x = x * 33 + i;
			return true;
		});
	}
	struct threaded_kind {
		operation op;
		int threads;
		std::vector<std::function<bool()>> *calls;
		const char *unit;
	};
	std::vector<threaded_kind> threaded;
	for (int n : {1, 2, kMaxThreads})
		threaded.push_back({operation("status writes", 1, nullptr), n, &writer_calls, "writes/s"});
	for (int n : {1, 2, kMaxThreads})
		threaded.push_back({operation("synthetic uevents", 1, nullptr), n, &synth_calls, "calls/s"});
	for (int n : {1, kMaxThreads})
		threaded.push_back(
			{operation("computation, no system call", 0, nullptr), n, &compute_calls, "calls/s"});
	enum { WRITERS1, WRITERS2, WRITERS4, SYNTHS1, SYNTHS2, SYNTHS4, COMPUTE1, COMPUTE4 };
	std::vector<std::vector<double>> rates(threaded.size());
	if (!calls_only) {
		std::printf("threads: %d rounds, each kind one window of %d us a round, in turn\n", size.thread_rounds,
			    size.thread_window);
		rates = bench::interleaved(threaded.size(), size.thread_rounds, [&](std::size_t k) {
			threaded_kind &kind = threaded[k];
			return threaded_batch(kind.op, kind.threads, size.thread_window, *kind.calls, l);
		});
	}

	// The ratios, from the medians of each block of rounds (interleave.h).
	auto ratio = [&figures, &size](auto of) { return bench::blocked_ratio(figures, size.blocks, of); };
	auto thread_ratio = [&rates, &size](int a, int b) {
		return bench::blocked_ratio(rates, size.thread_blocks, [a, b](const std::vector<double> &m) {
			return m[static_cast<std::size_t>(a)] / m[static_cast<std::size_t>(b)];
		});
	};
	// A status write is the synthetic uevent plus four log records; a log
	// record is priced as half of what a refused ioctl costs above the
	// bare system call.
	const double ratio_floor = ratio([](const std::vector<double> &m) {
		return m[WRITE] / (m[SYNTH] + kWriteRecords * (m[REFUSED] - m[FLOOR]) / kRefusedRecords);
	});
	// The kernel-only sequence that matches a write: one uevent and four log
	// records in one pass, less its two extra system calls.
	const double ratio_together =
		ratio([](const std::vector<double> &m) { return m[WRITE] / (m[SYNTH_REFUSED2] - 2 * m[FLOOR]); });
	std::vector<std::pair<const char *, double>> ratios = {{"write/floor", ratio_floor},
							       {"write/floor-together", ratio_together}};
	if (!calls_only) {
		ratios.emplace_back("writers4/writers1", thread_ratio(WRITERS4, WRITERS1));
		ratios.emplace_back("synth4/synth1", thread_ratio(SYNTHS4, SYNTHS1));
		ratios.emplace_back("compute4/compute1", thread_ratio(COMPUTE4, COMPUTE1));
	}

	auto us = [&figures](int k) { return median(figures[static_cast<std::size_t>(k)]); };
	const double log_record = (us(REFUSED) - us(FLOOR)) / kRefusedRecords;
	std::printf("\n  %-56s %9s %-8s %s\n", "operation", "median", "", "spread  check");
	long expected = 0;
	long missing = 0;
	long failures = 0;
	auto account = [&](const operation &op) {
		expected += op.expected;
		missing += op.expected - op.received;
		failures += op.failures;
	};
	for (std::size_t k = 0; k < ops.size(); ++k) {
		print_row(ops[k].name, median(figures[k]), "us/call",
			  check_note(figures[k], ops[k].expected, ops[k].received) + "  (" +
				  std::to_string(ops[k].calls) + " a batch)");
		account(ops[k]);
	}
	print_row("one log record: (refused ioctl - floor) / 2", log_record, "us");
	print_row("floor of a write: synthetic uevent + 4 log records", us(SYNTH) + kWriteRecords * log_record, "us");
	print_row("floor priced together: synthetic + 2 refused - 2 floors", us(SYNTH_REFUSED2) - 2 * us(FLOOR), "us");
	if (!calls_only) {
		print_row("latency to the listener, status write: median", median(latency[0]), "us");
		print_row("latency to the listener, status write: p99", bench::quantile(latency[0], 0.99), "us");
		print_row("latency to the listener, synthetic uevent: median", median(latency[1]), "us");
		print_row("latency to the listener, synthetic uevent: p99", bench::quantile(latency[1], 0.99), "us");
		for (std::size_t k = 0; k < threaded.size(); ++k) {
			const threaded_kind &kind = threaded[k];
			char what[64];
			std::snprintf(what, sizeof(what), "%s, %d thread%s", kind.op.name, kind.threads,
				      kind.threads > 1 ? "s" : "");
			print_row(what, median(rates[k]), kind.unit,
				  check_note(rates[k], kind.op.expected, kind.op.received));
			account(kind.op);
		}
	}

	const long probes = calls_only ? 0 : 2L * size.latency_samples;
	const long latency_lost = probes - static_cast<long>(latency[0].size() + latency[1].size());
	std::printf(
		"\nuevents: %ld expected, %ld missing, %ld socket overruns, %ld latency probes unanswered; %ld calls "
		"failed\n",
		expected, missing, l.overruns(), latency_lost, failures);
	// The goals the driver is built for, shown beside the figures: an
	// emulated machine's speed is no verdict, so nothing fails on them.
	std::printf("goals (shown, not judged): write/floor <= 1.05 (a write costs what a uevent and its 4 log lines "
		    "cost) %s, writers4/writers1 >= 1.5 %s, no uevent lost %s\n",
		    ratio_floor <= 1.05 ? "met" : "missed",
		    calls_only		      ? "not measured"
		    : ratios[2].second >= 1.5 ? "met"
					      : "missed",
		    missing == 0 && l.overruns() == 0 ? "met" : "missed");
	std::printf("ratios: medians of %zu blocks of rounds, each from the medians of its kinds' batches\n",
		    size.blocks);
	bool finite = true;
	for (const auto &[name, value] : ratios) {
		std::printf("ratio %s %.3f\n", name, value);
		finite = finite && std::isfinite(value);
	}
	std::printf("=== end of bench ===\n");
	return missing == 0 && l.overruns() == 0 && latency_lost == 0 && failures == 0 && finite ? 0 : 1;
}
