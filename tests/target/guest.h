// SPDX-License-Identifier: GPL-2.0
// What the target tests need to watch the real kernel from user space: a
// check ledger, the kernel log (/dev/kmsg), the uevent netlink socket, and
// user memory that cannot be read or written.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "sensorevent/events.h"

namespace guest {

inline constexpr const char *DEVICE_NODE = "/dev/sensorevent";
inline constexpr const char *DEVPATH = "/devices/virtual/misc/sensorevent";

// One line per check, "PASS name" or "FAIL name: why", and the totals. With
// SENSOREVENT_TEST_OUTPUT=ktap in the environment (the device runner sets it)
// the same checks are reported in KTAP version 1, the format of the kernel's
// own tests (Documentation/dev-tools/ktap.rst): each group of checks one
// subtest with its plan, each check one test of its group, a check or a
// group that cannot run here "ok N name # SKIP why", the reason of a failure
// as "#" lines before its "not ok", and kselftest's totals line at the end.
class ledger final {
  public:
	ledger()
	{
		const char *output = std::getenv("SENSOREVENT_TEST_OUTPUT");
		ktap_ = output && std::string(output) == "ktap";
	}

	[[nodiscard]] bool ktap() const { return ktap_; }

	// KTAP: the version line and the plan, a program's groups.
	void plan(int groups)
	{
		planned_ = true;
		if (ktap_)
			std::printf("KTAP version 1\n1..%d\n", groups);
		std::fflush(stdout);
	}

	// The checks until end_group() are the tests of this group.
	void begin_group(const std::string &name)
	{
		group_ = name;
		results_.clear();
	}

	// KTAP: the group as one subtest. A group in which no check ran failed.
	void end_group()
	{
		if (!ktap_)
			return;
		const std::string name = description(group_);
		++number_;
		if (tests() == 0) {
			++failed_;
			std::printf("not ok %d %s # no check ran\n", number_, name.c_str());
		} else {
			std::printf("  KTAP version 1\n  # Subtest: %s\n", name.c_str());
			print_results("  ");
			std::printf("%s %d %s\n", group_failed() ? "not ok" : "ok", number_, name.c_str());
		}
		results_.clear();
		std::fflush(stdout);
	}

	// A group that cannot run here: one skipped test.
	void skip_group(const std::string &name, const std::string &why)
	{
		++skipped_;
		if (ktap_)
			std::printf("ok %d %s # SKIP %s\n", ++number_, description(name).c_str(),
				    description(why).c_str());
		else
			std::printf("SKIP %s: %s\n", name.c_str(), why.c_str());
		std::fflush(stdout);
	}

	bool check(const std::string &name, bool ok, const std::string &why = "")
	{
		if (ok)
			++passed_;
		else
			++failed_;
		if (ktap_) {
			results_.push_back(
				{ok ? verdict::pass : verdict::fail, name, why.empty() ? "check failed" : why});
			return ok;
		}
		if (ok)
			std::printf("PASS %s\n", name.c_str());
		else
			std::printf("FAIL %s: %s\n", name.c_str(), why.empty() ? "check failed" : why.c_str());
		std::fflush(stdout);
		return ok;
	}

	// A check that needs what this device does not have.
	void skip(const std::string &name, const std::string &why)
	{
		++skipped_;
		if (ktap_) {
			results_.push_back({verdict::skip, name, why});
			return;
		}
		std::printf("SKIP %s: %s\n", name.c_str(), why.c_str());
		std::fflush(stdout);
	}

	// A line for the reader that is no verdict: in KTAP a diagnostic line.
	void note(const std::string &text)
	{
		if (ktap_) {
			results_.push_back({verdict::note, "", text});
			return;
		}
		std::printf("%s\n", text.c_str());
		std::fflush(stdout);
	}

	// Takes over the PASS/FAIL lines of a helper program.
	void absorb(const std::string &line)
	{
		if (line.rfind("PASS ", 0) == 0)
			++passed_;
		else if (line.rfind("FAIL ", 0) == 0)
			++failed_;
		else
			return;
		if (ktap_) {
			const bool ok = line[0] == 'P';
			results_.push_back(
				{ok ? verdict::pass : verdict::fail, line.substr(5), "the helper program said so"});
			return;
		}
		std::printf("%s\n", line.c_str());
		std::fflush(stdout);
	}

	// The closing lines: "N passed, N failed"; in KTAP the checks of a
	// program without groups as one list with its plan, then the totals.
	void summary()
	{
		if (!ktap_) {
			std::printf("%d passed, %d failed\n", passed_, failed_);
			std::fflush(stdout);
			return;
		}
		if (!planned_) {
			std::printf("KTAP version 1\n");
			print_results("");
			results_.clear();
		}
		std::printf("# Totals: pass:%d fail:%d xfail:0 xpass:0 skip:%d error:0\n", passed_, failed_, skipped_);
		std::fflush(stdout);
	}

	[[nodiscard]] int passed() const { return passed_; }
	[[nodiscard]] int failed() const { return failed_; }
	[[nodiscard]] int skipped() const { return skipped_; }

  private:
	enum class verdict { pass, fail, skip, note };
	struct entry {
		verdict is;
		std::string name;
		std::string why;
	};

	// A KTAP description or reason is one line without '#'.
	static std::string description(const std::string &text)
	{
		std::string out;
		for (char c : text)
			out += c == '#' ? '*' : (c == '\n' || c == '\r') ? ' ' : c;
		return out;
	}

	[[nodiscard]] bool group_failed() const
	{
		for (const auto &e : results_) {
			if (e.is == verdict::fail)
				return true;
		}
		return false;
	}

	[[nodiscard]] std::size_t tests() const
	{
		std::size_t n = 0;
		for (const auto &e : results_)
			n += e.is != verdict::note;
		return n;
	}

	void print_results(const char *indent) const
	{
		std::printf("%s1..%zu\n", indent, tests());
		int n = 0;
		for (const auto &e : results_) {
			const std::string name = description(e.name);
			if (e.is == verdict::note) {
				std::printf("%s# %s\n", indent, e.why.c_str());
				continue;
			}
			++n;
			if (e.is == verdict::pass) {
				std::printf("%sok %d %s\n", indent, n, name.c_str());
			} else if (e.is == verdict::skip) {
				std::printf("%sok %d %s # SKIP %s\n", indent, n, name.c_str(),
					    description(e.why).c_str());
			} else {
				std::printf("%s# %s\n%snot ok %d %s\n", indent, description(e.why).c_str(), indent, n,
					    name.c_str());
			}
		}
	}

	bool ktap_ = false;
	bool planned_ = false;
	int passed_ = 0;
	int failed_ = 0;
	int skipped_ = 0;
	int number_ = 0;
	std::string group_;
	std::vector<entry> results_;
};

inline std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *fmt, ...)
{
	char buf[2048];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

inline std::string quote(const std::string &s)
{
	std::string out = "\"";
	for (unsigned char c : s) {
		if (c == '\n')
			out += "\\n";
		else if (c < 0x20 || c >= 0x7f)
			out += format("\\x%02x", c);
		else
			out += static_cast<char>(c);
	}
	return out + "\"";
}

inline std::string join(const std::vector<std::string> &lines)
{
	std::string out = "[";
	for (std::size_t i = 0; i < lines.size(); ++i)
		out += (i ? ", " : "") + quote(lines[i]);
	return out + "]";
}

// The kernel log from a mark on: one record per read of /dev/kmsg.
class kmsg final {
  public:
	kmsg() : fd_(::open("/dev/kmsg", O_RDWR | O_NONBLOCK | O_CLOEXEC)) { mark(); }
	~kmsg() { ::close(fd_); }
	kmsg(const kmsg &) = delete;
	kmsg &operator=(const kmsg &) = delete;

	// Forget everything logged so far. A line that printk cut short (over
	// about 1000 characters) loses its newline and stays open until the
	// next record: our own mark record closes it, so it is not read as
	// logged after the mark.
	void mark()
	{
		static const char line[] = "sensorevent-test: mark\n";
		if (::write(fd_, line, sizeof(line) - 1) < 0) {
			// Without the record the seek below still skips all closed lines.
		}
		::lseek(fd_, 0, SEEK_END);
	}

	// The whole log since boot.
	void rewind() { ::lseek(fd_, 0, SEEK_SET); }

	// Closes a record that printk cut short, so that lines() can read it:
	// one record of our own is logged after it.
	void close_open_record()
	{
		static const char line[] = "sensorevent-test: end of the cut record\n";
		if (::write(fd_, line, sizeof(line) - 1) < 0) {
			// Then the cut record stays unread and the check that wants it fails.
		}
	}

	// The text of every record logged since the last call or mark.
	std::vector<std::string> lines()
	{
		std::vector<std::string> out;
		char rec[8192];
		for (;;) {
			ssize_t n = ::read(fd_, rec, sizeof(rec) - 1);
			if (n < 0 && errno == EPIPE) // overwritten records: go on
				continue;
			if (n <= 0)
				break;
			rec[n] = '\0';
			const char *text = std::strchr(rec, ';');
			if (!text)
				continue;
			++text;
			const char *end = std::strchr(text, '\n');
			out.emplace_back(text, end ? end : text + std::strlen(text));
		}
		return out;
	}

  private:
	int fd_;
};

// The running kernel's generation (uname's release: "6.12.122+deb12-arm64"
// is 6.12) and how it writes the kernel's own lines that changed between
// the generations the tests run on. For any other generation both are
// unknown: empty and 0, which no line matches.
class kernel_generation final {
  public:
	kernel_generation()
	{
		utsname u = {};
		if (::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major_, &minor_) == 2)
			release_ = u.release;
	}

	[[nodiscard]] std::string name() const { return format("%d.%d", major_, minor_); }
	[[nodiscard]] std::string release() const { return release_; }
	[[nodiscard]] bool known() const { return is(6, 1) || is(6, 12); }

	// The driver core's line for a probe that failed with err
	// (drivers/base/dd.c): a pr_warn() in 6.1, a dev_err() of the device
	// in 6.12, which its driver's name prefixes.
	[[nodiscard]] std::string probe_failed(const std::string &driver, const std::string &device, int err) const
	{
		if (is(6, 1))
			return format("%s: probe of %s failed with error %d", driver.c_str(), device.c_str(), err);
		if (is(6, 12))
			return format("%s %s: probe with driver %s failed with error %d", driver.c_str(),
				      device.c_str(), driver.c_str(), err);
		return "";
	}

	// The most characters of text one log record keeps (kernel/printk/
	// printk.c): printk formats a record into a buffer of LOG_LINE_MAX
	// bytes in 6.1 (1024 less PREFIX_MAX, 32 without PRINTK_CALLER, as on
	// every kernel here) and of PRINTKRB_RECORD_MAX (1024) in 6.12, its NUL
	// included. A longer line is cut there and loses its newline.
	[[nodiscard]] std::size_t record_text_max() const
	{
		if (is(6, 1))
			return 1024 - 32 - 1;
		if (is(6, 12))
			return 1024 - 1;
		return 0;
	}

  private:
	[[nodiscard]] bool is(int major, int minor) const { return major_ == major && minor_ == minor; }

	int major_ = 0;
	int minor_ = 0;
	std::string release_;
};

// The kernel log as syslog(2) hands it out, which is also what dmesg and
// the console show: each record's text cut at its newlines, every piece a
// line of its own behind the record's prefix. Unlike /dev/kmsg, nothing in
// a record's text is escaped here.
class kernel_syslog final {
	// include/linux/syslog.h: glibc declares klogctl() but not these.
	static constexpr int SYSLOG_ACTION_READ_ALL = 3;
	static constexpr int SYSLOG_ACTION_SIZE_BUFFER = 10;

  public:
	// Lines logged from now on are the ones lines() returns.
	void mark()
	{
		mark_ = format("sensorevent-test: syslog mark %u", ++marks_);
		int fd = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
		if (fd >= 0) {
			const std::string rec = mark_ + "\n";
			if (::write(fd, rec.data(), rec.size()) < 0) {
				// Without the mark, lines() returns nothing: every check fails.
			}
			::close(fd);
		}
	}

	[[nodiscard]] const std::string &last_mark() const { return mark_; }

	// The lines after the mark, their "<level>[time] " prefix taken off;
	// empty when the mark is not found.
	std::vector<std::string> lines() const
	{
		const int size = ::klogctl(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0);
		if (size <= 0)
			return {};
		std::vector<char> buf(static_cast<std::size_t>(size));
		const int n = ::klogctl(SYSLOG_ACTION_READ_ALL, buf.data(), size);
		std::vector<std::string> all;
		std::size_t start = 0;
		const std::size_t end = n > 0 ? static_cast<std::size_t>(n) : 0;
		while (start < end) {
			const char *nl = static_cast<const char *>(std::memchr(buf.data() + start, '\n', end - start));
			const std::size_t stop = nl ? static_cast<std::size_t>(nl - buf.data()) : end;
			all.push_back(strip_prefix(std::string(buf.data() + start, stop - start)));
			start = stop + 1;
		}
		std::vector<std::string> out;
		for (std::size_t i = all.size(); i-- > 0;) {
			if (all[i] == mark_) {
				out.assign(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end());
				break;
			}
		}
		return out;
	}

  private:
	// "<6>[   13.191087] text", or with the caller's id as well,
	// "<6>[   13.191087][  T123] text".
	static std::string strip_prefix(const std::string &line)
	{
		std::size_t at = 0;
		if (line.size() > 2 && line[0] == '<') {
			const std::size_t gt = line.find('>');
			at = gt == std::string::npos ? 0 : gt + 1;
		}
		while (at < line.size() && line[at] == '[') {
			const std::size_t close = line.find(']', at);
			if (close == std::string::npos)
				break;
			at = close + 1;
		}
		if (at < line.size() && line[at] == ' ')
			++at;
		return line.substr(at);
	}

	std::string mark_ = "sensorevent-test: no syslog mark yet";
	unsigned marks_ = 0;
};

// The lines of a kernel log that hold one of the patterns, except those
// of a KCSAN data-race report with no frame of our modules (kallsyms names
// ours "name+0x../0x.. [sensorevent]"): that report, from its "BUG: KCSAN:"
// line to its closing ==== line, is the core kernel's, which the host sets
// aside and counts (scripts/guest/kcsan-reports.sh).
inline std::vector<std::string> kernel_reports(const std::vector<std::string> &lines,
					       std::initializer_list<const char *> patterns)
{
	auto is_rule = [](const std::string &l) { return !l.empty() && l.find_first_not_of('=') == std::string::npos; };
	auto is_ours = [](const std::string &l) {
		return l.find("[sensorevent]") != std::string::npos || l.find("[libc_sec_dlkm]") != std::string::npos;
	};
	std::vector<std::string> bad;
	for (std::size_t i = 0; i < lines.size(); ++i) {
		if (lines[i].rfind("BUG: KCSAN: ", 0) == 0) {
			std::size_t end = i;
			bool ours = false;
			while (end < lines.size() && !is_rule(lines[end]))
				ours = is_ours(lines[end++]) || ours;
			if (!ours) {
				i = end;
				continue;
			}
		}
		for (const char *p : patterns) {
			if (lines[i].find(p) != std::string::npos) {
				bad.push_back(lines[i]);
				break;
			}
		}
	}
	return bad;
}

// A string as /dev/kmsg shows it: control characters, DEL and up, and the
// backslash itself become \xNN.
inline std::string kmsg_escape(const std::string &s)
{
	std::string out;
	for (unsigned char c : s) {
		if (c < ' ' || c >= 0x7f || c == '\\')
			out += format("\\x%02x", c);
		else
			out += static_cast<char>(c);
	}
	return out;
}

// The lines of log that come from the driver: those that begin with one of
// its routine names.
inline std::vector<std::string> driver_lines(const std::vector<std::string> &lines)
{
	static const char *const prefixes[] = {
		"event_write: ",       "event_read: ",	       "event_ioctl: ",	    "sensorevent_notifier_call: ",
		"sensorevent_probe: ", "sensorevent_remove: ", "sensorevent_init: "};
	std::vector<std::string> out;
	for (const auto &line : lines) {
		for (const char *p : prefixes) {
			if (line.rfind(p, 0) == 0) {
				out.push_back(line);
				break;
			}
		}
	}
	return out;
}

// "" when the driver's lines are exactly want, else what they were.
inline std::string expect_lines(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
	auto ours = driver_lines(got);
	return ours == want ? "" : "log " + join(ours) + ", expected " + join(want);
}

inline bool contains(const std::vector<std::string> &lines, const std::string &wanted)
{
	for (const auto &line : lines) {
		if (line == wanted)
			return true;
	}
	return false;
}

inline bool contains_prefix(const std::vector<std::string> &lines, const std::string &wanted)
{
	for (const auto &line : lines) {
		if (line.rfind(wanted, 0) == 0)
			return true;
	}
	return false;
}

struct uevent {
	std::string header; // "change@/devices/..."
	std::vector<std::string> vars;
};

// Variables the kernel adds to every uevent of a misc device.
inline bool is_kernel_var(const std::string &var)
{
	static const char *const keys[] = {"ACTION=",  "DEVPATH=", "SUBSYSTEM=", "MAJOR=",     "MINOR=",
					   "DEVNAME=", "DEVMODE=", "SEQNUM=",	 "SYNTH_UUID="};
	for (const char *k : keys) {
		if (var.rfind(k, 0) == 0)
			return true;
	}
	return false;
}

// The extra variables: what the driver put there.
inline std::vector<std::string> extra_vars(const uevent &ev)
{
	std::vector<std::string> out;
	for (const auto &v : ev.vars) {
		if (!is_kernel_var(v))
			out.push_back(v);
	}
	return out;
}

// A NETLINK_KOBJECT_UEVENT listener, as any user-space listener is.
class uevent_listener final {
  public:
	uevent_listener() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT))
	{
		int size = 1 << 20;
		::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
		sockaddr_nl addr = {};
		addr.nl_family = AF_NETLINK;
		addr.nl_groups = 1;
		ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
	}
	~uevent_listener() { ::close(fd_); }
	uevent_listener(const uevent_listener &) = delete;
	uevent_listener &operator=(const uevent_listener &) = delete;

	[[nodiscard]] bool ok() const { return ok_; }
	[[nodiscard]] int fd() const { return fd_; }

	// Every uevent queued so far. The kernel broadcasts before the system
	// call that caused it returns, so nothing is still on its way.
	std::vector<uevent> drain(int wait_ms = 0)
	{
		std::vector<uevent> out;
		pollfd pfd = {fd_, POLLIN, 0};
		while (::poll(&pfd, 1, out.empty() ? wait_ms : 0) > 0) {
			char buf[8192];
			ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
			if (n < 0 && errno == ENOBUFS) { // the kernel dropped some: go on
				overrun_ = true;
				continue;
			}
			if (n <= 0)
				break;
			uevent ev;
			for (ssize_t i = 0; i < n;) {
				std::string s(buf + i);
				i += static_cast<ssize_t>(s.size()) + 1;
				if (ev.header.empty())
					ev.header = s;
				else
					ev.vars.push_back(s);
			}
			out.push_back(ev);
		}
		return out;
	}

	// The change uevents of our misc device among them.
	std::vector<uevent> ours(int wait_ms = 0)
	{
		std::vector<uevent> out;
		for (auto &ev : drain(wait_ms)) {
			if (ev.header == std::string("change@") + DEVPATH)
				out.push_back(ev);
		}
		return out;
	}

	// Whether the kernel dropped events for this socket (ENOBUFS) since the
	// last call; the drop itself says nothing about which.
	bool overrun()
	{
		bool was = overrun_;
		overrun_ = false;
		return was;
	}

  private:
	int fd_;
	bool ok_ = false;
	bool overrun_ = false;
};

// Describes what a listener got, for a failure message.
inline std::string describe(const std::vector<uevent> &events)
{
	std::string out = format("%zu uevent(s)", events.size());
	for (const auto &ev : events)
		out += " {" + ev.header + " extra " + join(extra_vars(ev)) + "}";
	return out;
}

// Exactly one change uevent from our device, whose one extra variable is
// var.
inline std::string one_event_with(const std::vector<uevent> &events, const std::string &var)
{
	if (events.size() != 1)
		return "expected one change uevent carrying " + quote(var) + ", got " + describe(events);
	auto extra = extra_vars(events[0]);
	if (extra.size() != 1 || extra[0] != var)
		return "expected the one extra variable " + quote(var) + ", got " + join(extra);
	if (!contains(events[0].vars, "ACTION=change") || !contains(events[0].vars, "SUBSYSTEM=misc") ||
	    !contains(events[0].vars, std::string("DEVPATH=") + DEVPATH))
		return "kernel variables missing: " + join(events[0].vars);
	return "";
}

// Two pages: the first readable and writable, the second neither. An
// object placed at the end of the first runs into memory that faults.
class guarded_pages final {
  public:
	guarded_pages()
	{
		page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
		void *p = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		base_ = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
		if (base_)
			::mprotect(base_ + page_, page_, PROT_NONE);
	}
	~guarded_pages()
	{
		if (base_)
			::munmap(base_, 2 * page_);
	}
	guarded_pages(const guarded_pages &) = delete;
	guarded_pages &operator=(const guarded_pages &) = delete;

	[[nodiscard]] bool ok() const { return base_ != nullptr; }
	// The address where n bytes end exactly at the faulting page.
	[[nodiscard]] char *tail(std::size_t n) const { return base_ + page_ - n; }
	[[nodiscard]] char *fault() const { return base_ + page_; }
	// Makes the first page read-only: good to write from, not to read into.
	void read_only() const { ::mprotect(base_, page_, PROT_READ); }

  private:
	std::size_t page_ = 0;
	char *base_ = nullptr;
};

// The 1024-byte area an info command reads, holding str and a NUL.
struct info_area {
	char bytes[ENVP_LENTH];
	explicit info_area(const std::string &str)
	{
		std::memset(bytes, 0, sizeof(bytes));
		std::memcpy(bytes, str.data(), str.size() < sizeof(bytes) ? str.size() : sizeof(bytes));
	}
};

// Reads all of a small file, "" when it cannot be opened.
inline std::string read_file(const std::string &path)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = ::read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, static_cast<std::size_t>(n));
	::close(fd);
	return out;
}

// The kernel's position of an open file, from /proc/self/fdinfo (the
// device has no llseek).
inline long long file_pos(int fd)
{
	std::string info = read_file(format("/proc/self/fdinfo/%d", fd));
	if (info.rfind("pos:", 0) != 0)
		return -1;
	return std::stoll(info.substr(4));
}

// The result of a system call: its value and errno when it failed.
struct result {
	long value;
	int err;
	[[nodiscard]] bool is(long v) const { return value == v; }
	[[nodiscard]] bool fails_with(int e) const { return value == -1 && err == e; }
	[[nodiscard]] std::string str() const
	{
		return value == -1 ? format("-1 (%s)", std::strerror(err)) : format("%ld", value);
	}
};

inline result sys(long value)
{
	return {value, value == -1 ? errno : 0};
}

// read(2) and write(2) on addresses the C library would refuse to pass.
inline result raw_read(int fd, const void *addr, std::size_t n)
{
	return sys(::syscall(SYS_read, fd, addr, n));
}

inline result raw_write(int fd, const void *addr, std::size_t n)
{
	return sys(::syscall(SYS_write, fd, addr, n));
}

inline bool exists(const std::string &path)
{
	struct stat st;
	return ::lstat(path.c_str(), &st) == 0;
}

// One write(2) to a sysfs, procfs or debugfs attribute.
inline result write_sysfs(const std::string &path, const std::string &value)
{
	int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return {-1, errno};
	result r = sys(::write(fd, value.data(), value.size()));
	::close(fd);
	return r;
}

inline result load_module_file(const std::string &path)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {-1, errno};
	result r = sys(::syscall(SYS_finit_module, fd, "", 0));
	::close(fd);
	return r;
}

inline result unload_module(const char *name)
{
	return sys(::syscall(SYS_delete_module, name, O_NONBLOCK));
}

// The kernel's fault counter of this thread (CONFIG_FAULT_INJECTION): after
// arm(n), the nth fault point of the thread's next system call fails, an
// allocation (failslab) or a user copy (fail_usercopy), whatever their
// probability says. Nothing else in the system is touched.
class fail_nth final {
  public:
	fail_nth() : fd_(::open("/proc/thread-self/fail-nth", O_RDWR | O_CLOEXEC)) {}
	~fail_nth() { ::close(fd_); }
	fail_nth(const fail_nth &) = delete;
	fail_nth &operator=(const fail_nth &) = delete;

	[[nodiscard]] bool ok() const { return fd_ >= 0; }

	// The next system call of this thread must be the one under test.
	bool arm(unsigned int n)
	{
		std::string s = std::to_string(n);
		return ::pwrite(fd_, s.data(), s.size(), 0) == static_cast<ssize_t>(s.size());
	}

	// Whether the armed fault was injected: the counter reads 0 once the
	// nth fault point has failed. A call with fewer fault points leaves it
	// counting; it is then cleared (the read and the clear are fault points
	// themselves and may use it up), so that no later call meets it.
	bool consumed()
	{
		char buf[16] = {};
		ssize_t n = ::pread(fd_, buf, sizeof(buf) - 1, 0);
		if (n > 0 && std::strtoul(buf, nullptr, 10) == 0)
			return true;
		if (::pwrite(fd_, "0", 1, 0) != 1) {
			// Refused only by the fault it used up: the counter is 0.
		}
		return false;
	}

  private:
	int fd_;
};

} // namespace guest
