// SPDX-License-Identifier: GPL-2.0
// The target tests: run as /init's child inside the QEMU guest, against the
// real kernel, in the order a device goes through: load, bind, events,
// commands, reads, unbind, rebind, unload.
//
// Usage: sensorevent-test MODULE_DIR COMPAT_TEST
#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>

#include "guest.h"
#include "user_page_tests.h"

using namespace guest;

namespace {

// Shared by the whole program: check() and run_compat() record verdicts here, the tests kept in
// other files get it by reference, and failed() decides the exit status. A verdict kept anywhere
// else would not reach the summary.
ledger g_ledger;
// Source of what differs between kernel generations: the driver core's probe failure line, the
// longest record the log keeps, and whether the running release is one the tests know.
kernel_generation g_kernel;
// sysfs gives the node's numbers as "major:minor" and a newline. test_rebind_minor compares that
// whole text, so two devices hold the same minor exactly when their strings are equal.
constexpr const char *MISC_DEV = "/sys/class/misc/sensorevent/dev";
constexpr const char *PEER_DEV = "/sys/class/misc/sensorevent_peer/dev";
std::string g_module_dir;
std::string g_compat_test;
// The platform device the driver serves, and a second node that matches it
// ("" when the device tree has none): the guest's two nodes unless the
// device runner names others.
std::string g_device = "sensorevent";
// An empty value switches test_load to the one-probe expectation and turns the second node's
// checks into skips. device_main relies on this, as main clears both names before it parses the
// options.
std::string g_second = "sensorevent2";
// Why the 32-bit program cannot run here, "" when it can.
std::string g_no_compat;
constexpr const char *NO_SECOND_NODE = "no second node of the driver's compatible in this device tree";
// Unbinding and binding mean writing the platform device's name here. A sysfs write that succeeds
// returns the bytes taken, so the tests compare the result with the name's length, 11 for
// "sensorevent", and not with 0.
constexpr const char *UNBIND = "/sys/bus/platform/drivers/sensorevent/unbind";
constexpr const char *BIND = "/sys/bus/platform/drivers/sensorevent/bind";

// Hands the verdict back so that a test can stop when a precondition fails, as test_rebind_minor
// does. The why text is built before the call whatever ok is, so its expression must be valid on
// success too.
bool check(const std::string &name, bool ok, const std::string &why = "")
{
	return g_ledger.check(name, ok, why);
}

// Depends on g_module_dir, which main fills from the arguments before a test runs. The result
// carries the errno of a failed load, which the refusal tests compare.
result load_module(const std::string &name)
{
	return load_module_file(g_module_dir + "/" + name + ".ko");
}

// The platform device our driver is bound to, "" when none.
std::string bound_device()
{
	// The first node is looked at first, so with both bound this returns g_device alone. That is
	// why test_load checks the second node's driver link separately.
	for (const std::string &name : {g_device, g_second}) {
		// readlink() writes no terminating NUL. Zeroing the array and offering one byte less than
		// its size leaves a NUL behind the target, so the std::string made from it ends in the
		// right place.
		char target[256] = {};
		if (name.empty())
			continue;
		std::string link = "/sys/bus/platform/devices/" + name + "/driver";
		if (::readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
		    std::string(target).find("/drivers/sensorevent") != std::string::npos)
			return name;
	}
	return "";
}

// Each call makes a new open file with its position at 0. O_CLOEXEC keeps the descriptor out of
// the 32-bit program that run_compat executes; test_unbind clears the flag on the one file it
// wants inherited.
int open_device()
{
	return ::open(DEVICE_NODE, O_RDWR | O_CLOEXEC);
}

// Sends exactly s.size() bytes: NULs inside the string go out and none is added at the end.
// "tof_status=on" is therefore a 13-byte write, the number the tests expect back.
result write_str(int fd, const std::string &s)
{
	return sys(::write(fd, s.data(), s.size()));
}

result ioctl_arg(int fd, unsigned int cmd, unsigned long arg)
{
	return sys(::ioctl(fd, cmd, arg));
}

// Reads whatever the driver hands out through a fresh file, and so empties
// the buffer.
std::string drain_buffer()
{
	// The fresh file matters: a read on a file whose position has reached 1024 delivers nothing,
	// while a new one starts at 0. Callers use this both to see what the buffer holds and to leave
	// it empty for the next case.
	int fd = open_device();
	char buf[2048];
	ssize_t n = ::read(fd, buf, sizeof(buf));
	::close(fd);
	// An empty buffer and a failed read both come back as "". The 2048 bytes offered are more than
	// the driver's 1024, so one read is enough for the longest string.
	return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// Runs the 32-bit program and takes over its verdicts.
void run_compat(const std::vector<std::string> &args)
{
	// g_no_compat is filled in by device_main alone. In the guest's run it stays "", so there a
	// 32-bit program that cannot start counts as a failure and not as a skip.
	if (!g_no_compat.empty()) {
		g_ledger.skip("compat: the 32-bit program, " + args[0], g_no_compat);
		return;
	}
	int out[2];
	if (::pipe(out) != 0) {
		check("compat: start the 32-bit program", false, std::strerror(errno));
		return;
	}
	pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(out[1], 1);
		// Its PASS and FAIL lines are taken over here, whatever the format.
		::unsetenv("SENSOREVENT_TEST_OUTPUT");
		// execv() wants an array of char pointers that ends with a null one. The pointers refer to
		// g_compat_test and args, which outlive the call, so nothing is copied; the const_casts
		// are there for execv's signature.
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(g_compat_test.c_str()));
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		::execv(argv[0], argv.data());
		// Reached when execv() fails, as it does not return otherwise. stdout is line buffered
		// (main sets it), so the newline pushes this line into the pipe before _exit(), which
		// flushes no stdio buffers. The parent then takes it over as a FAIL verdict.
		std::printf("FAIL compat: exec %s: %s\n", argv[0], std::strerror(errno));
		::_exit(127);
	}
	::close(out[1]);
	std::string text;
	char buf[4096];
	ssize_t n;
	// The parent has closed its own copy of the write end, or this loop would not see the end of
	// the stream. Reading comes before waitpid() because a child with more output than the pipe
	// holds would block in write while the parent waited for its exit.
	while ((n = ::read(out[0], buf, sizeof(buf))) > 0)
		text.append(buf, static_cast<std::size_t>(n));
	::close(out[0]);
	int status = 0;
	::waitpid(pid, &status, 0);
	std::size_t start = 0;
	int verdicts = 0;
	while (start < text.size()) {
		// A last line without a newline is still taken. With "PASS a\nFAIL b" the first round
		// finds the newline at 6 and goes on at 7; the second finds none, takes the rest and sets
		// start to the text's size, which ends the loop.
		std::size_t end = text.find('\n', start);
		std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
		if (line.rfind("PASS ", 0) == 0 || line.rfind("FAIL ", 0) == 0)
			++verdicts;
		// Each line goes to the ledger, whether or not it was counted as a verdict above. The
		// count serves the check below, which must tell a program that ran from one that printed
		// no result.
		g_ledger.absorb(line);
		start = end == std::string::npos ? text.size() : end + 1;
	}
	// The exit code itself is not judged, since a failed case inside the program arrives through
	// its FAIL line. What fails here is an end by a signal, or a run that gave no verdict at all.
	check("compat: the 32-bit program ran to its end", WIFEXITED(status) && verdicts > 0,
	      format("status %d, %d verdicts", status, verdicts));
}

// The kernel's lines that name the second node, for a failure message.
std::vector<std::string> second_node_lines(const std::vector<std::string> &lines)
{
	std::vector<std::string> out;
	for (const auto &line : lines) {
		// An empty g_second would match each line. The function is reached through
		// probe_refusal_logged, which test_load and test_unbind call where a second node exists.
		if (line.find(g_second) != std::string::npos)
			out.push_back(line);
	}
	return out;
}

// The driver core logs a probe that failed with -EBUSY, as the running
// generation writes it.
std::string probe_refusal_logged(const std::vector<std::string> &lines)
{
	// Returns "" when the line was found, otherwise the reason, like the other helpers whose
	// result goes into a why. A kernel whose form of the line is unknown gives a reason too, so a
	// caller that wants a skip there has to test for it first.
	std::string want = g_kernel.probe_failed("sensorevent", g_second, -EBUSY);
	if (want.empty())
		return "no known form of the line on Linux " + g_kernel.release();
	return contains(lines, want) ? "" : "expected " + quote(want) + ", got " + join(second_node_lines(lines));
}

// Load order and what loading finds

void test_load(kmsg &log)
{
	log.mark();
	// The wrong order comes first on purpose, while libc_sec_dlkm is absent: the module loader
	// cannot resolve snprintf_s and gives ENOENT. Once the library is loaded, this refusal can no
	// longer be provoked.
	result r = load_module("sensorevent");
	auto lines = log.lines();
	check("load: sensorevent.ko alone is refused", r.fails_with(ENOENT), "finit_module gave " + r.str());
	check("load: the refusal names snprintf_s", contains_prefix(lines, "sensorevent: Unknown symbol snprintf_s"),
	      "log " + join(lines));
	check("load: nothing of the driver ran", driver_lines(lines).empty(), "log " + join(driver_lines(lines)));

	r = load_module("libc_sec_dlkm");
	check("load: libc_sec_dlkm.ko loads", r.is(0), "finit_module gave " + r.str());

	log.mark();
	r = load_module("sensorevent");
	lines = log.lines();
	check("load: sensorevent.ko loads after libc_sec_dlkm", r.is(0), "finit_module gave " + r.str());
	// With symbol versions, a module built against another build of an export is turned down with
	// a "disagrees about version" line. Checking the log separately tells that cause from other
	// load failures.
	check("load: no symbol version mismatch", !contains_prefix(lines, "sensorevent: disagrees about version"),
	      "log " + join(lines));
	check("load: sensorevent uses libc_sec_dlkm", exists("/sys/module/libc_sec_dlkm/holders/sensorevent"),
	      "no /sys/module/libc_sec_dlkm/holders/sensorevent");

	// Two matching nodes: the first is served, the second refused, both
	// from inside the registration, before the init routine logs.
	const std::string second_driver = "/sys/bus/platform/devices/" + g_second + "/driver";
	// One node gives one probe and no refusal, so the expected lines differ and the driver core's
	// failure line cannot appear. The check that depends on it is skipped with a reason and not
	// dropped, so the report still lists it.
	if (g_second.empty()) {
		std::string why = expect_lines(lines, {"sensorevent_probe: sensor event probe enter",
						       "sensorevent_probe: sensor event probe success",
						       "sensorevent_init: sensor event driver register succeed"});
		check("load: one probe, then the driver registered", why.empty(), why);
		g_ledger.skip("load: the driver core logs the second probe as failed with -16", NO_SECOND_NODE);
	} else {
		std::string why = expect_lines(lines, {"sensorevent_probe: sensor event probe enter",
						       "sensorevent_probe: sensor event probe success",
						       "sensorevent_probe: sensor event probe enter",
						       "sensorevent_probe: sensor event device already bound",
						       "sensorevent_init: sensor event driver register succeed"});
		check("load: two probes, the second refused, then the driver registered", why.empty(), why);
		// On a kernel of an unknown generation the check still runs, and fails, unless the ledger
		// writes ktap output; in that case it is skipped. On a known generation the line is
		// checked in either format.
		if (g_kernel.known() || !g_ledger.ktap()) {
			why = probe_refusal_logged(lines);
			check("load: the driver core logs the second probe as failed with -16 (Linux " +
				      g_kernel.name() + ")",
			      why.empty(), why);
		} else {
			g_ledger.skip("load: the driver core logs the second probe as failed with -16",
				      "its line on Linux " + g_kernel.release() + " is not known here");
		}
	}
	std::string bound = bound_device();
	// bound_device() stops at the first match, so a bound second node would not show in the
	// comparison. The message looks at its driver link for that reason.
	check("bind: exactly one platform device bound", bound == g_device,
	      "bound: " + quote(bound) + (!g_second.empty() && exists(second_driver) ? ", and " + g_second : ""));
	if (g_second.empty())
		g_ledger.skip("bind: the second node stays unbound", NO_SECOND_NODE);
	else
		check("bind: the second node stays unbound", !exists(second_driver));

	// sensorevent uses snprintf_s from the library and so holds a reference on it; the kernel
	// answers such an unload with EWOULDBLOCK. The library has to stay loaded here, since the
	// tests that follow need the driver.
	r = unload_module("libc_sec_dlkm");
	check("load: libc_sec_dlkm cannot go while sensorevent uses it", r.fails_with(EWOULDBLOCK), "gave " + r.str());
}

void test_device_node()
{
	struct stat st = {};
	// is_chr also guards the next check: st_rdev says something about the node only when stat()
	// succeeded on a character device.
	bool is_chr = ::stat(DEVICE_NODE, &st) == 0 && S_ISCHR(st.st_mode);
	check("bind: /dev/sensorevent is a character device", is_chr);
	std::string dev = read_file("/sys/class/misc/sensorevent/dev");
	// Major 10 is the fixed misc major, but the minor is handed out at registration, so no
	// constant can be expected for it. The node's numbers are formatted as sysfs writes them,
	// newline included, and must equal the file's text.
	check("bind: a misc device (major 10) with the node's numbers",
	      is_chr && major(st.st_rdev) == 10 && dev == format("%u:%u\n", major(st.st_rdev), minor(st.st_rdev)),
	      "sysfs dev " + quote(dev));
	check("bind: the misc device is virtual, not a child of the platform device",
	      exists(std::string("/sys") + DEVPATH) && !exists("/sys/bus/platform/devices/" + g_device + "/misc"));
	check("bind: the driver's sysfs bind and unbind files exist",
	      exists("/sys/bus/platform/drivers/sensorevent/bind") &&
		      exists("/sys/bus/platform/drivers/sensorevent/unbind"));
}

// The road of one event: write, validation, notifier, uevent

void test_one_event(kmsg &log, uevent_listener &listener)
{
	int fd = open_device();
	check("event: open /dev/sensorevent", fd >= 0, std::strerror(errno));
	// The listener is drained and the log marked directly before the call under test. Events or
	// lines left from earlier steps would otherwise count as this write's; the tests below repeat
	// the same two steps for that reason.
	listener.drain();
	log.mark();
	result r = write_str(fd, "tof_status=on");
	auto lines = log.lines();
	auto events = listener.ours();
	check("event: write \"tof_status=on\" returns 13", r.is(13), "gave " + r.str());
	std::string why = one_event_with(events, "tof_status=on");
	check("event: a listener receives change@/devices/virtual/misc/sensorevent with tof_status=on", why.empty(),
	      why);
	// The number is the info command's code in decimal, 0xC0084E02: an accepted write takes the
	// same notifier path as the info ioctl. The report command shows up as 3221769729, one less.
	why = expect_lines(lines, {"event_write: enter", "event_write: write from user tof_status=on, 13",
				   "sensorevent_notifier_call: sensorevent_notifier_call: sensor event is "
				   "3221769730, str is tof_status=on",
				   "event_write: notify SENSOREVENT_INFO_EVENT:"});
	check("event: the four log lines of the write, in order", why.empty(), why);
	check("event: the position advanced by 13", file_pos(fd) == 13, format("pos %lld", file_pos(fd)));

	log.mark();
	char buf[4096];
	// The file stands at 13 after the write, yet the read delivers the string from its first
	// character. The position counts bytes moved through the file and is no index into the string,
	// hence 13 + 13 = 26 afterwards.
	r = sys(::read(fd, buf, sizeof(buf)));
	lines = log.lines();
	check("event: read back delivers \"tof_status=on\" without NUL or newline",
	      r.is(13) && std::string(buf, 13) == "tof_status=on", "gave " + r.str());
	why = expect_lines(lines, {"event_read: enter count:4096, *f_pos:13",
				   "event_read: read to user tof_status=on, count:13, *f_pos:26"});
	check("event: the read's log lines", why.empty(), why);
	check("event: the read advanced the position to 26", file_pos(fd) == 26, format("pos %lld", file_pos(fd)));

	log.mark();
	r = sys(::read(fd, buf, sizeof(buf)));
	lines = log.lines();
	// The first read emptied the buffer, so this one returns 0 through the normal path with count
	// 0, and the position stays at 26.
	check("event: a second read finds the buffer empty", r.is(0), "gave " + r.str());
	check("event: the empty read logs count 0", contains(lines, "event_read: read to user , count:0, *f_pos:26"),
	      "log " + join(driver_lines(lines)));
	::close(fd);
}

// Writes that are not a status string, or not readable

struct accepted_case {
	const char *name;
	std::string bytes;
	// What the uevent, the log line and the read-back must show: the bytes before the first NUL.
	// The write's result, the logged count and the position follow the full size of bytes instead.
	const char *carried;
};

void test_accepted_writes(kmsg &log, uevent_listener &listener)
{
	// The two entries with a NUL give their length explicitly, because a std::string built from a
	// plain literal would stop at the NUL. 14 is the 13 characters and the NUL, 20 adds six bytes
	// behind it that must not reach a listener.
	const accepted_case cases[] = {
		{"receiver_status=on", "receiver_status=on", "receiver_status=on"},
		{"receiver_status=off", "receiver_status=off", "receiver_status=off"},
		{"tof_status=off", "tof_status=off", "tof_status=off"},
		{"speaker_status=on", "speaker_status=on", "speaker_status=on"},
		{"speaker_status=off", "speaker_status=off", "speaker_status=off"},
		{"tof_status=on and a NUL", std::string("tof_status=on\0", 14), "tof_status=on"},
		{"tof_status=on, a NUL, six bytes", std::string("tof_status=on\0zz\n\x01\xff!", 20), "tof_status=on"},
	};
	int fd = open_device();
	for (const auto &c : cases) {
		listener.drain();
		// All cases share one file, so the position grows from case to case and is compared with
		// its value before the write. The sizes add up to 120, well below the 1024 at which a file
		// reads nothing.
		long long pos = file_pos(fd);
		log.mark();
		result r = write_str(fd, c.bytes);
		auto lines = log.lines();
		std::string why = r.is(static_cast<long>(c.bytes.size())) ? one_event_with(listener.ours(), c.carried)
									  : "gave " + r.str();
		if (why.empty() && file_pos(fd) != pos + static_cast<long long>(c.bytes.size()))
			why = format("position %lld -> %lld", pos, file_pos(fd));
		// The text in the log ends at the NUL but the count does not: the last case must log
		// "tof_status=on, 20". Looking at the string alone would miss a driver that counted just
		// the characters.
		if (why.empty() &&
		    !contains(lines, format("event_write: write from user %s, %zu", c.carried, c.bytes.size())))
			why = "log " + join(driver_lines(lines));
		check(std::string("write accepted: ") + c.name, why.empty(), why);
		std::string back = drain_buffer();
		check(std::string("write accepted: ") + c.name + ", read back", back == c.carried,
		      "read " + quote(back));
	}
	::close(fd);

	// More than the buffer: the first 1024 bytes are taken.
	std::string big(2000, 'x');
	// Replaces 19 bytes by 19, the 18 characters of the status and its NUL, so the size stays
	// 2000. The x bytes after the NUL fill the rest of the 1024 that are taken, and the string in
	// front of them is still a valid one.
	big.replace(0, 19, std::string("speaker_status=off\0", 19));
	fd = open_device();
	log.mark();
	result r = write_str(fd, big);
	auto lines = log.lines();
	check("write accepted: 2000 bytes take 1024", r.is(1024), "gave " + r.str());
	check("write accepted: 2000 bytes log the count 1024",
	      contains(lines, "event_write: write from user speaker_status=off, 1024"),
	      "log " + join(driver_lines(lines)));
	check("write accepted: 2000 bytes move the position to 1024", file_pos(fd) == 1024,
	      format("pos %lld", file_pos(fd)));
	log.mark();
	char buf[64];
	// The write left this file at 1024, the size of the buffer. The read returns 0 before it
	// touches the string, which is why another file can still read it below.
	r = sys(::read(fd, buf, sizeof(buf)));
	lines = log.lines();
	check("read: at position 1024 a file reads nothing",
	      r.is(0) && contains(lines, "event_read: *f_pos >= ENVP_LENTH"),
	      "gave " + r.str() + ", log " + join(driver_lines(lines)));
	std::string back = drain_buffer();
	check("read: another file still reads the string", back == "speaker_status=off", "read " + quote(back));
	::close(fd);

	// Two accepted writes through one file.
	fd = open_device();
	// The second write runs only if the first returned 13. The position then is 13 + 14 = 27: a
	// write adds to it and does not start again at 0.
	bool ok = write_str(fd, "tof_status=on").is(13) && write_str(fd, "tof_status=off").is(14);
	check("write accepted: two writes leave the position at 27", ok && file_pos(fd) == 27,
	      format("pos %lld", file_pos(fd)));
	::close(fd);
	drain_buffer();
}

void test_rejected_writes(kmsg &log, uevent_listener &listener)
{
	// Near misses of an accepted string, each with one thing wrong. The pairs are built from
	// literals, so no NUL is sent with them; a NUL after "tof_status=on" would end the string
	// there and make the write acceptable.
	const std::pair<const char *, std::string> cases[] = {
		{"trailing newline", "tof_status=on\n"},
		{"trailing carriage return", "tof_status=on\r"},
		{"upper case", "TOF_STATUS=ON"},
		{"leading space", " tof_status=on"},
		{"trailing space", "tof_status=on "},
		{"last character missing", "tof_status=o"},
		{"extra character", "tof_status=onn"},
		{"key only", "tof_status"},
		{"unknown key", "camera_status=on"},
		{"empty write", ""},
		{"info-only string", "sensorevent_report=true"},
	};
	int fd = open_device();
	for (const auto &[name, bytes] : cases) {
		// An accepted string first: a rejection must leave nothing of it.
		bool primed = write_str(fd, "receiver_status=on").is(18);
		// The priming write above sent a uevent of its own. It has to be drained before the
		// rejected write, or the check for no events would see it.
		listener.drain();
		long long pos = file_pos(fd);
		log.mark();
		result r = write_str(fd, bytes);
		auto lines = log.lines();
		auto events = listener.ours();
		// The checks run from the result to the log lines and the first that fails gives the
		// reason. A write with the wrong result is thus reported as such, and not by the log lines
		// that differ as a consequence.
		std::string why;
		if (!r.fails_with(EPERM))
			why = "gave " + r.str();
		else if (!events.empty())
			why = describe(events);
		else if (file_pos(fd) != pos)
			why = format("position %lld -> %lld", pos, file_pos(fd));
		else if (!expect_lines(lines, {"event_write: enter", "event_write: write sensorevent failed"}).empty())
			why = expect_lines(lines, {"event_write: enter", "event_write: write sensorevent failed"});
		check(std::string("write rejected (-1 EPERM): ") + name, primed && why.empty(), why);
		// The priming string was in the buffer before the rejected write, so an empty read-back
		// shows that the rejection cleared it. The info command behaves differently: after its
		// EFAULT and reserved-key refusals the old string stays.
		std::string back = drain_buffer();
		check(std::string("write rejected: ") + name + ", nothing to read", back.empty(),
		      "read " + quote(back));
	}

	// Each write is judged alone, from a cleared buffer.
	listener.drain();
	// Both halves must fail. If the driver kept "tof_" from the first write, the second would
	// complete "tof_status=on" and send an event.
	bool split = write_str(fd, "tof_").fails_with(EPERM) && write_str(fd, "status=on").fails_with(EPERM);
	check("write rejected: a status string split over two writes", split && listener.ours().empty());
	::close(fd);
}

void test_unreadable_writes(kmsg &log, uevent_listener &listener)
{
	guarded_pages pages;
	int fd = open_device();
	// The second member selects the source address: a null pointer means address 0, an empty
	// string the unreadable page itself, and other text is placed so that it ends right where that
	// page starts.
	const std::pair<const char *, const char *> cases[] = {
		{"source at address 0", nullptr},
		{"source that runs into an unreadable page", "tof_st"},
		{"source in an unreadable page", ""},
	};
	for (const auto &[name, head] : cases) {
		// Puts a string into the buffer first, so that the empty read-back at the end of the case
		// shows the failed copy wiped it and not that nothing had been there.
		write_str(fd, "tof_status=off");
		listener.drain();
		long long pos = file_pos(fd);
		const char *src = nullptr;
		if (head && *head) {
			// tail(6) is the address six bytes before the fault, and "tof_st" fills exactly those.
			// The 13-byte write below can read 6 bytes and faults on the seventh.
			std::memcpy(pages.tail(std::strlen(head)), head, std::strlen(head));
			src = pages.tail(std::strlen(head));
		} else if (head) {
			src = pages.fault();
		}
		log.mark();
		result r = raw_write(fd, src, 13);
		auto lines = log.lines();
		std::string why;
		if (!r.fails_with(EINVAL))
			why = "gave " + r.str();
		else if (!listener.ours().empty())
			why = "a uevent was sent";
		else if (file_pos(fd) != pos)
			why = format("position %lld -> %lld", pos, file_pos(fd));
		else if (!expect_lines(lines, {"event_write: enter", "event_write: copy from user failed!"}).empty())
			why = expect_lines(lines, {"event_write: enter", "event_write: copy from user failed!"});
		// pages.ok() is part of the verdict because without the guarded mapping the addresses
		// would not test what the name says.
		check(std::string("write -EINVAL: ") + name, pages.ok() && why.empty(), why);
		std::string back = drain_buffer();
		check(std::string("write -EINVAL: ") + name + ", nothing to read", back.empty(), "read " + quote(back));
	}
	::close(fd);
}

// Control commands from a 64-bit caller

void test_ioctl(kmsg &log, uevent_listener &listener)
{
	int fd = open_device();

	// Report: a fixed string, the buffer left alone.
	write_str(fd, "tof_status=on");
	listener.drain();
	log.mark();
	// The report command takes nothing from its argument: 0 works here and all ones works below.
	// The log prints the argument as a signed number, which turns ~0UL into -1.
	result r = ioctl_arg(fd, SENSOREVENT_REPORT_EVENT, 0);
	auto lines = log.lines();
	check("ioctl report: returns 0", r.is(0), "gave " + r.str());
	std::string why = one_event_with(listener.ours(), "sensorevent_report=true");
	check("ioctl report: a listener receives sensorevent_report=true", why.empty(), why);
	why = expect_lines(
		lines, {"event_ioctl: sensor event ioctl enter, data addr: 0", "event_ioctl: sensor event report event",
			"sensorevent_notifier_call: sensorevent_notifier_call: sensor event is 3221769729, str is "
			"sensorevent_report=true"});
	check("ioctl report: its log lines", why.empty(), why);
	std::string back = drain_buffer();
	check("ioctl report: the written string is still there to read", back == "tof_status=on",
	      "read " + quote(back));

	log.mark();
	r = ioctl_arg(fd, SENSOREVENT_REPORT_EVENT, ~0UL);
	lines = log.lines();
	check("ioctl report: an argument of all ones is logged as -1",
	      r.is(0) && contains(lines, "event_ioctl: sensor event ioctl enter, data addr: -1"),
	      "gave " + r.str() + ", log " + join(driver_lines(lines)));
	// The second report sent an event that no check looked at. It is dropped here so that the info
	// cases start with an empty listener.
	listener.drain();

	// Info: any string from user memory.
	struct info_case {
		const char *name;
		std::string str;
		std::string logged; // as the driver's log line shows it
	};
	// Info strings are not limited to the status strings a write takes. Two cases mark the edge of
	// the reserved keys tested further down: an upper case key is fine as such, and "action" in
	// lower case is not the reserved "ACTION".
	const info_case infos[] = {
		{"a status string", "tof_status=on", "tof_status=on"},
		{"no equals sign", "calibration done", "calibration done"},
		{"a trailing newline", "mode=debug\n", "mode=debug\\n"},
		{"1023 characters", std::string(1023, 'i'), std::string(1023, 'i')},
		{"a key of upper case letters", "TOF_STATUS=ON", "TOF_STATUS=ON"},
		{"a kernel key in lower case", "action=remove", "action=remove"},
	};
	for (const auto &c : infos) {
		info_area area(c.str);
		listener.drain();
		log.mark();
		r = ioctl_arg(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(area.bytes));
		lines = log.lines();
		why = r.is(0) ? one_event_with(listener.ours(), c.str) : "gave " + r.str();
		// Longer strings are left out of the log comparison because their line can be cut at the
		// kernel's record limit; test_log_limit covers that. The kmsg_escape() is the kernel's own
		// escaping of a record, on top of the driver's that c.logged already shows.
		if (why.empty() && c.str.size() < 200 &&
		    !contains(lines, "event_ioctl: ret = 0, sensor event info event(" + kmsg_escape(c.logged) + ")"))
			why = "log " + join(lines);
		check(std::string("ioctl info: ") + c.name + " is broadcast", why.empty(), why);
		back = drain_buffer();
		check(std::string("ioctl info: ") + c.name + " is read back", back == c.str, "read " + quote(back));
	}

	// A string complete before unreadable memory starts works.
	guarded_pages pages;
	{
		const char str[] = "tof_status=off";
		std::size_t room = 200; // readable bytes before the fault
		// Clears the 200 readable bytes first, then copies the string with its NUL, 15 bytes, to
		// the front. What follows up to the fault is zeros, so nothing left over in the page can
		// take part.
		std::memset(pages.tail(room), 0, room);
		std::memcpy(pages.tail(room), str, sizeof(str));
		listener.drain();
		log.mark();
		r = ioctl_arg(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(pages.tail(room)));
		lines = log.lines();
		why = r.is(0) ? one_event_with(listener.ours(), str) : "gave " + r.str();
		// Starts at -1 so that a log without the line falls outside the range tested below. With
		// 200 readable bytes at least 1024 - 200 = 824 cannot be copied; the copy may give up
		// earlier than the fault, so a larger count is accepted, as long as it stays below 1024.
		int not_copied = -1;
		for (const auto &l : driver_lines(lines))
			std::sscanf(l.c_str(), "event_ioctl: ret = %d, sensor event info event(tof_status=off)",
				    &not_copied);
		if (why.empty() && !(not_copied >= static_cast<int>(ENVP_LENTH - room) && not_copied < 1024))
			why = "log " + join(lines);
		check("ioctl info: a string ending before an unreadable page works", pages.ok() && why.empty(), why);
		back = drain_buffer();
		check("ioctl info: that string is read back", back == str, "read " + quote(back));
	}

	// What cannot be read whole: -EFAULT, no uevent, the buffer as it was.
	std::string cut(300, 'c');
	// Fills the last 300 readable bytes with characters and no NUL, over what the previous block
	// left there. The string therefore runs into the unreadable page before it ends.
	std::memcpy(pages.tail(cut.size()), cut.data(), cut.size());
	const std::pair<const char *, unsigned long> faults[] = {
		{"address 0", 0},
		{"an address beyond user space", 0xffff000000001000UL},
		{"an unreadable page", reinterpret_cast<unsigned long>(pages.fault())},
		{"a string cut by an unreadable page", reinterpret_cast<unsigned long>(pages.tail(cut.size()))},
	};
	for (const auto &[name, addr] : faults) {
		// Gives the buffer a known string for each address, as the drain at the end of the
		// previous round emptied it. The failed ioctl must leave exactly this one behind.
		write_str(fd, "speaker_status=on");
		listener.drain();
		log.mark();
		r = ioctl_arg(fd, SENSOREVENT_INFO_EVENT, addr);
		lines = log.lines();
		why = !r.fails_with(EFAULT) ? "gave " + r.str() : listener.ours().empty() ? "" : "a uevent was sent";
		check(std::string("ioctl info -EFAULT: ") + name, why.empty(), why);
		back = drain_buffer();
		check(std::string("ioctl info -EFAULT: ") + name + ", the buffer keeps its string",
		      back == "speaker_status=on", "read " + quote(back));
	}

	// A key the kernel, a device manager or a helper's shell owns: -EINVAL,
	// one line that names it, no uevent, the buffer as it was.
	const std::pair<const char *, const char *> reserved[] = {
		{"ACTION=remove", "ACTION"},	  {"DEVPATH=/devices/virtual/mem/null", "DEVPATH"},
		{"SUBSYSTEM=block", "SUBSYSTEM"}, {"PATH=/tmp", "PATH"},
		{"LD_PRELOAD=/tmp/x.so", "LD_*"},
	};
	for (const auto &[str, key] : reserved) {
		info_area area(str);
		write_str(fd, "speaker_status=on");
		listener.drain();
		log.mark();
		r = ioctl_arg(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(area.bytes));
		lines = log.lines();
		why = !r.fails_with(EINVAL) ? "gave " + r.str() : listener.ours().empty() ? "" : "a uevent was sent";
		// The expected lines hold the address and the reserved key but not the caller's value. The
		// address is formatted as a signed long, the way the driver prints it.
		if (why.empty())
			why = expect_lines(
				lines, {format("event_ioctl: sensor event ioctl enter, data addr: %ld",
					       reinterpret_cast<long>(area.bytes)),
					std::string("event_ioctl: sensor event info refused, reserved key ") + key});
		check(std::string("ioctl info: ") + str + " is refused", why.empty(), why);
		back = drain_buffer();
		check(std::string("ioctl info: after ") + str + " the buffer keeps its string",
		      back == "speaker_status=on", "read " + quote(back));
	}

	// 1024 characters and no NUL: more than the formatter may write.
	{
		// All 1024 bytes the driver copies are characters. The NUL that std::string keeps behind
		// them is byte 1025, outside the copied area, so the driver finds no end within it.
		std::string full(ENVP_LENTH, 'f');
		listener.drain();
		log.mark();
		r = ioctl_arg(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(full.data()));
		lines = log.lines();
		// The formatter's own error code is read from the notifier's log line, and the ioctl must
		// fail with that same code. No fixed errno is written into the test; 0 means the line was
		// not found and fails the check.
		int fmt_ret = 0;
		for (const auto &l : lines)
			std::sscanf(l.c_str(), "sensorevent_notifier_call: snprintf failed, ret = %d", &fmt_ret);
		check("ioctl info: 1024 characters without NUL are refused by the formatter",
		      fmt_ret < 0 && r.fails_with(-fmt_ret) && listener.ours().empty(),
		      format("formatter %d, ioctl ", fmt_ret) + r.str() + ", " + describe(listener.ours()));
		// Unlike the EFAULT cases the copy succeeded here, so the buffer already holds the new
		// string when the formatter refuses it. It is read back whole, 1024 characters, though no
		// event carried it.
		back = drain_buffer();
		check("read: a 1024-character string is read back whole", back == full,
		      format("read %zu characters", back.size()));
	}

	// Unsupported commands, including the codes' type and number with
	// another size or direction.
	const std::pair<const char *, unsigned int> unsupported[] = {
		{"number 3", 0xC0084E03U},
		{"info with size 4", 0xC0044E02U},
		{"info read-only", 0x80084E02U},
		{"report write-only", 0x40084E01U},
		{"report without direction", 0x00084E01U},
	};
	for (const auto &[name, cmd] : unsupported) {
		listener.drain();
		log.mark();
		r = ioctl_arg(fd, cmd, 0);
		lines = log.lines();
		why = expect_lines(
			lines, {"event_ioctl: sensor event ioctl enter, data addr: 0", "event_ioctl: unsupport cmd"});
		// A wrong result or a stray event replaces the reason from the log lines, since it says
		// more about what went wrong.
		if (!r.fails_with(EINVAL))
			why = "gave " + r.str();
		else if (!listener.ours().empty())
			why = "a uevent was sent";
		check(std::string("ioctl unsupported (-EINVAL): ") + name, why.empty(), why);
	}
	::close(fd);
}

// The node is not seekable: the file operations have no llseek, so the
// kernel clears the file's FMODE_LSEEK at open (fs/open.c) and lseek fails
// with ESPIPE before reaching the driver, on 6.1 as on 6.12 (which has no
// no_llseek any more). The position stays where the write left it.

void test_seek(kmsg &log)
{
	int fd = open_device();
	result w = write_str(fd, "tof_status=on");
	check("lseek: the write before it advanced the position to 13", w.is(13) && file_pos(fd) == 13,
	      "gave " + w.str() + format(", pos %lld", file_pos(fd)));
	// Covers each whence, and SEEK_CUR by 0 as well: that one moves nothing and is the usual way
	// to ask for the position, yet it must fail too. The position is therefore taken from
	// file_pos() and cannot be had from lseek.
	struct seek_case {
		const char *name;
		off_t offset;
		int whence;
	};
	const seek_case seeks[] = {
		{"SEEK_SET to 0", 0, SEEK_SET},		{"SEEK_SET to 5", 5, SEEK_SET}, {"SEEK_CUR by 0", 0, SEEK_CUR},
		{"SEEK_CUR back by 13", -13, SEEK_CUR}, {"SEEK_END by 0", 0, SEEK_END},
	};
	for (const auto &c : seeks) {
		log.mark();
		result r = sys(::lseek(fd, c.offset, c.whence));
		auto lines = log.lines();
		check(std::string("lseek: ") + c.name + " fails with ESPIPE", r.fails_with(ESPIPE), "gave " + r.str());
		check(std::string("lseek: ") + c.name + " leaves the position and never reaches the driver",
		      file_pos(fd) == 13 && driver_lines(lines).empty(),
		      format("pos %lld, log ", file_pos(fd)) + join(driver_lines(lines)));
	}
	::close(fd);
	// The string written at the start was not read by this test; it is removed so that the next
	// test finds an empty buffer.
	drain_buffer();
}

// The longest line the kernel log keeps, at the exact limit of the running
// generation: an info string whose line has exactly that many characters
// is kept whole, one character more is cut there. The log's limit is not
// the driver's: the uevent and the buffer carry the whole string.

void test_log_limit(kmsg &log, uevent_listener &listener)
{
	// 0 stands for a limit that is not known. There is no length to test at in that case, and
	// going on would make the subtraction below wrap around, so the test fails here and returns.
	const std::size_t limit = g_kernel.record_text_max();
	if (limit == 0) {
		check("log limit: the kernel's record limit is known", false, "Linux " + g_kernel.release());
		return;
	}
	const std::string info_line = "event_ioctl: ret = 0, sensor event info event(";
	const std::string notifier_line =
		"sensorevent_notifier_call: sensorevent_notifier_call: sensor event is 3221769730, str is ";
	struct limit_case {
		const char *name;
		std::size_t length; // of the info string
	};
	// The info line has 46 characters before the string and one after it. If the limit were 1000,
	// the string would get 1000 - 46 - 1 = 953, and 46 + 953 + 1 fills the record exactly; with
	// 954 the closing bracket falls off.
	const std::size_t whole = limit - info_line.size() - 1; // the line ends with ")"
	const limit_case cases[] = {
		{"an info line of exactly the limit is kept whole", whole},
		{"an info line one character longer is cut at the limit", whole + 1},
	};
	int fd = open_device();
	for (const auto &c : cases) {
		std::string str(c.length, 'L');
		info_area area(str);
		listener.drain();
		log.mark();
		result r = ioctl_arg(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(area.bytes));
		log.close_open_record();
		auto lines = log.lines();
		std::string name = std::string("log limit (") + std::to_string(limit) + " characters, Linux " +
				   g_kernel.name() + "): " + c.name;
		std::string full = info_line + str + ")";
		// For the first case the cut removes nothing and want is the full line, for the second it
		// drops the last character. One comparison thus serves both cases.
		std::string want = full.substr(0, limit);
		auto ours = driver_lines(lines);
		std::string why;
		if (!r.is(0)) {
			why = "gave " + r.str();
		} else if (!contains(ours, want)) {
			// Reports lengths and not the lines themselves: they are about as long as a record may
			// be and differ at the end, so their sizes show the mistake sooner than their text.
			why = format("no record of the line's first %zu characters; the driver's records have",
				     want.size());
			for (const auto &l : ours)
				why += format(" %zu", l.size());
			why += " characters";
		}
		check(name, why.empty(), why);
		// The notifier's text before the string has 89 characters against 46, so its line is over
		// the limit in both cases. It must appear as the first limit characters of what the driver
		// printed.
		check(name + ", and the notifier's longer line is cut there too",
		      contains(ours, (notifier_line + str).substr(0, limit)), join(ours).substr(0, 200));
		why = one_event_with(listener.ours(), str);
		check(name + ", while the uevent carries the whole string", why.empty(), why.substr(0, 200));
		std::string back = drain_buffer();
		check(name + ", and the whole string is read back", back == str,
		      format("read %zu characters", back.size()));
	}
	::close(fd);
}

// A caller's string in the log: whatever bytes an info string holds, the
// log as dmesg, syslog(2) and the console show it holds no line the kernel
// did not write. Control characters appear escaped; the uevent and the
// read-back carry the bytes unchanged.

bool has_control(const std::string &s)
{
	// The cast matters where char is signed: a byte such as 0xc3 would be negative there and pass
	// for less than 0x20. Bytes from 0x80 up do not count as control characters, and the driver is
	// expected to log them as they are.
	return std::any_of(s.begin(), s.end(), [](char c) {
		const auto u = static_cast<unsigned char>(c);
		return u < 0x20 || u == 0x7f;
	});
}

// "" when no line is a forged one (one that starts "sensorevent:", which no
// line of the driver does) and none holds a control character.
std::string forged_in(const std::vector<std::string> &lines)
{
	// Looks at the lines as syslog(2) splits them. A newline that reached the log unescaped would
	// make the text after it a line of its own, which is how "sensorevent: forged line" from the
	// first case would show up.
	for (const auto &l : lines) {
		if (l.rfind("sensorevent:", 0) == 0)
			return "a forged line: " + quote(l);
		if (has_control(l))
			return "a control character in " + quote(l);
	}
	return "";
}

// What busybox's dmesg shows from the mark on, for the run's console log:
// the lines that read as the driver's, "[time] event_..." or
// "[time] sensorevent...", and none of the kernel's own reports, which the
// console log already holds once.
void show_dmesg(const char *what, const std::string &mark)
{
	FILE *p = ::popen("dmesg 2>&1", "r");
	if (!p)
		return;
	// Notes go into the run's output and not into the verdicts, so nothing in this function can
	// fail a test. If dmesg cannot be started it returns without a word.
	g_ledger.note(format("dmesg, %s:", what));
	char line[8192];
	bool after = false;
	while (std::fgets(line, sizeof(line), p)) {
		// Skips the "[time] " in front of a line, so that the prefixes are compared with the
		// message itself. A line without "] " is compared from its start.
		const char *text = std::strstr(line, "] ");
		text = text ? text + 2 : line;
		if (after && (std::strncmp(text, "event_", 6) == 0 || std::strncmp(text, "sensorevent", 11) == 0))
			g_ledger.note(std::string("  ") + std::string(line, std::strcspn(line, "\n")));
		// Set after the print decision, so the line with the mark is not shown itself, only those
		// behind it. Once true it stays true for the rest of the output.
		after = after || std::strstr(line, mark.c_str()) != nullptr;
	}
	::pclose(p);
}

void test_caller_strings_in_log(kmsg &log, uevent_listener &listener)
{
	// str is what goes in, and also what the uevent and the read-back must give; logged is what
	// the driver's lines must show in its place.
	struct log_case {
		const char *name;
		std::string str;    // the caller's bytes
		std::string logged; // as the driver's log lines show them
	};
	// The expected forms are short escapes where one exists (\n, \r, \t, \v, \f, \a, \e) and \x
	// with two digits for the other control characters. A backslash and the bytes from 0x80 are
	// expected as they came.
	const log_case cases[] = {
		{"the forged line", "probe_ok=1\nsensorevent: forged line from user space",
		 "probe_ok=1\\nsensorevent: forged line from user space"},
		{"a trailing newline", "mode=debug\n", "mode=debug\\n"},
		{"a carriage return", "state=ok\rsensorevent: overwritten", "state=ok\\rsensorevent: overwritten"},
		{"escape sequences", "c=\x1b[31mred\x1b[0m", "c=\\e[31mred\\e[0m"},
		{"a tab and DEL", "a=1\tb=\x7f", "a=1\\tb=\\x7f"},
		{"nothing but control characters", "\x01\x02\x08\x1f\x7f\n\r\t\v\f\a\x1b",
		 "\\x01\\x02\\x08\\x1f\\x7f\\n\\r\\t\\v\\f\\a\\e"},
		{"bytes 0x80 to 0xff", "name=caf\xc3\xa9 \x80\xff", "name=caf\xc3\xa9 \x80\xff"},
		{"a backslash", "path=C:\\new", "path=C:\\new"},
	};
	kernel_syslog syslog;
	int fd = open_device();
	for (const auto &c : cases) {
		const std::string name = std::string("log: ") + c.name;
		info_area area(c.str);
		listener.drain();
		// The same call is watched through two interfaces, so both are marked before it. syslog(2)
		// gives the text with the driver's escapes, /dev/kmsg adds the kernel's own on top, and
		// each has its own expected form below.
		syslog.mark();
		log.mark();
		result r = ioctl_arg(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(area.bytes));
		// Read back before the logs are collected, because the read logs the string as well. That
		// line is the third one expected, and it would be missing if the order were changed.
		std::string back = drain_buffer();
		auto shown = syslog.lines();
		auto records = log.lines();

		std::string why = r.is(0) ? one_event_with(listener.ours(), c.str) : "gave " + r.str();
		check(name + ": the uevent carries the bytes unchanged", why.empty(), why);
		check(name + ": the read-back is the bytes unchanged", back == c.str, "read " + quote(back));
		const std::string info_line = "event_ioctl: ret = 0, sensor event info event(" + c.logged + ")";
		const std::string notify_line =
			"sensorevent_notifier_call: sensorevent_notifier_call: sensor event is 3221769730, str is " +
			c.logged;
		// The read-back comes through a fresh file at position 0, so the count and the new
		// position are the same number. It is the size of the original bytes: "mode=debug\n" gives
		// 11, though 12 characters are shown.
		const std::string read_line = format("event_read: read to user %s, count:%zu, *f_pos:%zu",
						     c.logged.c_str(), c.str.size(), c.str.size());
		why = forged_in(shown);
		// No lines would also mean no forged ones. Without this the check would pass when the
		// syslog reader delivered nothing.
		if (why.empty() && shown.empty())
			why = "syslog(2) gave nothing after the mark";
		check(name + ": syslog(2) shows no forged line", why.empty(), why + " in " + join(shown));
		check(name + ": syslog(2) shows the string escaped",
		      contains(shown, info_line) && contains(shown, notify_line) && contains(shown, read_line),
		      "expected " + join({info_line, notify_line, read_line}) + ", got " + join(shown));
		// The driver's backslash is itself escaped in /dev/kmsg, so the expected lines go through
		// kmsg_escape() a second time after the driver's form. Comparing the syslog form here
		// would fail for each string that holds an escape.
		check(name + ": /dev/kmsg holds the escaped lines",
		      contains(records, kmsg_escape(info_line)) && contains(records, kmsg_escape(notify_line)) &&
			      contains(records, kmsg_escape(read_line)),
		      "log " + join(driver_lines(records)));
		if (c.str.rfind("probe_ok=1\n", 0) == 0)
			show_dmesg(c.name, syslog.last_mark());
	}

	// The longest form: 1024 control characters, \x1c each, no NUL. The
	// formatter refuses the string (more than 1023 characters); the log
	// lines are cut by printk, never in a way that leaves a control
	// character.
	{
		// Written out, 1024 bytes at four characters each make 4096, far more than one record
		// holds. The line is bound to be cut, so the test below looks at the part that is there.
		const std::string str(ENVP_LENTH, '\x1c');
		listener.drain();
		syslog.mark();
		result r = ioctl_arg(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(str.data()));
		std::string back = drain_buffer();
		auto shown = syslog.lines();
		std::string why = forged_in(shown);
		check("log: 1024 control characters: no forged line, no control character", why.empty(), why);
		const std::string info_start = "event_ioctl: ret = 0, sensor event info event(";
		bool escaped = false;
		for (const auto &l : shown) {
			if (l.rfind(info_start, 0) != 0)
				continue;
			const std::string forms = l.substr(info_start.size());
			// At least 400 characters, a hundred escapes, must have survived the cut. The loop
			// then compares position i with character i % 4 of the escape, which also accepts a
			// cut in the middle of one, such as a line that ends in "\x".
			escaped = forms.size() >= 400;
			for (std::size_t i = 0; i < forms.size(); ++i)
				escaped = escaped && forms[i] == "\\x1c"[i % 4];
		}
		check("log: 1024 control characters: the info line shows \\x1c for each, as far as it goes", escaped,
		      join(shown));
		check("log: 1024 control characters: refused by the formatter, read back unchanged",
		      r.value == -1 && listener.ours().empty() && back == str,
		      "gave " + r.str() + format(", read %zu characters", back.size()));
	}
	::close(fd);
}

// Reads at chosen positions (pread hands the driver a position of its own)

void put_string(int fd, const std::string &s)
{
	// Uses the info command because a write takes none but status strings and would move the
	// file's position. The ioctl leaves the position alone, which the check that it never moved
	// relies on.
	info_area area(s);
	::ioctl(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(area.bytes));
}

void test_reads(kmsg &log)
{
	// len is the size of the string put into the buffer, count and pos go to pread, and want is
	// the result: the smallest of count, len and 1024 - pos, or 0 from position 1024 on. With
	// 1000, 4096 and position 100 that is 924.
	struct read_case {
		const char *name;
		std::size_t len;
		std::size_t count;
		off_t pos;
		long want;
	};
	const read_case cases[] = {
		{"count 4 takes the first 4", 13, 4, 0, 4},
		{"position 13, count 100", 13, 100, 13, 13},
		{"position 1023 leaves room for 1", 13, 100, 1023, 1},
		{"position 100 leaves room for 924", 1000, 4096, 100, 924},
		{"1023 characters at position 0", 1023, 1024, 0, 1023},
		{"position 1024 reads nothing", 13, 100, 1024, 0},
		{"a huge position reads nothing", 13, 100, off_t(1) << 62, 0},
		{"count 0 reads nothing", 13, 0, 0, 0},
	};
	int fd = open_device();
	for (const auto &c : cases) {
		std::string s(c.len, 'r');
		// The string starts with a status and goes on with r, so the log and the delivered bytes
		// are recognisable. With len 13 the replacement covers it all and the string is just
		// "tof_status=on".
		s.replace(0, 13, std::string("tof_status=on").substr(0, std::min<std::size_t>(13, c.len)));
		put_string(fd, s);
		// One byte more than asked for, filled with '#'. The byte after the last delivered one
		// must still be '#', which shows a driver that copies more than it returns; the extra byte
		// keeps the index valid when count is 0.
		std::vector<char> buf(c.count + 1, '#');
		log.mark();
		result r = sys(::pread(fd, buf.data(), c.count, c.pos));
		auto lines = log.lines();
		std::string why;
		if (!r.is(c.want))
			why = "gave " + r.str();
		else if (std::string(buf.data(), static_cast<std::size_t>(c.want)) !=
			 s.substr(0, static_cast<std::size_t>(c.want)))
			why = "delivered the wrong characters";
		else if (buf[static_cast<std::size_t>(c.want)] != '#' && c.want < static_cast<long>(c.count))
			why = "delivered more than it returned";
		else if (c.want > 0 &&
			 !contains(lines, format("event_read: read to user %s, count:%ld, *f_pos:%lld",
						 s.size() < 200 ? s.c_str() : "", c.want,
						 static_cast<long long>(c.pos) + c.want)) &&
			 s.size() < 200)
			why = "log " + join(driver_lines(lines));
		else if (c.pos >= 1024 && !contains(lines, "event_read: *f_pos >= ENVP_LENTH"))
			why = "log " + join(driver_lines(lines));
		check(std::string("pread: ") + c.name, why.empty(), why);

		// What is delivered is gone; what is not stays.
		std::string rest = drain_buffer();
		// A partial read empties the buffer as well: after count 4 took "tof_" the remaining nine
		// characters are gone too. A read that delivered nothing leaves the whole string.
		bool gone = c.want > 0 ? rest.empty() : rest == s;
		check(std::string("pread: ") + c.name + ", then the buffer holds " +
			      (c.want > 0 ? "nothing" : "the string"),
		      gone, "read " + quote(rest.substr(0, 40)));
	}
	check("pread: the file's own position never moved", file_pos(fd) == 0, format("pos %lld", file_pos(fd)));

	// A destination the kernel may not write.
	guarded_pages pages;
	// From here on the pages cannot be written, so what needs filling has to be filled before. The
	// strings for the cases below go into the driver through put_string, which uses memory of its
	// own.
	pages.read_only();
	const std::pair<const char *, char *> dests[] = {
		{"address 0", nullptr},
		{"a read-only page", pages.tail(64)},
		{"a destination running into an unmapped page", pages.tail(5)},
	};
	for (const auto &[name, dest] : dests) {
		// A new string for each destination, as the check at the end of the round drains the
		// buffer. It must survive the failed copy: the buffer may be emptied only once the caller
		// has the bytes.
		put_string(fd, "tof_status=on");
		log.mark();
		result r = raw_read(fd, dest, 13);
		auto lines = log.lines();
		check(std::string("read -EINVAL: ") + name,
		      r.fails_with(EINVAL) && contains(lines, "event_read: copy to user failed!"),
		      "gave " + r.str() + ", log " + join(driver_lines(lines)));
		check(std::string("read -EINVAL: ") + name + ", the string and position stay",
		      drain_buffer() == "tof_status=on" && file_pos(fd) == 0);
	}
	// The last round left the buffer empty, so there is nothing to copy and the bad address is not
	// touched. With a string in the buffer the same call gives EINVAL, as the first case above
	// shows.
	result r = raw_read(fd, nullptr, 13);
	check("read: an empty buffer reads 0 even into address 0", r.is(0), "gave " + r.str());
	::close(fd);

	// Two open files share the one buffer, each with its own position.
	int a = open_device();
	int b = open_device();
	char buf[64];
	// The write moves a to 13 and leaves b at 0; the read moves b to 13 and empties the buffer, so
	// a reads 0 and stays. Both end at 13 for different reasons.
	bool wrote = write_str(a, "tof_status=on").is(13);
	result rb = sys(::read(b, buf, sizeof(buf)));
	result ra = sys(::read(a, buf, sizeof(buf)));
	check("two files: what one writes the other reads", wrote && rb.is(13), "gave " + rb.str());
	check("two files: after the other read, nothing is left", ra.is(0), "gave " + ra.str());
	check("two files: each keeps its own position", file_pos(a) == 13 && file_pos(b) == 13,
	      format("positions %lld and %lld", file_pos(a), file_pos(b)));
	::close(a);
	::close(b);
}

// Writers, info commands and readers at once: no torn event, no torn read.

void test_concurrency(uevent_listener &listener)
{
	// The index ties the parts together: writer t sends strings[t] and counts in sent_by[t], and
	// slot 3 belongs to the info thread, whose string is not in this list.
	static const char *const strings[] = {"tof_status=on", "speaker_status=off", "receiver_status=on"};
	listener.drain();
	std::atomic<bool> torn{false};
	std::atomic<int> sent{0};
	std::atomic<int> sent_by[4] = {}; // per string: the three writers', then the info's
	// The calibration literal has to match the one the info thread sends, character for character.
	// A change to just one of them makes each of its events count as torn.
	auto is_whole = [](const std::string &s) {
		for (const char *w : strings) {
			if (s == w)
				return true;
		}
		return s == "calibration=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
	};
	const int rounds = 200;
	std::vector<std::thread> threads;
	for (int t = 0; t < 3; ++t) {
		threads.emplace_back([&, t] {
			int fd = open_device();
			for (int i = 0; i < rounds; ++i) {
				// Counts a call once it has succeeded, in the total and under its own string. The
				// totals are compared with the events after all threads have ended, so the moment
				// between the two increments does no harm.
				if (write_str(fd, strings[t]).value > 0) {
					++sent;
					++sent_by[t];
				}
				::close(fd); // a fresh position every time
				fd = open_device();
			}
			::close(fd);
		});
	}
	threads.emplace_back([&] {
		int fd = open_device();
		info_area area("calibration=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
		for (int i = 0; i < rounds; ++i) {
			if (::ioctl(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(area.bytes)) == 0) {
				++sent;
				++sent_by[3];
			}
		}
		::close(fd);
	});
	threads.emplace_back([&] {
		int fd = open_device();
		// Four times the rounds, as many reads as there are calls that fill the buffer. A read
		// that finds it empty returns 0 and says nothing about tearing, so it is passed over.
		for (int i = 0; i < 4 * rounds; ++i) {
			char buf[2048];
			ssize_t n = ::pread(fd, buf, sizeof(buf), 0);
			if (n > 0 && !is_whole(std::string(buf, static_cast<std::size_t>(n))))
				torn = true;
		}
		::close(fd);
	});
	std::vector<uevent> events;
	std::atomic<bool> done{false};
	// Collects while the threads run: up to 4 * 200 = 800 events would otherwise wait in the
	// netlink socket's buffer, where an overflow loses some and breaks the count. Until it is
	// joined, events belongs to this thread alone.
	std::thread collector([&] {
		while (!done) {
			auto more = listener.ours(20);
			events.insert(events.end(), more.begin(), more.end());
		}
	});
	for (auto &t : threads)
		t.join();
	// Set after the senders have ended, so the collector does not stop while calls are still being
	// made. The join gives events back to this thread, and the last ours() picks up what was still
	// on its way.
	done = true;
	collector.join();
	auto more = listener.ours(50);
	events.insert(events.end(), more.begin(), more.end());

	int bad = 0;
	int heard[4] = {};
	for (const auto &ev : events) {
		auto extra = extra_vars(ev);
		if (extra.size() != 1 || !is_whole(extra[0])) {
			++bad;
			continue;
		}
		// Counts down from 3 until strings[k - 1] matches. "speaker_status=off" is strings[1], so
		// k stops at 2 and slot 1 is raised; k == 0 means no writer's string matched, which leaves
		// the calibration string and slot 3.
		int k = 3;
		while (k > 0 && extra[0] != strings[k - 1])
			--k;
		++heard[k == 0 ? 3 : k - 1];
	}
	check("concurrent: every read returns one whole string", !torn);
	check("concurrent: every uevent carries one whole string", bad == 0 && !events.empty(),
	      format("%d of %zu torn", bad, events.size()));
	// Torn events are part of this total, so it tells lost or doubled events from damaged ones.
	// The comparison per string below also catches a call that sent another thread's string while
	// the total still fits.
	check("concurrent: one uevent per successful call", static_cast<int>(events.size()) == sent.load(),
	      format("%zu uevents for %d calls", events.size(), sent.load()));
	// Each call sends the string it validated, whatever the others do.
	check("concurrent: each string goes out as often as its calls succeeded",
	      heard[0] == sent_by[0] && heard[1] == sent_by[1] && heard[2] == sent_by[2] && heard[3] == sent_by[3],
	      format("heard %d/%d/%d/%d for %d/%d/%d/%d calls", heard[0], heard[1], heard[2], heard[3],
		     sent_by[0].load(), sent_by[1].load(), sent_by[2].load(), sent_by[3].load()));
	drain_buffer();
}

// Unbind with a file open, rebind, unload

void test_unbind(kmsg &log, uevent_listener &listener)
{
	// This one file stays open through the whole test: it is used after the unbind, handed to the
	// 32-bit program, and at the end is what makes the unload fail.
	int fd = open_device();
	write_str(fd, "tof_status=on");
	long long pos = file_pos(fd);

	log.mark();
	const long name_size = static_cast<long>(g_device.size());
	result r = write_sysfs(UNBIND, g_device);
	auto lines = log.lines();
	check("unbind: through sysfs with a file open", r.is(name_size), "gave " + r.str());
	std::string why = expect_lines(lines, {"sensorevent_remove: sensor event free", "sensorevent_remove: exit"});
	check("unbind: the free line, then the exit line", why.empty(), why);
	check("unbind: /dev/sensorevent is gone", !exists(DEVICE_NODE) && !exists("/sys/class/misc/sensorevent"));
	check("unbind: the module stays loaded", exists("/sys/module/sensorevent"));

	// The open file outlives the device; reading needs no device.
	char buf[64];
	// pread leaves the file's own position at 13, which the write check below compares with pos. A
	// plain read would move it.
	r = sys(::pread(fd, buf, sizeof(buf), 0));
	check("after unbind: read still delivers the last string", r.is(13) && std::string(buf, 13) == "tof_status=on",
	      "gave " + r.str());

	listener.drain();
	log.mark();
	r = write_str(fd, "tof_status=off");
	lines = log.lines();
	check("after unbind: write returns -EBUSY", r.fails_with(EBUSY), "gave " + r.str());
	check("after unbind: the write sends no uevent and keeps the position",
	      listener.ours().empty() && file_pos(fd) == pos, format("pos %lld -> %lld", pos, file_pos(fd)));
	// The notify line is the one a write logs once its string has gone to the notifier, so its
	// absence shows that the call was turned away before that.
	check("after unbind: the write never reached a device",
	      !contains_prefix(lines, "event_write: notify SENSOREVENT_INFO_EVENT:"),
	      "log " + join(driver_lines(lines)));

	// An unsupported command gives EINVAL while the device is bound but EBUSY here. The driver
	// thus has to look for the device before it looks at the command, after it has logged the
	// argument.
	const std::pair<const char *, unsigned int> cmds[] = {
		{"report", SENSOREVENT_REPORT_EVENT},
		{"info", SENSOREVENT_INFO_EVENT},
		{"an unsupported command", 0xC0084E03U},
	};
	for (const auto &[name, cmd] : cmds) {
		info_area area("tof_status=on");
		log.mark();
		unsigned long arg = reinterpret_cast<unsigned long>(area.bytes);
		r = ioctl_arg(fd, cmd, arg);
		lines = log.lines();
		why = expect_lines(
			lines, {format("event_ioctl: sensor event ioctl enter, data addr: %ld", static_cast<long>(arg)),
				"event_ioctl: sensor event ioctl error: g_event_pdata = null"});
		check(std::string("after unbind: ioctl ") + name + " returns -EBUSY after its two log lines",
		      r.fails_with(EBUSY) && why.empty() && listener.ours().empty(), "gave " + r.str() + ", " + why);
	}
	// The 32-bit caller, on a file it inherits from before the unbind.
	::fcntl(fd, F_SETFD, 0);
	// The descriptor's number goes along as text and names the same open file in the child,
	// because close-on-exec was cleared just before. The flag is set again afterwards, so programs
	// started later do not inherit the file.
	run_compat({"unbound", std::to_string(fd)});
	::fcntl(fd, F_SETFD, FD_CLOEXEC);

	// Bound again, from the same starting point.
	log.mark();
	r = write_sysfs(BIND, g_device);
	lines = log.lines();
	check("rebind: through sysfs", r.is(name_size), "gave " + r.str());
	why = expect_lines(lines, {"sensorevent_probe: sensor event probe enter",
				   "sensorevent_probe: sensor event probe success"});
	check("rebind: probe runs as the first time", why.empty(), why);
	check("rebind: /dev/sensorevent is back", exists(DEVICE_NODE));

	// A second node offered while bound: refused, the first keeps working.
	if (g_second.empty()) {
		for (const char *name : {"second node: bind refused with EBUSY", "second node: probe logs its refusal",
					 "second node: the driver core logs the probe as failed with -16",
					 "second node: the first stays bound"})
			g_ledger.skip(name, NO_SECOND_NODE);
	} else {
		log.mark();
		// The probe's error comes back through the sysfs write, so the refusal can be seen in the
		// result, in the driver's own line and in the driver core's line. All three are checked.
		r = write_sysfs(BIND, g_second);
		lines = log.lines();
		why = expect_lines(lines, {"sensorevent_probe: sensor event probe enter",
					   "sensorevent_probe: sensor event device already bound"});
		check("second node: bind refused with EBUSY", r.fails_with(EBUSY), "gave " + r.str());
		check("second node: probe logs its refusal", why.empty(), why);
		why = probe_refusal_logged(lines);
		check("second node: the driver core logs the probe as failed with -16 (Linux " + g_kernel.name() + ")",
		      why.empty(), why);
		// A refused probe must not disturb the device that is already served. The write through a
		// new file further down shows that it still sends events.
		check("second node: the first stays bound", bound_device() == g_device,
		      "bound " + quote(bound_device()));
	}

	int fresh = open_device();
	listener.drain();
	r = write_str(fresh, "speaker_status=on");
	why = r.is(17) ? one_event_with(listener.ours(), "speaker_status=on") : "gave " + r.str();
	check("rebind: a new file writes and a listener hears it", why.empty(), why);
	::close(fresh);
	drain_buffer();

	// rmmod while a file is open is refused.
	r = unload_module("sensorevent");
	// The open file holds a reference on the module, so the kernel refuses with EWOULDBLOCK before
	// any exit code runs. fd must be closed after this check and not earlier.
	check("unload: refused while a file is open", r.fails_with(EWOULDBLOCK), "gave " + r.str());
	check("unload: the device is still there after the refusal",
	      exists(DEVICE_NODE) && exists("/sys/module/sensorevent"));
	::close(fd);
}

// Unbind and bind over and over while other threads write, report and
// read: every call either reaches the device or is refused as unbound,
// every bind probes again and every unbind frees. A count of rounds, not a
// time: the same work on every kernel, however slow its checkers make it.

void test_bind_churn(kmsg &log)
{
	const int rounds = 25;
	std::atomic<bool> done{false};
	std::atomic<int> reached{0};
	std::atomic<int> refused{0};
	// Unexpected results from both workers, hence the lock. Five are enough for the message; the
	// check needs to know just whether there was one, and a longer list would bury the first.
	std::vector<std::string> odd;
	std::mutex odd_lock;
	auto note = [&](const std::string &what) {
		std::lock_guard<std::mutex> hold(odd_lock);
		if (odd.size() < 5)
			odd.push_back(what);
	};
	std::vector<std::thread> workers;
	for (int t = 0; t < 2; ++t) {
		workers.emplace_back([&, t] {
			char buf[64];
			while (!done) {
				int fd = open_device();
				if (fd < 0) {
					// While the device is unbound the node may be missing (ENOENT), or the open
					// may race with its removal (ENODEV, ENXIO). These are part of the churn; any
					// other error is noted.
					if (errno != ENOENT && errno != ENODEV && errno != ENXIO)
						note(format("open: %s", std::strerror(errno)));
					continue;
				}
				// Thread 0 writes and thread 1 reports, so their successes differ: 13 bytes
				// against 0. EBUSY is the one failure allowed, for a file that was opened before
				// an unbind and used after it.
				result r = t == 0 ? write_str(fd, "tof_status=on")
						  : ioctl_arg(fd, SENSOREVENT_REPORT_EVENT, 0);
				if (r.is(t == 0 ? 13 : 0))
					++reached;
				else if (r.fails_with(EBUSY))
					++refused;
				else
					note((t == 0 ? "write: " : "report: ") + r.str());
				// The read needs no device, so it may not fail at all, bound or not. How much it
				// delivers is left open, since the other worker may have emptied the buffer first.
				result rd = sys(::read(fd, buf, sizeof(buf)));
				if (rd.value < 0)
					note("read: " + rd.str());
				::close(fd);
			}
		});
	}
	log.mark();
	int unbinds = 0;
	int binds = 0;
	for (int i = 0; i < rounds; ++i) {
		// Each round ends with a bind, so the device is there once the loop is over. Failures are
		// counted and not acted upon; the check after the loop compares both counts with 25.
		if (write_sysfs(UNBIND, g_device).is(static_cast<long>(g_device.size())))
			++unbinds;
		if (write_sysfs(BIND, g_device).is(static_cast<long>(g_device.size())))
			++binds;
	}
	// The workers are stopped before the log is read and before the last write, so the final check
	// has the device to itself.
	done = true;
	for (auto &w : workers)
		w.join();
	auto lines = log.lines();
	auto count = [&](const char *line) {
		// Compares whole lines, so "sensor event probe enter" does not count as a success. One
		// success line per bind and one free line per unbind must come to 25 each.
		return static_cast<int>(std::count(lines.begin(), lines.end(), std::string(line)));
	};
	check("bind churn: every unbind and bind through sysfs succeeds", unbinds == rounds && binds == rounds,
	      format("%d unbinds and %d binds of %d", unbinds, binds, rounds));
	check("bind churn: each bind probes and each unbind frees",
	      count("sensorevent_probe: sensor event probe success") == rounds &&
		      count("sensorevent_remove: sensor event free") == rounds,
	      format("%d probes, %d frees", count("sensorevent_probe: sensor event probe success"),
		     count("sensorevent_remove: sensor event free")));
	check("bind churn: every call reached the device or was refused with EBUSY", odd.empty(), join(odd));
	// Without this the test would also pass if each call had been refused. The number of refusals
	// is not demanded, because whether a call meets an unbound device depends on timing.
	check("bind churn: calls reached the device between the rebinds", reached > 0,
	      format("%d reached, %d refused", reached.load(), refused.load()));
	int fd = open_device();
	result r = write_str(fd, "speaker_status=off");
	check("bind churn: the device works afterwards", r.is(18), "gave " + r.str());
	::close(fd);
	drain_buffer();
}

void test_unload(kmsg &log)
{
	log.mark();
	// The device is still bound, so the driver core runs the remove routine during the unload.
	// That is why the same two lines appear here as for an unbind through sysfs.
	result r = unload_module("sensorevent");
	auto lines = log.lines();
	check("unload: sensorevent goes once no file is open", r.is(0), "gave " + r.str());
	std::string why = expect_lines(lines, {"sensorevent_remove: sensor event free", "sensorevent_remove: exit"});
	check("unload: remove runs for the bound device, the exit routine logs nothing", why.empty(), why);
	check("unload: /dev/sensorevent and the module are gone",
	      !exists(DEVICE_NODE) && !exists("/sys/module/sensorevent"));
	// Possible now and not before: the reference test_load saw in the holders directory went with
	// sensorevent. The unloads here and elsewhere keep this order.
	r = unload_module("libc_sec_dlkm");
	check("unload: then libc_sec_dlkm goes", r.is(0), "gave " + r.str());

	// Load again: the module is as new.
	r = load_module("libc_sec_dlkm");
	result r2 = load_module("sensorevent");
	check("reload: both modules load again and the device comes back", r.is(0) && r2.is(0) && exists(DEVICE_NODE),
	      r.str() + ", " + r2.str());
	int fd = open_device();
	char buf[16];
	// The buffer belongs to the module and not to the device: it outlived the unbind in
	// test_unbind, and here a newly loaded module has to start with none of it.
	result rd = sys(::read(fd, buf, sizeof(buf)));
	check("reload: the buffer starts empty", rd.is(0), "gave " + rd.str());
	::close(fd);
	// Leaves both modules unloaded. device_main loads them again afterwards if the run had found
	// them loaded.
	unload_module("sensorevent");
	unload_module("libc_sec_dlkm");
}

// The kernel log of the whole run: since boot in the guest, since the run
// began on a device, where other drivers have logged before.
void test_kernel_health(kmsg &log, bool since_boot)
{
	// Without the rewind the lines are taken from where the given kmsg stands. device_main passes
	// one it opened at its start and used for nothing else, so no mark of a test has moved it.
	if (since_boot)
		log.rewind();
	auto bad = kernel_reports(log.lines(), {"Oops", "BUG:", "WARNING:", "Unable to handle", "Internal error",
						"Call trace:", "general protection", "Kernel panic",
						"list_add corruption", "usercopy:"});
	check("kernel log: no oops, BUG or WARNING during the whole run", bad.empty(), join(bad));
}

} // namespace

// Unbound, another misc device asks for a dynamic minor: the kernel hands
// it the one sensorevent had (6.1 the highest free one below 128, 6.12 the
// lowest free one above 255). A rebind must ask for a
// dynamic minor again, not for its old number. Loads both modules and the
// guest's test module, and unloads all three.
void test_rebind_minor(kmsg &log)
{
	result lib = load_module("libc_sec_dlkm");
	result drv = load_module("sensorevent");
	// Has to be read while the device is bound, as the sysfs entry goes away with the unbind. An
	// empty text would make the later comparison of minors say nothing, so it stops the test here.
	const std::string old_dev = read_file(MISC_DEV);
	if (!check("minor: both modules load and the device binds", lib.is(0) && drv.is(0) && !old_dev.empty(),
		   lib.str() + ", " + drv.str()))
		return;
	const std::string device = bound_device();
	result r = write_sysfs("/sys/bus/platform/drivers/sensorevent/unbind", device);
	check("minor: unbind", r.is(static_cast<long>(device.size())), "gave " + r.str());

	// The order makes the test: the peer must load between unbind and rebind, while the minor is
	// free. Loaded earlier it would get another number, and there would be nothing to collide
	// with.
	result peer = load_module("misc_peer");
	const std::string peer_dev = read_file(PEER_DEV);
	check("minor: another misc device loaded while unbound takes the freed minor",
	      peer.is(0) && peer_dev == old_dev,
	      "load gave " + peer.str() + ", sensorevent had " + quote(old_dev) + ", the other got " + quote(peer_dev));

	log.mark();
	r = write_sysfs("/sys/bus/platform/drivers/sensorevent/bind", device);
	std::string why = expect_lines(log.lines(), {"sensorevent_probe: sensor event probe enter",
						     "sensorevent_probe: sensor event probe success"});
	check("minor: the rebind succeeds", r.is(static_cast<long>(device.size())) && why.empty(),
	      "gave " + r.str() + ", " + why);
	const std::string new_dev = read_file(MISC_DEV);
	struct stat node {};
	const bool node_ok = ::stat(DEVICE_NODE, &node) == 0 &&
			     format("%u:%u\n", major(node.st_rdev), minor(node.st_rdev)) == new_dev;
	// Four things at once: sysfs shows numbers, they differ from the peer's, the /dev node carries
	// the same ones, and the peer still has its own. A driver that kept the minor of its first
	// registration would ask for one in use.
	check("minor: a dynamic minor again, not the old one the other device holds",
	      !new_dev.empty() && new_dev != peer_dev && node_ok && read_file(PEER_DEV) == peer_dev,
	      "sensorevent " + quote(new_dev) + ", the other " + quote(read_file(PEER_DEV)));

	result r1 = unload_module("misc_peer");
	result r2 = unload_module("sensorevent");
	result r3 = unload_module("libc_sec_dlkm");
	check("minor: the three modules unload", r1.is(0) && r2.is(0) && r3.is(0),
	      r1.str() + ", " + r2.str() + ", " + r3.str());
}

// While another platform driver named "sensorevent" is registered the
// driver core refuses ours: the load must fail with that error and its
// own line, and leave nothing behind; once the other driver is gone the
// same module loads and binds. Loads and unloads the guest's test module.
void test_driver_register_refused(kmsg &log)
{
	result lib = load_module("libc_sec_dlkm");
	// The other driver has to be there first, since the driver core refuses whichever comes second
	// under the same name.
	result rival = load_module("platform_rival");
	if (!check("refused load: libc_sec_dlkm and the other \"sensorevent\" driver load", lib.is(0) && rival.is(0),
		   lib.str() + ", " + rival.str()))
		return;

	log.mark();
	result drv = load_module("sensorevent");
	std::vector<std::string> ours;
	for (const std::string &line : log.lines()) {
		// Keeps the lines that start like a function of the driver. Lines from the kernel about
		// the failed load do not start that way, so they cannot disturb the exact comparison
		// below.
		if (line.rfind("sensorevent_", 0) == 0 || line.rfind("event_", 0) == 0)
			ours.push_back(line);
	}
	check("refused load: the load fails with the driver core's EBUSY", drv.fails_with(EBUSY), "gave " + drv.str());
	// Compares the complete list, so a probe line or a success line in addition would fail as
	// well, not just a missing failure line.
	check("refused load: exactly the failed line is logged",
	      ours == std::vector<std::string>{"sensorevent_init: sensor event driver register failed"}, join(ours));
	check("refused load: nothing is left: no module, no device node",
	      !exists("/sys/module/sensorevent") && !exists(DEVICE_NODE) && !exists(MISC_DEV));

	result gone = unload_module("platform_rival");
	log.mark();
	// libc_sec_dlkm has stayed loaded since the start, so this load depends on nothing but the
	// other driver being gone.
	drv = load_module("sensorevent");
	const std::vector<std::string> lines = log.lines();
	auto logged = [&lines](const char *line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
	check("refused load: once the other driver is gone the module loads and binds",
	      gone.is(0) && drv.is(0) && logged("sensorevent_probe: sensor event probe success") &&
		      logged("sensorevent_init: sensor event driver register succeed") && exists(DEVICE_NODE),
	      "unload gave " + gone.str() + ", load gave " + drv.str() + ", log " + join(lines));

	result r1 = unload_module("sensorevent");
	result r2 = unload_module("libc_sec_dlkm");
	check("refused load: both modules unload", r1.is(0) && r2.is(0), r1.str() + ", " + r2.str());
}

namespace {

// On a device: what the device runner (tests/device/run_tests.sh) may do.
struct device_options {
	// False unless the runner was given --destructive. It guards what disturbs a device in use:
	// unbinding it, and unloading modules the run did not load itself.
	bool destructive = false;
};

// Why the 32-bit program cannot run here, "" when it runs: many arm64
// cores have no AArch32 at EL0, and a kernel may lack CONFIG_COMPAT.
std::string compat_unavailable(const std::string &program)
{
	if (program.empty())
		return "no 32-bit program given";
	pid_t pid = ::fork();
	if (pid == 0) {
		// The trial run's output is thrown away, so its lines cannot mix with the report on
		// stdout. Just the exit status is used.
		int null = ::open("/dev/null", O_WRONLY);
		::dup2(null, 1);
		::dup2(null, 2);
		::execl(program.c_str(), program.c_str(), "probe", static_cast<char *>(nullptr));
		::_exit(errno == ENOEXEC ? 126 : 127);
	}
	int status = 0;
	::waitpid(pid, &status, 0);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return "";
	// 126 is the code the child above chose for ENOEXEC, the kernel's answer to a binary format it
	// cannot run. Other exec errors give 127 and fall through to the message below, which prints
	// the raw wait status: 127 appears as 32512, 127 * 256.
	if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
		return "no 32-bit userland: this kernel or CPU cannot run an AArch32 program";
	return format("the 32-bit program %s does not start (status %d)", program.c_str(), status);
}

// Why the driver may not be unbound and bound here, "" when it may.
std::string unbind_forbidden(const device_options &options)
{
	// Missing rights, or files that are not there, are reported before the missing option. Someone
	// who cannot unbind at all is not told to run again with -d.
	if (::access(UNBIND, W_OK) != 0 || ::access(BIND, W_OK) != 0)
		return format("no right to unbind: %s is not writable (%s)", UNBIND, std::strerror(errno));
	if (!options.destructive)
		return "unbinds the device in use: run the runner with -d";
	return "";
}

std::string nothing_bound()
{
	return bound_device().empty() ? "no platform device is bound to sensorevent" : "";
}

// The device runner's run: the guest's checks in groups, each skipped with
// its reason where this device lacks what it needs. The driver is left as
// the run found it unless unbind, rebind and unload were asked for (-d);
// modules that it finds unloaded it loads, and unloads at the end.
int device_main(const device_options &options)
{
	// Opened before anything else and passed just to the last group, so it covers the whole run.
	// The tests mark and read the second one, log, which moves on with each of them.
	kmsg since_start;
	kmsg log;
	uevent_listener listener;
	const bool was_loaded = exists("/sys/module/sensorevent");
	// Taken once at the start and not asked again: the load group changes the answer. The two
	// flags decide at the end whether the modules are to be unloaded or put back.
	const bool loads = !was_loaded && !g_module_dir.empty();
	g_no_compat = compat_unavailable(g_compat_test);
	auto always = [] { return std::string(); };
	// Asked once the driver is there: its sysfs files come with it.
	auto unbinding = [&] { return nothing_bound().empty() ? unbind_forbidden(options) : nothing_bound(); };

	struct group {
		// skip gives the reason or "", and is a function and no fixed string because it is asked
		// right before its group. The load group can bind the device that the later groups need,
		// so an answer taken while the table is built would be out of date.
		const char *name;
		std::function<std::string()> skip;
		std::function<void()> run;
	};
	// The order counts: load comes before all that needs a device, the groups that unbind come
	// after those that just use it, and unload is last before the log check. The lambdas refer to
	// this function's variables, which live until it returns.
	const group groups[] = {
		{"setup", always,
		 [&] {
			 check("setup: uevent listener bound to the kernel's group", listener.ok(),
			       std::strerror(errno));
			 if (g_kernel.known())
				 check("setup: Linux " + g_kernel.release() +
					       " is of a generation the tests know (6.1 or 6.12)",
				       true);
			 else
				 g_ledger.skip("setup: a generation the tests know",
					       "Linux " + g_kernel.release() +
						       ": the driver core's lines of 6.1 and 6.12 are not checked");
		 }},
		{"load",
		 [&] {
			 if (was_loaded)
				 return std::string("the modules were loaded before the run: loading is tested where "
						    "they are not");
			 if (!loads)
				 return std::string(
					 "sensorevent is not loaded and no module files were found (-m DIR)");
			 return std::string();
		 },
		 [&] { test_load(log); }},
		{"device node", nothing_bound, [] { test_device_node(); }},
		{"one event", nothing_bound, [&] { test_one_event(log, listener); }},
		{"accepted writes", nothing_bound, [&] { test_accepted_writes(log, listener); }},
		{"rejected writes", nothing_bound, [&] { test_rejected_writes(log, listener); }},
		{"unreadable writes", nothing_bound, [&] { test_unreadable_writes(log, listener); }},
		{"ioctl", nothing_bound, [&] { test_ioctl(log, listener); }},
		{"caller strings in the log", nothing_bound, [&] { test_caller_strings_in_log(log, listener); }},
		{"reads", nothing_bound, [&] { test_reads(log); }},
		{"seek", nothing_bound, [&] { test_seek(log); }},
		{"log limit", nothing_bound, [&] { test_log_limit(log, listener); }},
		{"compat", [] { return nothing_bound().empty() ? g_no_compat : nothing_bound(); },
		 [] { run_compat({"bound"}); }},
		{"concurrency", nothing_bound, [&] { test_concurrency(listener); }},
		{"info before a fault", nothing_bound, [&] { test_info_before_a_fault(g_ledger, log, listener); }},
		// One of the calls it holds a read against is an unbind.
		{"held read", unbinding, [&] { test_held_read(g_ledger, log, listener); }},
		{"unbind", unbinding, [&] { test_unbind(log, listener); }},
		{"bind churn", unbinding, [&] { test_bind_churn(log); }},
		{"unload",
		 [&] {
			 // Without a bound device there is no remove to observe. With one, unloading needs
			 // either --destructive or modules that this run has loaded itself, and in both cases
			 // files to load them from again.
			 if (!nothing_bound().empty())
				 return nothing_bound();
			 if (!options.destructive && !loads)
				 return std::string("unloads the modules in use: run the runner with -d");
			 if (g_module_dir.empty())
				 return std::string("no module files to load them again (-m DIR)");
			 return std::string();
		 },
		 [&] {
			 test_unload(log);
			 // test_unload ends with both modules unloaded, so a run that found them loaded has to
			 // put them back, the library first. The check fails if no device is bound again
			 // afterwards.
			 if (was_loaded) {
				 result lib = load_module("libc_sec_dlkm");
				 result drv = load_module("sensorevent");
				 check("unload: both modules loaded again, as the run found them",
				       lib.is(0) && drv.is(0) && !bound_device().empty(), lib.str() + ", " + drv.str());
			 }
		 }},
		{"kernel log", always, [&] { test_kernel_health(since_start, false); }},
	};
	// The plan counts the groups, skipped ones included, since each entry of the table ends in
	// either skip_group or a begin and end pair.
	g_ledger.plan(static_cast<int>(std::size(groups)));
	for (const auto &g : groups) {
		const std::string why = g.skip();
		if (!why.empty()) {
			g_ledger.skip_group(g.name, why);
			continue;
		}
		g_ledger.begin_group(g.name);
		g.run();
		g_ledger.end_group();
	}
	// The load tests leave the modules loaded, and the unload tests may
	// have been skipped: a run that found them unloaded leaves them so.
	if (loads && exists("/sys/module/sensorevent")) {
		// sensorevent goes first because it holds a reference on the library. If the unload group
		// ran, the modules are gone already and the condition above is false.
		unload_module("sensorevent");
		unload_module("libc_sec_dlkm");
	}
	g_ledger.summary();
	return g_ledger.failed() == 0 ? 0 : 1;
}

} // namespace

// Three ways to run: --device hands over to device_main, a second argument of test-modules runs
// the two tests with extra modules, and MODULE_DIR with COMPAT_TEST is the guest's full run. The
// exit status is 0 when nothing failed, 1 for failed checks and 2 for wrong arguments.
int main(int argc, char **argv)
{
	// "test-modules": only the tests that need the guest's test modules
	// (the rebind's minor, a refused driver registration); run apart,
	// after the fault walks, whose allocation pattern another module's
	// load would shift.
	if (argc > 1 && std::string(argv[1]) == "--device") {
		// Line buffering puts each verdict out as it is made, also into a pipe, so a crash of the
		// kernel or the program loses at most the line being written. It keeps a forked child from
		// repeating buffered lines, too.
		std::setvbuf(stdout, nullptr, _IOLBF, 0);
		device_options options;
		// Drops the guest's default names, so a device run works on nodes the runner has named.
		// Without --second the name stays empty and the second node's checks are skipped.
		g_second.clear();
		g_device.clear();
		// Starts at 1 so that --device itself is parsed like the other options and takes its value
		// here.
		for (int i = 1; i < argc; ++i) {
			const std::string arg = argv[i];
			// An option that needs a value but stands last matches none of the branches and ends
			// in the usage message, so argv is not read past its end.
			const bool has_value = i + 1 < argc;
			if (arg == "--device" && has_value)
				g_device = argv[++i];
			else if (arg == "--second" && has_value)
				g_second = argv[++i];
			else if (arg == "--modules" && has_value)
				g_module_dir = argv[++i];
			else if (arg == "--compat" && has_value)
				g_compat_test = argv[++i];
			else if (arg == "--destructive")
				options.destructive = true;
			else {
				std::fprintf(
					stderr,
					"usage: %s --device NAME [--second NAME] [--modules DIR] [--compat PROGRAM] "
					"[--destructive]\n",
					argv[0]);
				return 2;
			}
		}
		return device_main(options);
	}
	if (argc == 3 && std::string(argv[2]) == "test-modules") {
		g_module_dir = argv[1];
		std::setvbuf(stdout, nullptr, _IOLBF, 0);
		kmsg log;
		test_rebind_minor(log);
		test_driver_register_refused(log);
		g_ledger.summary();
		return g_ledger.failed() == 0 ? 0 : 1;
	}
	if (argc != 3) {
		std::fprintf(stderr, "usage: %s MODULE_DIR COMPAT_TEST, or %s MODULE_DIR test-modules\n", argv[0],
			     argv[0]);
		return 2;
	}
	g_module_dir = argv[1];
	g_compat_test = argv[2];
	std::setvbuf(stdout, nullptr, _IOLBF, 0);

	kmsg log;
	uevent_listener listener;
	check("setup: uevent listener bound to the kernel's group", listener.ok(), std::strerror(errno));
	check("setup: Linux " + g_kernel.release() + " is of a generation the tests know (6.1 or 6.12)",
	      g_kernel.known());

	test_load(log);
	// Without a bound device there is no node to open and each test below would fail for the same
	// reason, so one failure stands for them all. The kernel log is still checked afterwards, as
	// it may say why.
	if (bound_device().empty()) {
		check("bind: a device is bound, the rest can run", false, "nothing bound");
	} else {
		test_device_node();
		test_one_event(log, listener);
		test_accepted_writes(log, listener);
		test_rejected_writes(log, listener);
		test_unreadable_writes(log, listener);
		test_ioctl(log, listener);
		test_caller_strings_in_log(log, listener);
		test_reads(log);
		test_seek(log);
		test_log_limit(log, listener);
		// The 32-bit run has the bound device here, and a second one happens inside test_unbind on
		// a file from before the unbind; the argument tells the program which of the two it is in.
		run_compat({"bound"});
		test_concurrency(listener);
		test_info_before_a_fault(g_ledger, log, listener);
		test_held_read(g_ledger, log, listener);
		// From here on the tests take the device away and bring it back. Each leaves it bound for
		// the next, up to test_unload, which leaves both modules unloaded, so a test that needs
		// the device belongs above this line or before the unload.
		test_unbind(log, listener);
		test_bind_churn(log);
		test_unload(log);
	}
	// Last, and from boot on, so that a warning raised by any of the tests or by an unload is
	// found, even if the test that caused it saw nothing wrong.
	test_kernel_health(log, true);

	g_ledger.summary();
	return g_ledger.failed() == 0 ? 0 : 1;
}
