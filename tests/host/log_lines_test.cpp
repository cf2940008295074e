// A caller's string in the driver's log lines: the info command's two lines
// and the read's line show its control characters escaped, so no caller
// can make the log hold a line the kernel did not write; the uevent and
// the read-back carry the bytes as they were.
#include "driver_helpers.h"
#include "fixture.h"
#include "sensorevent/events.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hostk_test;

using Lines = std::vector<std::string>;

// The log as syslog(2) and the console print it: each record cut at its
// newlines (record_print_text() in kernel/printk/printk.c), every piece a
// line of its own behind the kernel's timestamp.
Lines console_lines(const Lines &records)
{
	Lines out;
	for (const std::string &r : records) {
		std::size_t start = 0;
		for (;;) {
			const std::size_t nl = r.find('\n', start);
			out.push_back(r.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
			if (nl == std::string::npos)
				break;
			start = nl + 1;
		}
	}
	return out;
}

// "" when no record holds a control character and no console line is one
// that only a forger writes; else the offending line.
std::string forged_or_raw(const Lines &records)
{
	for (const std::string &r : records) {
		if (std::any_of(r.begin(), r.end(), [](char c) {
			    const auto u = static_cast<unsigned char>(c);
			    return u < 0x20 || u == 0x7f;
		    }))
			return "a record holds a control character: " + r;
	}
	for (const std::string &l : console_lines(records)) {
		if (l.rfind("sensorevent:", 0) == 0)
			return "a line the driver never writes: " + l;
	}
	return "";
}

std::string repeat(const std::string &s, std::size_t n)
{
	std::string out;
	for (std::size_t i = 0; i < n; ++i)
		out += s;
	return out;
}

struct Case {
	const char *name;
	std::string str;    // the caller's bytes
	std::string logged; // how a log line shows them
};

const Case kCases[] = {
	{"the forged line", "probe_ok=1\nsensorevent: forged line from user space",
	 "probe_ok=1\\nsensorevent: forged line from user space"},
	{"a newline", "a=1\nb=2", "a=1\\nb=2"},
	{"a trailing newline", "mode=debug\n", "mode=debug\\n"},
	{"a carriage return", "state=ok\rsensorevent: overwritten", "state=ok\\rsensorevent: overwritten"},
	{"escape sequences", "c=\x1b[31mred\x1b[0m\x1b[2K", "c=\\e[31mred\\e[0m\\e[2K"},
	{"a tab", "a=1\tb=2", "a=1\\tb=2"},
	{"DEL", "key=\x7f", "key=\\x7f"},
	{"nothing but control characters", "\x01\x02\x08\x1f\x7f\n\r\t\v\f\a\x1b",
	 "\\x01\\x02\\x08\\x1f\\x7f\\n\\r\\t\\v\\f\\a\\e"},
	{"a log level marker",
	 "\x01"
	 "0panic=1",
	 "\\x010panic=1"},
	{"bytes 0x80 to 0xff", "name=caf\xc3\xa9 \x80\x9b\xff", "name=caf\xc3\xa9 \x80\x9b\xff"},
	{"a backslash", "path=C:\\new\\x41", "path=C:\\new\\x41"},
	{"quotes", "say=\"hi\" 'there'", "say=\"hi\" 'there'"},
	{"1023 control characters", std::string(1023, '\x03'), repeat("\\x03", 1023)},
};

class LogLines : public DriverTest {
  protected:
	std::uint64_t info_area(const std::string &s)
	{
		std::uint64_t addr = hostk::user().map(ENVP_LENTH);
		EXPECT_TRUE(hostk::user().poke(addr, s));
		return addr;
	}
};

TEST_F(LogLines, InfoCommandLogsTheStringEscapedAndSendsItUnchanged)
{
	int fd = open_device();
	for (const Case &c : kCases) {
		SCOPED_TRACE(c.name);
		std::uint64_t addr = info_area(c.str);
		hostk::clear_log();

		EXPECT_EQ(hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, addr), 0);

		Lines lines = hostk::log_lines();
		EXPECT_EQ(lines,
			  (Lines{"event_ioctl: sensor event ioctl enter, data addr: " + std::to_string(addr),
				 "event_ioctl: ret = 0, sensor event info event(" + c.logged + ")",
				 "sensorevent_notifier_call: sensorevent_notifier_call: sensor event is 3221769730, "
				 "str is " +
					 c.logged}));
		EXPECT_EQ(forged_or_raw(lines), "");
		auto events = uevents->take_all();
		ASSERT_EQ(events.size(), 1U);
		EXPECT_EQ(events[0].extra, (Lines{c.str}));
	}
}

TEST_F(LogLines, ReadLogsTheStringEscapedAndDeliversItUnchanged)
{
	int fd = open_device();
	for (const Case &c : kCases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, info_area(c.str)), 0);
		hostk::clear_log();

		EXPECT_EQ(read_all(other_fd()), c.str);

		Lines lines = hostk::log_lines();
		const std::string n = std::to_string(c.str.size());
		EXPECT_EQ(lines, (Lines{"event_read: enter count:" + std::to_string(hostk::page_size) + ", *f_pos:0",
					"event_read: read to user " + c.logged + ", count:" + n + ", *f_pos:" + n}));
		EXPECT_EQ(forged_or_raw(lines), "");
	}
}

TEST_F(LogLines, WriteLogsNoneOfTheBytesItRefuses)
{
	int fd = open_device();
	for (const Case &c : kCases) {
		SCOPED_TRACE(c.name);
		hostk::clear_log();

		EXPECT_EQ(write_bytes(fd, c.str), -1);

		EXPECT_EQ(hostk::log_lines(), (Lines{"event_write: enter", "event_write: write sensorevent failed"}));
	}
	EXPECT_TRUE(uevents->take_all().empty());
}

TEST_F(LogLines, TheLongestStringInItsLongestFormIsLoggedWhole)
{
	// 1024 control characters and no NUL: every character in the four-byte
	// form, on both lines of the info command and on the read's line. The
	// formatter refuses the string, and it stays readable.
	const std::string str(ENVP_LENTH, '\x1c');
	const std::string logged = repeat("\\x1c", ENVP_LENTH);
	int fd = open_device();
	std::uint64_t addr = info_area(str);
	hostk::clear_log();

	EXPECT_LT(hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, addr), 0);

	Lines lines = hostk::log_lines();
	ASSERT_EQ(lines.size(), 4U);
	EXPECT_EQ(lines[1], "event_ioctl: ret = 0, sensor event info event(" + logged + ")");
	EXPECT_EQ(lines[2],
		  "sensorevent_notifier_call: sensorevent_notifier_call: sensor event is 3221769730, str is " + logged);
	EXPECT_EQ(lines[3].rfind("sensorevent_notifier_call: snprintf failed, ret = -", 0), 0U) << lines[3];
	EXPECT_EQ(forged_or_raw(lines), "");
	EXPECT_TRUE(uevents->take_all().empty());

	hostk::clear_log();
	EXPECT_EQ(read_all(other_fd()), str);
	lines = hostk::log_lines();
	ASSERT_EQ(lines.size(), 2U);
	EXPECT_EQ(lines[1], "event_read: read to user " + logged + ", count:1024, *f_pos:1024");
	EXPECT_EQ(forged_or_raw(lines), "");
}

TEST_F(LogLines, ConcurrentEscapedLinesNeverMix)
{
	// One buffer holds the escaped form of every caller: each line must
	// show its own caller's string whole, with others escaping at the same
	// time and plain strings logged beside them.
	const std::vector<std::string> strs = {std::string(700, '\n'), std::string(700, '\x1b'),
					       std::string(700, 'p') + "\t", std::string(700, 'q')};
	std::vector<std::string> lines_of;
	std::vector<std::uint64_t> addrs;
	for (const std::string &s : strs) {
		std::string logged;
		for (unsigned char ch : s)
			logged += ch == '\n' ? "\\n" : ch == 0x1b ? "\\e" : ch == '\t' ? "\\t" : std::string(1, ch);
		lines_of.push_back("event_ioctl: ret = 0, sensor event info event(" + logged + ")");
		lines_of.push_back("sensorevent_notifier_call: sensorevent_notifier_call: sensor event is 3221769730, "
				   "str is " +
				   logged);
		addrs.push_back(info_area(s));
	}
	constexpr int kRounds = 150;
	std::atomic<int> bad_results{0};
	std::vector<std::thread> threads;
	for (std::size_t t = 0; t < strs.size(); ++t) {
		threads.emplace_back([&, t] {
			int fd = hostk::open("/dev/sensorevent");
			for (int i = 0; i < kRounds; ++i) {
				if (hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, addrs[t]) != 0)
					++bad_results;
				if (i % 8 == 0 && read_all(fd).rfind("<error", 0) == 0)
					++bad_results;
			}
			hostk::close(fd);
		});
	}
	for (std::thread &th : threads)
		th.join();

	EXPECT_EQ(bad_results.load(), 0);
	Lines lines = hostk::log_lines();
	EXPECT_EQ(forged_or_raw(lines), "");
	int ours = 0;
	for (const std::string &l : lines) {
		if (l.rfind("event_ioctl: ret = ", 0) != 0 && l.rfind("sensorevent_notifier_call: ", 0) != 0)
			continue;
		++ours;
		EXPECT_NE(std::find(lines_of.begin(), lines_of.end(), l), lines_of.end()) << l.substr(0, 120);
	}
	EXPECT_EQ(ours, static_cast<int>(strs.size()) * kRounds * 2);
}

} // namespace
