// SPDX-License-Identifier: GPL-2.0
// What one call of the driver costs, inside the QEMU guest, next to what the
// kernel charges anyway: the bare system call (a write to /dev/null), the
// kernel's own synthetic uevent on the same device ("change" written into
// its sysfs uevent file) and one kernel log record. Then the time from a
// call to the listener, and how writers on several threads add up.
//
// An emulated machine's speed drifts, by half and more, while other work
// shares its host. So nothing is timed in a phase of its own: every kind of
// call runs in small batches that alternate in one loop (interleave.h), and
// each figure is the median of its kind's batches; ratios are taken between
// those medians, whose drift cancels. A listener drains the uevent socket all
// along and every uevent is counted against the calls that should have sent
// one. Only ratios within one boot mean anything.
//
// Usage: sensorevent-bench [quick]
//   quick: a few rounds only, to show the bench runs to its end and prints
//   every figure (its figures are then too coarse to judge a change by).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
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
	int rounds;	     // of the single calls, each kind one batch a round
	int batch;	     // calls in one batch
	int thread_rounds;   // of the threaded runs, each thread count one batch a round
	int thread_batch;    // calls of each thread in one batch
	int latency_samples; // of each kind
};
constexpr sizes kFull = {400, 32, 60, 64, 2000};
constexpr sizes kQuick = {12, 8, 3, 16, 50};

int open_or_die(const char *path, int flags)
{
	int fd = ::open(path, flags | O_CLOEXEC);
	if (fd < 0)
		die(path);
	return fd;
}

// One kind of call: its figures, one per batch, and its uevent count.
struct operation {
	operation(const char *n, int u, std::function<bool()> c) : name(n), uevents(u), call(std::move(c)) {}
	const char *name;
	int uevents;		    // each call sends this many
	std::function<bool()> call; // false: the call did not do what it should
	std::vector<double> figures;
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
// making `calls` calls of calls_of[t] on a file of its own, from the moment
// all are ready to the end of the last; thread t runs on CPU 1 + t.
double threaded_batch(operation &op, int threads, int calls, std::vector<std::function<bool()>> &calls_of,
		      bench::listener &l)
{
	std::atomic<int> ready{0};
	std::atomic<bool> go{false};
	std::atomic<long> failed{0};
	std::vector<long long> ended(static_cast<std::size_t>(threads));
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
			ended[static_cast<std::size_t>(t)] = now_ns();
		});
	}
	while (ready.load() != threads)
		std::this_thread::yield();
	const long long t0 = now_ns();
	go = true;
	for (std::thread &t : pool)
		t.join();
	long long t1 = t0;
	for (long long e : ended)
		t1 = std::max(t1, e);
	const long want = static_cast<long>(threads) * calls;
	l.wait_for(base + want);
	op.expected += want;
	op.received += l.received() - base;
	op.failures += failed.load();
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
	const bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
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
	std::printf("%d rounds, each kind one batch of %d calls a round, in turn; medians of the batches\n",
		    size.rounds, size.batch);

	auto figures = bench::interleaved(ops.size(), size.rounds,
					  [&](std::size_t k) { return run_batch(ops[k], l, size.batch); });
	for (std::size_t k = 0; k < ops.size(); ++k)
		ops[k].figures = std::move(figures[k]);

	// Time from the start of a call to the listener holding its uevent, the
	// two kinds in turn, one call each.
	std::vector<double> latency[2];
	{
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

	// Writers on 1, 2 and 4 threads, and the synthetic uevent the same way,
	// each on files of their own; the six in turn.
	const int thread_counts[] = {1, 2, kMaxThreads};
	std::vector<std::function<bool()>> writer_calls;
	std::vector<std::function<bool()>> synth_calls;
	for (int t = 0; t < kMaxThreads; ++t) {
		writer_calls.push_back(status_writer());
		synth_calls.push_back(synthetic_uevent());
	}
	std::vector<operation> threaded;
	for (int j = 0; j < 3; ++j)
		threaded.emplace_back("status writes", 1, nullptr);
	for (int j = 0; j < 3; ++j)
		threaded.emplace_back("synthetic uevents", 1, nullptr);
	std::printf("threads: %d rounds, each thread count one batch of %d calls a thread a round, in turn\n",
		    size.thread_rounds, size.thread_batch);
	auto rates = bench::interleaved(threaded.size(), size.thread_rounds, [&](std::size_t k) {
		const int threads = thread_counts[k % 3];
		return threaded_batch(threaded[k], threads, size.thread_batch, k < 3 ? writer_calls : synth_calls, l);
	});
	for (std::size_t k = 0; k < threaded.size(); ++k)
		threaded[k].figures = std::move(rates[k]);

	auto us = [&ops](int k) { return median(ops[static_cast<std::size_t>(k)].figures); };
	const double log_record = (us(REFUSED) - us(FLOOR)) / kRefusedRecords;
	const double write_floor = us(SYNTH) + kWriteRecords * log_record;
	// The kernel-only sequence that matches a write: one uevent and four log
	// records, in one pass; less the two extra system calls.
	const double together = us(SYNTH_REFUSED2) - 2 * us(FLOOR);

	std::printf("\n  %-56s %9s %-8s %s\n", "operation", "median", "", "spread  check");
	long expected = 0;
	long missing = 0;
	long failures = 0;
	for (const operation &op : ops) {
		print_row(op.name, median(op.figures), "us/call", check_note(op.figures, op.expected, op.received));
		expected += op.expected;
		missing += op.expected - op.received;
		failures += op.failures;
	}
	print_row("one log record: (refused ioctl - floor) / 2", log_record, "us");
	print_row("floor of a write: synthetic uevent + 4 log records", write_floor, "us");
	print_row("floor priced together: synthetic + 2 refused - 2 floors", together, "us");
	print_row("latency to the listener, status write: median", median(latency[0]), "us");
	print_row("latency to the listener, status write: p99", bench::quantile(latency[0], 0.99), "us");
	print_row("latency to the listener, synthetic uevent: median", median(latency[1]), "us");
	print_row("latency to the listener, synthetic uevent: p99", bench::quantile(latency[1], 0.99), "us");
	for (std::size_t k = 0; k < threaded.size(); ++k) {
		const operation &op = threaded[k];
		char what[64];
		const int threads = thread_counts[k % 3];
		std::snprintf(what, sizeof(what), "%s, %d thread%s", op.name, threads, threads > 1 ? "s" : "");
		print_row(what, median(op.figures), k < 3 ? "writes/s" : "calls/s",
			  check_note(op.figures, op.expected, op.received));
		expected += op.expected;
		missing += op.expected - op.received;
		failures += op.failures;
	}

	const double ratio_floor = us(WRITE) / write_floor;
	const double ratio_together = us(WRITE) / together;
	const double ratio_writers = median(threaded[2].figures) / median(threaded[0].figures);
	const double ratio_synth = median(threaded[5].figures) / median(threaded[3].figures);
	const long latency_lost = 2L * size.latency_samples - static_cast<long>(latency[0].size() + latency[1].size());
	std::printf(
		"\nuevents: %ld expected, %ld missing, %ld socket overruns, %ld latency probes unanswered; %ld calls "
		"failed\n",
		expected, missing, l.overruns(), latency_lost, failures);
	std::printf("targets: write/floor <= 1.05 %s, writers4/writers1 >= 1.5 %s, no uevent lost %s\n",
		    ratio_floor <= 1.05 ? "met" : "MISSED", ratio_writers >= 1.5 ? "met" : "MISSED",
		    missing == 0 && l.overruns() == 0 ? "met" : "MISSED");
	std::printf("ratio write/floor %.3f\n", ratio_floor);
	std::printf("ratio write/floor-together %.3f\n", ratio_together);
	std::printf("ratio writers4/writers1 %.3f\n", ratio_writers);
	std::printf("ratio synth4/synth1 %.3f\n", ratio_synth);
	std::printf("=== end of bench ===\n");
	const bool finite = std::isfinite(ratio_floor) && std::isfinite(ratio_together) &&
			    std::isfinite(ratio_writers) && std::isfinite(ratio_synth);
	return missing == 0 && l.overruns() == 0 && latency_lost == 0 && failures == 0 && finite ? 0 : 1;
}
