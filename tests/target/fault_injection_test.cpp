// SPDX-License-Identifier: GPL-2.0
// Fault injection in the real kernel, aimed at this program's own thread.
// For each call under test (a bind, a write, a report, an info command, a
// read), every fault point of that one system call, an allocation
// (failslab) or a user copy (fail_usercopy), is made to fail in turn
// through the kernel's per-task fail-nth counter, until the call has no
// fault point left to fail. Each time the driver must give one of the
// results it promises, with its exact log lines, and leave a consistent
// state; the results the driver owes to a failed allocation or copy must
// each be seen.
//
// Needs CONFIG_FAILSLAB, CONFIG_FAULT_INJECTION_USERCOPY,
// CONFIG_FAULT_INJECTION_DEBUG_FS and CONFIG_DEBUG_KMEMLEAK, and no
// sensorevent module loaded; loads both modules and unloads them at the end.
//
// Usage: sensorevent-faults MODULE_DIR
#include <chrono>
#include <functional>
#include <map>
#include <sys/mount.h>

#include "guest.h"

using namespace guest;

namespace {

constexpr const char *DEBUGFS = "/sys/kernel/debug";
constexpr const char *FAILSLAB = "/sys/kernel/debug/failslab/";
constexpr const char *FAIL_USERCOPY = "/sys/kernel/debug/fail_usercopy/";
constexpr const char *KMEMLEAK = "/sys/kernel/debug/kmemleak";
constexpr const char *BIND = "/sys/bus/platform/drivers/sensorevent/bind";
constexpr const char *UNBIND = "/sys/bus/platform/drivers/sensorevent/unbind";
constexpr const char *PLATFORM_DEVICE = "sensorevent";

// No call here comes near this many fault points: a walk that gets there
// is not ending.
constexpr unsigned int MAX_FAULT_POINTS = 2000;

// kmemleak reports no object younger than this (MSECS_MIN_AGE).
constexpr unsigned int KMEMLEAK_MIN_AGE_S = 5;

ledger g_ledger;

bool check(const std::string &name, bool ok, const std::string &why = "")
{
	return g_ledger.check(name, ok, why);
}

std::string notifier_line(unsigned int event, const std::string &str)
{
	return format("sensorevent_notifier_call: sensorevent_notifier_call: sensor event is %u, str is %s", event,
		      str.c_str());
}

std::string uevent_failed_line(int err)
{
	return format("sensorevent_notifier_call: uevent failed, ret = %d", err);
}

// The error the notifier logged for the uevent, 0 when it logged none.
int uevent_error(const std::vector<std::string> &lines)
{
	static const std::string prefix = "sensorevent_notifier_call: uevent failed, ret = ";
	for (const auto &line : lines) {
		if (line.rfind(prefix, 0) == 0)
			return std::atoi(line.c_str() + prefix.size());
	}
	return 0;
}

// What user space can see of one call whose nth fault point was failed.
struct observed {
	result r = {0, 0};
	bool consumed = false; // the fault was injected
	std::vector<std::string> log;
	std::vector<uevent> events; // our change uevents
	bool overrun = false;	    // the kernel dropped uevents for the listener
	long long pos_before = -1;
	long long pos_after = -1;
	std::string left; // what a fresh reader got afterwards
};

// The fault attribute (failslab, fail_usercopy) whose injected fault the
// log shows: with verbose set, each logs "FAULT_INJECTION: forcing a
// failure.\nname ATTR, interval ...". "" for none: an allocation that asks
// for no warning (__GFP_NOWARN) fails silently.
std::string injector(const observed &o)
{
	static const std::string head = "name ";
	for (const auto &line : o.log) {
		std::size_t at = line.find(head);
		std::size_t end = line.find(", interval");
		if (at != std::string::npos && end != std::string::npos && end > at)
			return line.substr(at + head.size(), end - at - head.size());
	}
	return "";
}

std::string injected_by(const observed &o, const std::string &attr)
{
	return injector(o) == attr ? "" : "; injected by " + quote(injector(o)) + ", expected " + attr;
}

// A failure for want of memory: an allocation's fault (one that asks for
// no warning logs none), never a user copy's.
std::string allocation_failed(const observed &o)
{
	return injector(o) == "fail_usercopy" ? "; the fault was a user copy's" : "";
}

std::string nothing_sent(const observed &o)
{
	return o.events.empty() ? "" : "; heard " + describe(o.events);
}

std::string left_is(const observed &o, const std::string &want)
{
	return o.left == want ? "" : "; a reader then got " + quote(o.left) + ", expected " + quote(want);
}

std::string moved_by(const observed &o, long long n)
{
	return o.pos_after == o.pos_before + n ? "" : format("; position %lld -> %lld", o.pos_before, o.pos_after);
}

// A promised outcome by name ("" when none applies), and what was wrong.
struct verdict {
	std::string outcome;
	std::string why;
};

// Sent, or sent and dropped by the kernel's broadcast, which tells the
// listener so (ENOBUFS) and reports success: no driver can see that.
verdict delivered(const observed &o, const std::string &var, std::string why)
{
	if (o.events.empty() && o.overrun)
		return {"dropped by netlink (ENOBUFS to the listener)", why};
	return {"sent", why + one_event_with(o.events, var)};
}

// The cases: what each call must give under a fault, judged from what it
// did. The buffer holds PREFILL before each write, report and info call.

const std::string PREFILL = "receiver_status=on";
const std::string STATUS = "tof_status=on";
const std::string INFO = "camera_calibration=done";

verdict judge_write(const observed &o)
{
	const std::string enter = "event_write: enter";
	const std::string taken = format("event_write: write from user %s, %zu", STATUS.c_str(), STATUS.size());
	const std::string notify = notifier_line(SENSOREVENT_INFO_EVENT, STATUS);

	if (o.r.fails_with(EINVAL)) {
		return {"copy failed", expect_lines(o.log, {enter, "event_write: copy from user failed!"}) +
					       nothing_sent(o) + left_is(o, "") + moved_by(o, 0) +
					       injected_by(o, "fail_usercopy")};
	}
	if (o.r.fails_with(EIO)) {
		int err = uevent_error(o.log);
		std::string why = expect_lines(o.log, {enter, taken, notify, uevent_failed_line(err),
						       format("event_write: notify failed, ret = %d", err)}) +
				  nothing_sent(o) + left_is(o, "") + moved_by(o, 0) + allocation_failed(o);
		return {format("uevent failed %d", err), why};
	}
	if (o.r.is(static_cast<long>(STATUS.size()))) {
		std::string why =
			expect_lines(o.log, {enter, taken, notify, "event_write: notify SENSOREVENT_INFO_EVENT:"}) +
			left_is(o, STATUS) + moved_by(o, static_cast<long long>(STATUS.size()));
		return delivered(o, STATUS, why);
	}
	return {"", "write gave " + o.r.str()};
}

std::string ioctl_enter_line(const void *arg)
{
	return format("event_ioctl: sensor event ioctl enter, data addr: %ld", reinterpret_cast<long>(arg));
}

verdict judge_report(const observed &o)
{
	const std::vector<std::string> lines = {ioctl_enter_line(nullptr), "event_ioctl: sensor event report event",
						notifier_line(SENSOREVENT_REPORT_EVENT, "sensorevent_report=true")};
	if (o.r.value == -1) {
		int err = uevent_error(o.log);
		auto want = lines;
		want.push_back(uevent_failed_line(err));
		std::string why = expect_lines(o.log, want) + nothing_sent(o) + left_is(o, PREFILL) +
				  (o.r.err == -err ? "" : format("; errno %d for a uevent error %d", o.r.err, err)) +
				  allocation_failed(o);
		return {format("uevent failed %d", err), why};
	}
	if (o.r.is(0))
		return delivered(o, "sensorevent_report=true", expect_lines(o.log, lines) + left_is(o, PREFILL));
	return {"", "report gave " + o.r.str()};
}

verdict judge_info(const observed &o, const info_area &area)
{
	const std::string enter = ioctl_enter_line(area.bytes);
	if (o.r.fails_with(EFAULT)) {
		return {"copy failed",
			expect_lines(o.log, {enter, format("event_ioctl: ret = %zu, sensor event info copy failed",
							   ENVP_LENTH)}) +
				nothing_sent(o) + left_is(o, PREFILL) + injected_by(o, "fail_usercopy")};
	}
	const std::vector<std::string> lines = {
		enter, format("event_ioctl: ret = 0, sensor event info event(%s)", INFO.c_str()),
		notifier_line(SENSOREVENT_INFO_EVENT, INFO)};
	// The info string is in the buffer from the copy on, sent or not.
	if (o.r.value == -1) {
		int err = uevent_error(o.log);
		auto want = lines;
		want.push_back(uevent_failed_line(err));
		std::string why = expect_lines(o.log, want) + nothing_sent(o) + left_is(o, INFO) +
				  (o.r.err == -err ? "" : format("; errno %d for a uevent error %d", o.r.err, err)) +
				  allocation_failed(o);
		return {format("uevent failed %d", err), why};
	}
	if (o.r.is(0))
		return delivered(o, INFO, expect_lines(o.log, lines) + left_is(o, INFO));
	return {"", "info gave " + o.r.str()};
}

// A read of 64 bytes through a fresh file, of a buffer holding STATUS.
verdict judge_read(const observed &o, const char *buf)
{
	const std::string enter = "event_read: enter count:64, *f_pos:0";
	if (o.r.fails_with(EINVAL)) {
		return {"copy failed", expect_lines(o.log, {enter, "event_read: copy to user failed!"}) +
					       moved_by(o, 0) + left_is(o, STATUS) + injected_by(o, "fail_usercopy")};
	}
	if (o.r.is(static_cast<long>(STATUS.size()))) {
		std::string why =
			expect_lines(o.log, {enter, format("event_read: read to user %s, count:%zu, *f_pos:%zu",
							   STATUS.c_str(), STATUS.size(), STATUS.size())}) +
			(std::string(buf, STATUS.size()) == STATUS
				 ? ""
				 : "; read " + quote(std::string(buf, STATUS.size()))) +
			moved_by(o, static_cast<long long>(STATUS.size())) + left_is(o, "");
		return {"read", why};
	}
	return {"", "read gave " + o.r.str()};
}

// What the bind leaves: bound, or unbound with no trace of the misc device.
verdict judge_bind(const observed &o, bool bound)
{
	const std::string enter = "sensorevent_probe: sensor event probe enter";
	bool node = exists(DEVICE_NODE) || exists("/sys/class/misc/sensorevent");
	if (o.r.is(static_cast<long>(std::strlen(PLATFORM_DEVICE)))) {
		std::string why = expect_lines(o.log, {enter, "sensorevent_probe: sensor event probe success"}) +
				  (bound && exists(DEVICE_NODE) ? "" : "; bound but no device");
		return {"bound", why};
	}
	std::string why = node ? "; a failed bind left the misc device" : "";
	why += bound ? "; a failed bind left the driver bound" : "";
	if (driver_lines(o.log).empty()) {
		// Refused by the kernel before our probe ran: sysfs's buffer, the
		// user copy, the device core's own records.
		bool known = o.r.fails_with(ENOMEM) || o.r.fails_with(EFAULT);
		return {"refused before probe", why + (known ? "" : "; bind gave " + o.r.str())};
	}
	if (o.r.fails_with(ENOMEM) && contains(o.log, "sensorevent_probe: sensor event data alloc failed")) {
		return {"record allocation failed",
			why + expect_lines(o.log, {enter, "sensorevent_probe: sensor event data alloc failed"}) +
				injected_by(o, "failslab")};
	}
	if (o.r.fails_with(ENOMEM)) {
		const std::string line = "sensorevent_probe: can't register sensor event miscdev, ret:-12";
		return {"misc registration failed", why + expect_lines(o.log, {enter, line}) + allocation_failed(o)};
	}
	return {"", why + "; bind gave " + o.r.str() + ", log " + join(driver_lines(o.log))};
}

// "1-3,5": the fault points that gave one outcome.
std::string ranges(const std::vector<unsigned int> &ns)
{
	std::string out;
	for (std::size_t i = 0; i < ns.size();) {
		std::size_t j = i;
		while (j + 1 < ns.size() && ns[j + 1] == ns[j] + 1)
			++j;
		out += (out.empty() ? "" : ",") + (j == i ? std::to_string(ns[i]) : format("%u-%u", ns[i], ns[j]));
		i = j + 1;
	}
	return out;
}

// One call under test: how to bring the state it starts from, the one
// system call, and how to judge what it did.
struct call_case {
	std::string name;
	std::function<void()> prepare;
	std::function<result()> call;
	std::function<verdict(const observed &)> judge;
	std::function<void()> after = [] {};
	const int *pos_fd = nullptr;			       // the file whose position the call may move
	bool read_back = true;				       // read what the buffer holds afterwards
	std::string clean = "sent";			       // the outcome of the call with no fault
	std::vector<std::pair<std::string, std::string>> owed; // outcome, what it shows
};

class fault_lab final {
  public:
	[[nodiscard]] bool ok() const { return listener_.ok() && nth_.ok(); }

	// Fails the 1st, 2nd, ... fault point of the call in turn, until the
	// call has fewer: then it must give its clean outcome.
	void walk(const call_case &c)
	{
		auto start = std::chrono::steady_clock::now();
		std::map<std::string, std::vector<unsigned int>> seen;
		std::string fault;
		bool ended = false;
		bool clean_end = false;
		unsigned int n = 1;
		for (; n <= MAX_FAULT_POINTS && !ended; ++n) {
			c.prepare();
			observed o = run(n, c);
			verdict v = c.judge(o);
			c.after();
			if (!o.consumed) {
				ended = true;
				clean_end = v.outcome == c.clean && v.why.empty();
				if (v.outcome != c.clean)
					v.why = "with no fault left: " + v.outcome + v.why;
			}
			if (v.outcome.empty() && v.why.empty())
				v.why = "no outcome";
			if (!v.why.empty() && fault.empty())
				fault = format("fault point %u: ", n) + (v.outcome.empty() ? "" : v.outcome + ": ") +
					v.why;
			seen[v.outcome].push_back(n);
		}

		std::string summary;
		for (const auto &[outcome, ns] : seen)
			summary += (summary.empty() ? "" : "; ") + outcome + " at " + ranges(ns);
		auto ms =
			std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
		std::printf("faults: %s: %u fault points in %lld ms: %s\n", c.name.c_str(), n - 2,
			    static_cast<long long>(ms.count()), summary.c_str());

		check(c.name + ": each fault point gives a promised result, log and state", fault.empty(), fault);
		check(c.name + ": past the last fault point the call succeeds", clean_end,
		      ended ? "it did not" : format("still failing after %u fault points", MAX_FAULT_POINTS));
		for (const auto &[outcome, shows] : c.owed)
			check(c.name + ": " + shows, seen.count(outcome) != 0, "never seen; seen: " + summary);
	}

	// What a kmemleak scan reports now: every object older than kmemleak's
	// minimum age that nothing points to, since boot or the last clear.
	static std::string leaks()
	{
		auto start = std::chrono::steady_clock::now();
		write_sysfs(KMEMLEAK, "scan");
		auto ms =
			std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
		std::printf("faults: kmemleak scan in %lld ms\n", static_cast<long long>(ms.count()));
		return read_file(KMEMLEAK);
	}

  private:
	observed run(unsigned int n, const call_case &c)
	{
		observed o;
		listener_.drain();
		listener_.overrun();
		o.pos_before = c.pos_fd ? file_pos(*c.pos_fd) : -1;
		log_.mark();
		if (!nth_.arm(n)) {
			o.r = {-1, errno};
			return o;
		}
		o.r = c.call();
		o.consumed = nth_.consumed();
		o.log = log_.lines();
		o.events = listener_.ours();
		o.overrun = listener_.overrun();
		o.pos_after = c.pos_fd ? file_pos(*c.pos_fd) : -1;
		if (c.read_back)
			o.left = take_buffer();
		return o;
	}

	static std::string take_buffer()
	{
		int fd = ::open(DEVICE_NODE, O_RDONLY | O_CLOEXEC);
		char buf[2048];
		ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof(buf));
		::close(fd);
		return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
	}

	kmsg log_;
	uevent_listener listener_;
	fail_nth nth_;
};

// The fault attributes: nothing fails by chance (probability 0), so only
// this thread's fail-nth counter injects; allocations that may sleep count
// (failslab ignores them by default); each injected fault logs one line
// naming its attribute (verbose 1: no stack dump in the log).
bool set_up_fault_attributes()
{
	if (!exists(FAILSLAB) && ::mount("debugfs", DEBUGFS, "debugfs", 0, nullptr) != 0)
		return false;
	bool ok = true;
	for (const char *dir : {FAILSLAB, FAIL_USERCOPY}) {
		ok = write_sysfs(std::string(dir) + "probability", "0").value > 0 && ok;
		ok = write_sysfs(std::string(dir) + "verbose", "1").value > 0 && ok;
	}
	ok = write_sysfs(std::string(FAILSLAB) + "ignore-gfp-wait", "N").value > 0 && ok;
	ok = write_sysfs(std::string(FAILSLAB) + "cache-filter", "N").value > 0 && ok;
	return ok;
}

// Back to the kernel's defaults for whatever runs next.
void restore_fault_attributes()
{
	write_sysfs(std::string(FAILSLAB) + "ignore-gfp-wait", "Y");
	for (const char *dir : {FAILSLAB, FAIL_USERCOPY})
		write_sysfs(std::string(dir) + "verbose", "2");
}

bool bound()
{
	char target[256] = {};
	std::string link = std::string("/sys/bus/platform/devices/") + PLATFORM_DEVICE + "/driver";
	return ::readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
	       std::string(target).find("/drivers/sensorevent") != std::string::npos;
}

void test_bind(fault_lab &lab)
{
	int bind_fd = -1;
	call_case c{
		.name = "bind",
		.prepare =
			[&] {
				if (bound())
					write_sysfs(UNBIND, PLATFORM_DEVICE);
				bind_fd = ::open(BIND, O_WRONLY | O_CLOEXEC);
			},
		.call = [&] { return sys(::write(bind_fd, PLATFORM_DEVICE, std::strlen(PLATFORM_DEVICE))); },
		.judge = [](const observed &o) { return judge_bind(o, bound()); },
		.after = [&] { ::close(bind_fd); },
		.read_back = false,
		.clean = "bound",
		.owed = {{"record allocation failed",
			  "the record's allocation failing: -ENOMEM, its line, no device, driver unbound"},
			 {"misc registration failed",
			  "misc registration failing: -ENOMEM, \"ret:-12\", no device, driver unbound"}},
	};
	lab.walk(c);

	// The walk ended with a bind that met no fault; it must work.
	uevent_listener listener;
	int fd = ::open(DEVICE_NODE, O_RDWR | O_CLOEXEC);
	result r = sys(::write(fd, STATUS.data(), STATUS.size()));
	::close(fd);
	std::string why = r.is(13) ? one_event_with(listener.ours(), STATUS) : "write gave " + r.str();
	check("bind: after the failed binds, a bind works and the device carries an event", bound() && why.empty(),
	      why);

	// Whatever a failed bind left behind is unreferenced by now.
	::sleep(KMEMLEAK_MIN_AGE_S + 1);
	std::string report = fault_lab::leaks();
	check("bind: kmemleak reports no leak after the failed binds", report.empty(), "\n" + report);
}

void test_calls(fault_lab &lab)
{
	int fd = ::open(DEVICE_NODE, O_RDWR | O_CLOEXEC);
	auto prefill = [fd] {
		if (::write(fd, PREFILL.data(), PREFILL.size()) != static_cast<ssize_t>(PREFILL.size()))
			std::printf("faults: prefill write failed: %s\n", std::strerror(errno));
	};

	lab.walk({
		.name = "write",
		.prepare = prefill,
		.call = [fd] { return sys(::write(fd, STATUS.data(), STATUS.size())); },
		.judge = judge_write,
		.pos_fd = &fd,
		.owed = {{"copy failed", "a failed user copy: -EINVAL, its line, nothing sent or left, position kept"},
			 {"uevent failed -12",
			  "the uevent's allocation failing: -EIO, both lines, nothing sent or left, position kept"}},
	});

	lab.walk({
		.name = "report",
		.prepare = prefill,
		.call = [fd] { return sys(::ioctl(fd, SENSOREVENT_REPORT_EVENT, 0UL)); },
		.judge = judge_report,
		.owed = {{"uevent failed -12", "the uevent's allocation failing: -ENOMEM passed on, nothing sent"}},
	});

	info_area area(INFO);
	lab.walk({
		.name = "info",
		.prepare = prefill,
		.call = [fd, &area] { return sys(::ioctl(fd, SENSOREVENT_INFO_EVENT, area.bytes)); },
		.judge = [&area](const observed &o) { return judge_info(o, area); },
		.owed = {{"copy failed", "a failed user copy: -EFAULT, its line, nothing sent, the buffer kept"},
			 {"uevent failed -12", "the uevent's allocation failing: -ENOMEM passed on, nothing sent"}},
	});

	char buf[64];
	int reader = -1;
	lab.walk({
		.name = "read",
		.prepare =
			[fd, &reader] {
				if (::write(fd, STATUS.data(), STATUS.size()) != static_cast<ssize_t>(STATUS.size()))
					std::printf("faults: prefill write failed: %s\n", std::strerror(errno));
				reader = ::open(DEVICE_NODE, O_RDONLY | O_CLOEXEC);
			},
		.call = [&reader, &buf] { return sys(::read(reader, buf, sizeof(buf))); },
		.judge = [&buf](const observed &o) { return judge_read(o, buf); },
		.after = [&reader] { ::close(reader); },
		.pos_fd = &reader,
		.clean = "read",
		.owed = {{"copy failed", "a failed user copy: -EINVAL, its line, the string kept for a later read"}},
	});
	::close(fd);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s MODULE_DIR\n", argv[0]);
		return 2;
	}
	std::string dir = argv[1];
	std::setvbuf(stdout, nullptr, _IOLBF, 0);

	fault_lab lab;
	bool ready = check("setup: fault attributes set for this thread's fail-nth alone", set_up_fault_attributes(),
			   std::strerror(errno)) &&
		     check("setup: fail-nth, uevent listener and kmemleak", lab.ok() && exists(KMEMLEAK));
	result lib = load_module_file(dir + "/libc_sec_dlkm.ko");
	result drv = load_module_file(dir + "/sensorevent.ko");
	ready = check("setup: both modules load and the device binds", lib.is(0) && drv.is(0) && bound(),
		      lib.str() + ", " + drv.str()) &&
		ready;

	if (ready) {
		test_bind(lab);
		if (bound())
			test_calls(lab);
	}

	restore_fault_attributes();
	result r1 = unload_module("sensorevent");
	result r2 = unload_module("libc_sec_dlkm");
	check("unload: both modules go", r1.is(0) && r2.is(0), r1.str() + ", " + r2.str());

	g_ledger.summary();
	return g_ledger.failed() == 0 ? 0 : 1;
}
