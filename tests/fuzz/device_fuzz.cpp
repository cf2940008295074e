// Fuzzes /dev/sensorevent through the host model. Each input is a sequence
// of operations on two open files: writes, info, report and unsupported
// ioctls, reads and preads, reopening a file, and unbinding or binding the
// device. A shadow of the driver's state (the event string, whether a
// device is bound, each file's position) says what every call must return,
// what a read must deliver and which uevent must go out; any difference, a
// uevent with other than one extra variable, or a kernel rule that the
// model saw broken aborts with the operations of the input so far.
//
// The modules are loaded once; an input ends by binding the device again if
// needed and draining the event buffer with a checked read, so that every
// input starts from an empty buffer and two fresh files, as on a freshly
// booted model. The operations are described only when an input breaks
// something: the input then runs again from a freshly booted model, this
// time writing down each operation, and the second failure prints them.
// Describing every operation of every input would cost most of the time.
#include "hostk/hostk.h"
#include "sensorevent/events.h"
#include "sensorevent/reserved_keys.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char *kNode = "sensorevent";
constexpr const char *kDriver = "sensorevent";
constexpr const char *kDevice = "/dev/sensorevent";
constexpr const char *kDevpath = "/devices/virtual/misc/sensorevent";
constexpr const char *kReportString = "sensorevent_report=true";
constexpr std::size_t kBuffer = ENVP_LENTH;
// The VFS cuts every read and write to MAX_RW_COUNT.
constexpr std::size_t kMaxRwCount = INT_MAX & ~(hostk::page_size - 1);
// ioctls that the VFS answers itself.
constexpr unsigned kFioclex = 0x5451;
constexpr unsigned kFionclex = 0x5450;
constexpr std::size_t kMaxOps = 64;
constexpr unsigned char kMarker = 0xa5;

const std::string kStatus[] = {
	"receiver_status=on", "receiver_status=off", "tof_status=on",
	"tof_status=off",     "speaker_status=on",   "speaker_status=off",
};

bool is_status(const std::string &s)
{
	return std::find(std::begin(kStatus), std::end(kStatus), s) != std::end(kStatus);
}

// Up to the first NUL, as C sees it.
std::string c_string(const std::string &bytes)
{
	return bytes.substr(0, bytes.find('\0'));
}

std::string printable(const std::string &s)
{
	std::string out;
	for (unsigned char c : s.substr(0, 64)) {
		if (c >= 0x20 && c < 0x7f && c != '\\') {
			out += static_cast<char>(c);
		} else {
			char hex[8];
			std::snprintf(hex, sizeof(hex), "\\x%02x", c);
			out += hex;
		}
	}
	if (s.size() > 64)
		out += "...(" + std::to_string(s.size()) + " bytes)";
	return out;
}

// How the driver's log lines show a caller's string: each control
// character (below 0x20, and DEL) in the form the kernel's
// string_escape_mem() gives it, every other byte as it is.
std::string logged(const std::string &s)
{
	std::string out;
	for (unsigned char c : s) {
		const char *named = c == '\n'	? "\\n"
				    : c == '\r' ? "\\r"
				    : c == '\t' ? "\\t"
				    : c == '\v' ? "\\v"
				    : c == '\f' ? "\\f"
				    : c == '\a' ? "\\a"
				    : c == 0x1b ? "\\e"
						: nullptr;
		if (named) {
			out += named;
		} else if (c < 0x20 || c == 0x7f) {
			char hex[8];
			std::snprintf(hex, sizeof(hex), "\\x%02x", c);
			out += hex;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}

// What the driver's state must be.
struct Shadow {
	std::string event; // what a read with room for it hands out
	bool bound = true;
	int fd[2] = {-1, -1};
	long long pos[2] = {0, 0};
};

std::shared_ptr<hostk::uevent_listener> g_uevents;
bool g_tracing = false;		  // describing the operations: the replay of a failure
std::vector<std::string> g_trace; // this input's operations so far, while tracing
const std::uint8_t *g_input = nullptr;
std::size_t g_input_size = 0;

// Notes what the next operation is, when tracing.
template <typename Describe>
void trace(Describe describe)
{
	if (g_tracing)
		g_trace.push_back(describe());
}

void bring_up();
void run_input(const std::uint8_t *data, std::size_t size);

[[noreturn]] void fail(const std::string &what)
{
	if (!g_tracing) {
		std::fprintf(stderr, "device_fuzz: %s\n", what.c_str());
		std::fprintf(stderr, "device_fuzz: running the input again on a fresh model, for its operations\n");
		g_tracing = true;
		(void)hostk::reset();
		bring_up();
		run_input(g_input, g_input_size);
		std::fprintf(stderr, "device_fuzz: on a fresh model the input broke nothing: what an earlier input "
				     "left behind matters\n");
		std::abort();
	}
	std::fprintf(stderr, "device_fuzz: invariant broken after %zu operation(s):\n", g_trace.size());
	for (const std::string &op : g_trace)
		std::fprintf(stderr, "  %s\n", op.c_str());
	std::fprintf(stderr, "device_fuzz: %s\n", what.c_str());
	std::abort();
}

void expect_result(long long got, long long want, std::initializer_list<long long> documented)
{
	if (std::find(documented.begin(), documented.end(), got) == documented.end() && got < 0)
		fail("result " + std::to_string(got) + " is none of the documented values");
	if (got != want)
		fail("result " + std::to_string(got) + ", expected " + std::to_string(want));
}

// After every operation: the uevents that went out, the positions, the
// model's record of broken rules.
void check_after(const Shadow &sh, const std::optional<std::string> &sent)
{
	std::vector<hostk::uevent> events = g_uevents->take_all();
	if (events.size() != (sent ? 1U : 0U))
		fail(std::to_string(events.size()) + " change uevent(s), expected " + (sent ? "1" : "0"));
	if (sent) {
		const hostk::uevent &ev = events.front();
		if (ev.action != "change" || ev.devpath != kDevpath)
			fail("uevent " + ev.action + " on " + ev.devpath);
		if (ev.extra.size() != 1)
			fail("uevent with " + std::to_string(ev.extra.size()) + " extra variables");
		if (ev.extra.front() != *sent)
			fail("uevent carries \"" + printable(ev.extra.front()) + "\", expected \"" + printable(*sent) +
			     "\"");
	}
	for (int i = 0; i < 2; ++i) {
		std::optional<long long> pos = hostk::position(sh.fd[i]);
		if (pos != sh.pos[i])
			fail("file " + std::to_string(i) + " at position " + (pos ? std::to_string(*pos) : "none") +
			     ", expected " + std::to_string(sh.pos[i]));
	}
	// The driver's one allocation, the record of the bound device.
	const std::size_t live = hostk::devm_statistics().live;
	if (live != (sh.bound ? 1U : 0U))
		fail(std::to_string(live) + " devm allocation(s) live while " + (sh.bound ? "bound" : "unbound"));
	std::vector<std::string> broken = hostk::violations();
	if (!broken.empty())
		fail("kernel violation: " + broken.front());
	// No caller's byte starts a line of its own: no record holds a control
	// character, and the notifier's line shows the string it sent escaped.
	const std::vector<std::string> lines = hostk::log_lines();
	for (const std::string &line : lines) {
		if (std::any_of(line.begin(), line.end(), [](char c) {
			    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
		    }))
			fail("a log line holds a control character: \"" + printable(line) + "\"");
	}
	if (sent) {
		const std::string tail = ", str is " + logged(*sent);
		if (std::none_of(lines.begin(), lines.end(), [&](const std::string &line) {
			    return line.rfind("sensorevent_notifier_call: ", 0) == 0 && line.size() >= tail.size() &&
				   line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
		    }))
			fail("no notifier line shows \"" + printable(*sent) + "\" as sent");
	}
	hostk::clear_log();
}

// Source memory for a write or an info command: where it is, and how many
// bytes from there can be read (at least what the call looks at when the
// whole area is readable).
struct Source {
	std::uint64_t addr = 0;
	std::size_t readable = 0;
	const char *kind = "";
};

Source place(FuzzedDataProvider &in, const std::string &bytes)
{
	hostk::address_space &as = hostk::user();
	switch (in.ConsumeIntegralInRange(0, 7)) {
	case 0: { // cut short by the unmapped page behind it
		const std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, bytes.size());
		return {as.put_at_page_end(bytes.substr(0, k)), k, "cut"};
	}
	case 1:
		return {0, 0, "null"};
	case 2: { // mapped, but readable by nobody
		const std::uint64_t addr = as.map(std::max<std::size_t>(bytes.size(), 1), hostk::prot::write);
		as.poke(addr, bytes);
		return {addr, 0, "write-only"};
	}
	default:
		return {as.put_string(bytes), bytes.size() + 1, "mapped"};
	}
}

std::string hex(std::uint64_t v)
{
	char out[24];
	std::snprintf(out, sizeof(out), "0x%llx", static_cast<unsigned long long>(v));
	return out;
}

std::string describe(const Source &src)
{
	return std::string(src.kind) + "@" + hex(src.addr) + " readable " + std::to_string(src.readable);
}

// Bytes to write: mostly around a status string, sometimes anything.
std::string write_bytes(FuzzedDataProvider &in)
{
	std::string bytes;
	if (in.ConsumeBool()) {
		bytes = kStatus[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatus) - 1)];
		switch (in.ConsumeIntegralInRange(0, 4)) {
		case 0:
			bytes += '\0';
			bytes += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 2000));
			break;
		case 1:
			bytes += in.ConsumeBytesAsString(1);
			break;
		case 2:
			bytes.pop_back();
			break;
		case 3: // a long run of zeros behind it: the 1024-byte cut
			bytes.resize(in.ConsumeIntegralInRange<std::size_t>(bytes.size(), 2000), '\0');
			break;
		default:
			break;
		}
	} else {
		bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 2000));
	}
	bytes.resize(std::min<std::size_t>(bytes.size(), 2000));
	return bytes;
}

void op_write(FuzzedDataProvider &in, Shadow &sh)
{
	const int i = in.ConsumeBool() ? 1 : 0;
	const std::string bytes = write_bytes(in);
	const std::size_t count =
		in.ConsumeBool() ? bytes.size() : in.ConsumeIntegralInRange<std::size_t>(0, bytes.size());
	const Source src = place(in, bytes);
	trace([&] {
		return "write file " + std::to_string(i) + " \"" + printable(bytes) + "\" count " +
		       std::to_string(count) + " from " + describe(src);
	});

	const std::size_t n = std::min(count, kBuffer);
	const std::string taken = c_string(bytes.substr(0, n));
	long long want;
	std::optional<std::string> sent;
	if (src.readable < n) {
		want = -EINVAL;
		sh.event.clear();
	} else if (!is_status(taken)) {
		want = -EPERM;
		sh.event.clear();
	} else if (!sh.bound) {
		want = -EBUSY;
		sh.event.clear();
	} else {
		want = static_cast<long long>(n);
		sh.event = taken;
		sh.pos[i] += want;
		sent = taken;
	}

	const long long got = hostk::write(sh.fd[i], src.addr, count);
	expect_result(got, want, {-EPERM, -EINVAL, -EBUSY, -EIO});
	if (got >= 0 && !is_status(taken))
		fail("write accepted no status string");
	check_after(sh, sent);
}

// 1024 bytes for an info command.
std::string info_bytes(FuzzedDataProvider &in)
{
	std::string bytes;
	switch (in.ConsumeIntegralInRange(0, 4)) {
	case 0: { // a run of one byte, of any length up to the whole area
		const char c = static_cast<char>(in.ConsumeIntegralInRange(1, 255));
		bytes.assign(in.ConsumeIntegralInRange<std::size_t>(0, kBuffer), c);
		break;
	}
	case 1:
		bytes = kStatus[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatus) - 1)];
		break;
	case 2: // a key of the kernel's, and whatever follows
		bytes = g_reserved_keys[in.ConsumeIntegralInRange<std::size_t>(0, std::size(g_reserved_keys) - 1)].name;
		bytes += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 16));
		break;
	default:
		bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, kBuffer));
		break;
	}
	bytes.resize(kBuffer, '\0');
	return bytes;
}

// The 64-bit or, for an argument it can pass, the 32-bit entry.
long call_ioctl(bool compat, int fd, unsigned cmd, std::uint64_t arg)
{
	if (compat)
		return hostk::compat_ioctl(fd, cmd, static_cast<std::uint32_t>(arg));
	return hostk::ioctl(fd, cmd, arg);
}

void op_info(FuzzedDataProvider &in, Shadow &sh)
{
	const int i = in.ConsumeBool() ? 1 : 0;
	const std::string bytes = info_bytes(in);
	Source src;
	if (in.ConsumeIntegralInRange(0, 7) == 0)
		src = {hostk::task_size - in.ConsumeIntegralInRange<std::uint64_t>(0, kBuffer), 0, "beyond"};
	else
		src = place(in, bytes);
	const bool compat = src.addr <= UINT32_MAX && in.ConsumeBool();
	trace([&] {
		return std::string(compat ? "compat " : "") + "info file " + std::to_string(i) + " \"" +
		       printable(c_string(bytes)) + "\" from " + describe(src);
	});

	long long want;
	std::optional<std::string> sent;
	const std::size_t copied = std::min(src.readable, kBuffer);
	const std::size_t nul = bytes.substr(0, copied).find('\0');
	if (!sh.bound) {
		want = -EBUSY;
	} else if (copied < kBuffer && nul == std::string::npos) {
		want = -EFAULT; // the string runs into what cannot be read
	} else if (reserved_key_of(c_string(bytes).c_str())) {
		want = -EINVAL; // a key of the kernel's: refused, the buffer as it was
	} else {
		sh.event = bytes.substr(0, std::min(nul, copied));
		if (sh.event.size() == kBuffer) {
			want = -1; // the formatter takes at most 1023 characters
		} else {
			want = 0;
			sent = sh.event;
		}
	}

	const long got = call_ioctl(compat, sh.fd[i], SENSOREVENT_INFO_EVENT, src.addr);
	expect_result(got, want, {-1, -EFAULT, -EBUSY, -EINVAL});
	check_after(sh, sent);
}

void op_report(FuzzedDataProvider &in, Shadow &sh)
{
	const int i = in.ConsumeBool() ? 1 : 0;
	const bool compat = in.ConsumeBool();
	const std::uint64_t arg = in.ConsumeIntegral<std::uint64_t>();
	trace([&] {
		return std::string(compat ? "compat " : "") + "report file " + std::to_string(i) + " arg " +
		       std::to_string(arg);
	});

	const long got = call_ioctl(compat, sh.fd[i], SENSOREVENT_REPORT_EVENT, arg);
	expect_result(got, sh.bound ? 0 : -EBUSY, {-1, -EFAULT, -EBUSY, -EINVAL});
	check_after(sh, sh.bound ? std::optional<std::string>(kReportString) : std::nullopt);
}

void op_unsupported(FuzzedDataProvider &in, Shadow &sh)
{
	const int i = in.ConsumeBool() ? 1 : 0;
	const bool compat = in.ConsumeBool();
	unsigned cmd = in.ConsumeIntegral<unsigned>();
	if (cmd == SENSOREVENT_INFO_EVENT || cmd == SENSOREVENT_REPORT_EVENT || cmd == kFioclex || cmd == kFionclex)
		cmd ^= 1U << 8;
	const std::uint64_t arg = in.ConsumeIntegral<std::uint64_t>();
	trace([&] {
		return std::string(compat ? "compat " : "") + "ioctl file " + std::to_string(i) + " cmd " +
		       std::to_string(cmd) + " arg " + std::to_string(arg);
	});

	const long got = call_ioctl(compat, sh.fd[i], cmd, arg);
	expect_result(got, sh.bound ? -EINVAL : -EBUSY, {-1, -EFAULT, -EBUSY, -EINVAL});
	check_after(sh, std::nullopt);
}

// A destination for a read: where, how many bytes from there are writable,
// how many are mapped (and so can be checked afterwards).
struct Dest {
	std::uint64_t addr = 0;
	std::size_t writable = 0;
	std::size_t mapped = 0;
	const char *kind = "";
};

Dest destination(FuzzedDataProvider &in)
{
	hostk::address_space &as = hostk::user();
	switch (in.ConsumeIntegralInRange(0, 7)) {
	case 0: { // the unmapped page comes after w bytes
		const std::size_t w = in.ConsumeIntegralInRange<std::size_t>(0, 1100);
		const std::uint64_t base = as.map(hostk::page_size);
		return {base + hostk::page_size - w, w, w, "cut"};
	}
	case 1:
		return {as.map(hostk::page_size, hostk::prot::read), 0, hostk::page_size, "read-only"};
	case 2:
		return {0, 0, 0, "null"};
	case 3:
		return {hostk::task_size - in.ConsumeIntegralInRange<std::uint64_t>(0, 2 * kBuffer), 0, 0, "top"};
	default:
		return {as.map(hostk::page_size), hostk::page_size, hostk::page_size, "mapped"};
	}
}

std::size_t read_count(FuzzedDataProvider &in)
{
	switch (in.ConsumeIntegralInRange(0, 7)) {
	case 0:
		return 0;
	case 1:
		return kBuffer - 1 + in.ConsumeIntegralInRange<std::size_t>(0, 2);
	case 2:
		return in.ConsumeIntegral<std::size_t>();
	case 3:
		return in.PickValueInArray<std::size_t>(
			{SIZE_MAX, SIZE_MAX / 2 + 1, kMaxRwCount + 1, hostk::task_size, hostk::page_size});
	default:
		return in.ConsumeIntegralInRange<std::size_t>(1, 1100);
	}
}

long long pread_pos(FuzzedDataProvider &in)
{
	switch (in.ConsumeIntegralInRange(0, 5)) {
	case 0:
		return kBuffer - 1 + in.ConsumeIntegralInRange<long long>(0, 2);
	case 1:
		return in.ConsumeIntegral<long long>();
	case 2:
		return in.PickValueInArray<long long>({LLONG_MAX, LLONG_MIN, -1, LLONG_MAX - 1000});
	default:
		return in.ConsumeIntegralInRange<long long>(0, 1100);
	}
}

void op_read(FuzzedDataProvider &in, Shadow &sh)
{
	const int i = in.ConsumeBool() ? 1 : 0;
	const bool positioned = in.ConsumeBool();
	const long long at = positioned ? pread_pos(in) : sh.pos[i];
	const std::size_t count = read_count(in);
	const Dest dest = destination(in);
	hostk::address_space &as = hostk::user();
	trace([&] {
		return std::string(positioned ? "pread" : "read") + " file " + std::to_string(i) + " pos " +
		       std::to_string(at) + " count " + std::to_string(count) + " to " + dest.kind + "@" +
		       hex(dest.addr) + " writable " + std::to_string(dest.writable) + " (holds \"" +
		       printable(sh.event) + "\")";
	});

	// The VFS first, then the driver.
	long long want;
	std::size_t deliver = 0;
	if (positioned && at < 0) {
		want = -EINVAL;
	} else if (!hostk::access_ok(dest.addr, count)) {
		want = -EFAULT;
	} else if (static_cast<long long>(count) < 0 ||
		   static_cast<long long>(static_cast<unsigned long long>(at) + count) < 0) {
		want = -EINVAL;
	} else if (at >= static_cast<long long>(kBuffer)) {
		want = 0;
	} else {
		const std::size_t c = std::min(count, kMaxRwCount);
		const std::size_t start = static_cast<std::size_t>(at);
		const std::size_t room = start + c > kBuffer ? kBuffer - start : c;
		deliver = std::min(room, sh.event.size());
		want = deliver > dest.writable ? -EINVAL : static_cast<long long>(deliver);
	}
	const std::string held = sh.event;
	if (want > 0) {
		sh.event.clear();
		if (!positioned)
			sh.pos[i] += want;
	}

	// The destination holds a marker, checked after the read a little
	// beyond what the read is to deliver.
	const std::size_t checked = std::min(dest.mapped, deliver + 64);
	const std::string marker(checked, static_cast<char>(kMarker));
	if (checked != 0 && !as.poke(dest.addr, marker))
		fail("cannot fill the destination");
	const long long got =
		positioned ? hostk::pread(sh.fd[i], dest.addr, count, at) : hostk::read(sh.fd[i], dest.addr, count);
	expect_result(got, want, {-EINVAL, -EFAULT});
	if (got > static_cast<long long>(kBuffer))
		fail("read of more than the buffer");
	// The first got bytes are the start of the held string; a failed copy
	// may have put some of it there too; nothing else is touched.
	const std::vector<unsigned char> after = as.peek(dest.addr, checked);
	if (after.size() != checked)
		fail("destination no longer mapped");
	for (std::size_t k = 0; k < checked; ++k) {
		const bool delivered = got > 0 && k < static_cast<std::size_t>(got);
		const bool may_hold = k < deliver && got < 0;
		const unsigned char expected = k < held.size() ? static_cast<unsigned char>(held[k]) : 0;
		if (delivered && after[k] != expected)
			fail("read delivered \"" + printable(std::string(after.begin(), after.begin() + got)) +
			     "\", expected a prefix of \"" + printable(held) + "\"");
		if (!delivered && after[k] != kMarker && !(may_hold && after[k] == expected))
			fail("read wrote byte " + std::to_string(k) + " of the destination beyond what it returned");
	}
	check_after(sh, std::nullopt);
}

void op_reopen(FuzzedDataProvider &in, Shadow &sh)
{
	const int i = in.ConsumeBool() ? 1 : 0;
	trace([&] { return "reopen file " + std::to_string(i); });
	if (!sh.bound) {
		const int fd = hostk::open(kDevice);
		if (fd != -ENOENT)
			fail("open without a bound device gave " + std::to_string(fd));
	} else {
		if (hostk::close(sh.fd[i]) != 0)
			fail("close failed");
		sh.fd[i] = hostk::open(kDevice);
		if (sh.fd[i] < 0)
			fail("open failed: " + std::to_string(sh.fd[i]));
		sh.pos[i] = 0;
	}
	check_after(sh, std::nullopt);
}

void op_binding(Shadow &sh)
{
	trace([&] { return sh.bound ? "unbind" : "bind"; });
	const int ret = sh.bound ? hostk::unbind(kDriver, kNode) : hostk::bind(kDriver, kNode);
	if (ret != 0)
		fail((sh.bound ? "unbind gave " : "bind gave ") + std::to_string(ret));
	sh.bound = !sh.bound;
	if (hostk::node_exists(kDevice) != sh.bound)
		fail(std::string(kDevice) + (sh.bound ? " missing after bind" : " still there after unbind"));
	check_after(sh, std::nullopt);
}

// The driver loaded and bound on the current model, a listener for its
// change uevents, an empty log.
void bring_up()
{
	const std::string dir = HOSTK_FUZZ_MODULE_DIR;
	if (hostk::insmod(dir + "/libc_sec_dlkm.so") != 0 || hostk::insmod(dir + "/sensorevent.so") != 0 ||
	    hostk::add_node(kNode, "tavek,sensorevent") != 0 ||
	    hostk::bound_driver(kNode) != std::optional<std::string>(kDriver)) {
		std::fprintf(stderr, "device_fuzz: cannot bring up the driver from %s\n", dir.c_str());
		for (const std::string &line : hostk::log_lines())
			std::fprintf(stderr, "  %s\n", line.c_str());
		std::abort();
	}
	g_uevents = hostk::subscribe("change");
	hostk::clear_log();
}

void run_input(const std::uint8_t *data, std::size_t size)
{
	FuzzedDataProvider in(data, size);
	Shadow sh;
	g_trace.clear();
	for (int i = 0; i < 2; ++i) {
		sh.fd[i] = hostk::open(kDevice);
		if (sh.fd[i] < 0)
			fail("open failed: " + std::to_string(sh.fd[i]));
	}
	check_after(sh, std::nullopt);

	for (std::size_t ops = 0; ops < kMaxOps && in.remaining_bytes() > 0; ++ops) {
		const int pick = in.ConsumeIntegralInRange(0, 31);
		if (pick < 9)
			op_write(in, sh);
		else if (pick < 15)
			op_info(in, sh);
		else if (pick < 17)
			op_report(in, sh);
		else if (pick < 19)
			op_unsupported(in, sh);
		else if (pick < 28)
			op_read(in, sh);
		else if (pick < 31)
			op_reopen(in, sh);
		else
			op_binding(sh);
	}

	// Back to the start: a bound device, an empty buffer, no open file.
	if (!sh.bound)
		op_binding(sh);
	trace([&] { return "drain"; });
	const std::uint64_t dest = hostk::user().map(hostk::page_size);
	const long long got = hostk::pread(sh.fd[0], dest, kBuffer, 0);
	if (got != static_cast<long long>(sh.event.size()) ||
	    hostk::user().peek_string(dest, sh.event.size()) != sh.event)
		fail("draining read gave " + std::to_string(got) + ", expected \"" + printable(sh.event) + "\"");
	sh.event.clear();
	const long long again = hostk::pread(sh.fd[1], dest, kBuffer, 0);
	if (again != 0)
		fail("read after the draining read gave " + std::to_string(again) + ", expected 0");
	check_after(sh, std::nullopt);
	hostk::close_all();
	hostk::user().clear();
	hostk::forget_removed_misc_devices();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
	const std::vector<std::string> before = hostk::reset();
	if (!before.empty()) {
		std::fprintf(stderr, "device_fuzz: the model did not boot clean: %s\n", before.front().c_str());
		std::abort();
	}
	bring_up();
	// Room for a replay's trace: an input frees all it allocated, or
	// libFuzzer runs its (slow) leak check after it.
	g_trace.reserve(kMaxOps + 4);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	g_input = data;
	g_input_size = size;
	run_input(data, size);
	return 0;
}
