// A read whose copy to user memory waits on its destination page, as a
// page that userfaultfd or a FUSE file holds makes it wait: the model runs
// other calls exactly there, inside that copy. None of them may wait for
// the read, and afterwards the string the read took, and the one a call
// put in meanwhile, each go to exactly one reader.
#include "driver_helpers.h"
#include "fixture.h"
#include "sensorevent/events.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hostk_test;

constexpr const char *kHeld = "tof_status=on";
constexpr const char *kInfo = "calibration=done";

// One call another caller makes while the read is held; true when it did
// what it does on a device nobody holds up.
using Call = std::function<bool(int fd)>;

bool status_write(int fd)
{
	return write_bytes(fd, "speaker_status=on") == 17;
}

bool info_command(int fd)
{
	const std::uint64_t area = hostk::user().map(ENVP_LENTH);
	return hostk::user().poke(area, std::string(kInfo) + '\0') &&
	       hostk::ioctl(fd, SENSOREVENT_INFO_EVENT, area) == 0;
}

bool report(int fd)
{
	return hostk::ioctl(fd, SENSOREVENT_REPORT_EVENT, 0) == 0;
}

class HeldRead : public DriverTest {
  protected:
	struct Outcome {
		bool finished_while_held = false; // every call ran to its end first
		bool calls_ok = false;
		long long held_result = 0;
		std::string delivered; // what the held read put at its destination
	};

	// Puts kHeld into the buffer, then reads it through a file of its own
	// into a page whose first kernel access runs the calls on another
	// thread; the read goes on once they have ended, or once one of them
	// waits for the event buffer's lock.
	Outcome read_held_while(const std::vector<Call> &calls, bool fail_the_copy = false)
	{
		const int writer = open_device();
		EXPECT_EQ(write_bytes(writer, kHeld), 13);
		const int reader = open_device();
		const std::uint64_t dest = hostk::user().map(hostk::page_size);

		Outcome o;
		std::atomic<bool> done{false};
		std::atomic<bool> ok{true};
		std::thread caller;
		hostk::user().on_kernel_access(dest, [&] {
			caller = std::thread([&] {
				for (const Call &call : calls)
					ok = call(writer) && ok;
				done = true;
			});
			const bool waits = hostk::wait_for_mutex_waiter("g_envp_lock", [&] { return done.load(); });
			o.finished_while_held = !waits && done;
			if (fail_the_copy)
				hostk::user().protect(dest, hostk::page_size, hostk::prot::read);
		});
		o.held_result = hostk::read(reader, dest, hostk::page_size);
		if (caller.joinable())
			caller.join();
		o.calls_ok = ok;
		if (o.held_result > 0)
			o.delivered = hostk::user().peek_string(dest, static_cast<std::size_t>(o.held_result));
		return o;
	}
};

// A read among the calls reads into a page whose first kWatched bytes
// hold kUntouched: what it does not deliver there must still hold it.
constexpr char kUntouched = '#';
constexpr std::size_t kWatched = 64;

// What a read among the calls got: its result, and what the start of its
// destination holds afterwards.
struct OtherRead {
	long long result = 0;
	std::string dest;
};

// Reads count bytes through a file of its own into a page filled with
// kUntouched.
OtherRead read_into_untouched(std::size_t count)
{
	const int fd = other_fd();
	const std::uint64_t dest = hostk::user().map(hostk::page_size);
	EXPECT_TRUE(hostk::user().poke(dest, std::string(kWatched, kUntouched)));
	OtherRead r;
	r.result = hostk::read(fd, dest, count);
	r.dest = hostk::user().peek_string(dest, kWatched);
	return r;
}

// What its destination holds after a read delivered got.
std::string dest_after(const std::string &got)
{
	return got + std::string(kWatched - got.size(), kUntouched);
}

// What each reader gets. The held read took its string before it began
// to copy it: it delivers that string, and a read among the calls finds
// the buffer empty, returns 0 and writes nothing at its destination. A
// string put in while the read was held is never cleared by it, and is
// there for the next read.
TEST_F(HeldRead, CallsFinishWhileAReadsCopyWaitsAndEachStringGoesToOneReader)
{
	struct Case {
		const char *name;
		std::vector<Call> calls;
		std::string other_read; // by a read among the calls
		std::string next_read;	// through another file, after the held read
	};
	OtherRead other;
	const Call read_other = [&](int) {
		other = read_into_untouched(hostk::page_size);
		return true;
	};
	const Call read_none = [&](int) {
		other = read_into_untouched(0);
		return true;
	};
	const Case cases[] = {
		{"a status write", {status_write}, "", "speaker_status=on"},
		{"an info command", {info_command}, "", kInfo},
		{"a report", {report}, "", ""},
		{"a status write, then a report", {status_write, report}, "", "speaker_status=on"},
		{"a read through another file", {read_other}, "", ""},
		{"a read of 0 bytes", {read_none}, "", ""},
		{"a read, then a status write", {read_other, status_write}, "", "speaker_status=on"},
		{"a status write, then a read", {status_write, read_other}, "speaker_status=on", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		other = OtherRead{0, dest_after("")};
		const Outcome o = read_held_while(c.calls);

		EXPECT_TRUE(o.finished_while_held) << "a call waited for the held read";
		EXPECT_TRUE(o.calls_ok);
		EXPECT_EQ(o.held_result, 13);
		EXPECT_EQ(o.delivered, kHeld);
		EXPECT_EQ(other.result, static_cast<long long>(c.other_read.size()));
		EXPECT_EQ(other.dest, dest_after(c.other_read));
		EXPECT_EQ(read_all(other_fd()), c.next_read);
		hostk::close_all();
	}
}

// Of two reads of one string, the one that comes second, while the first
// is still copying it, returns 0, logs what a read of an empty buffer
// logs, and leaves its destination as it was: a reader that ignores the
// count and looks at its buffer sees nothing of a string that another
// reader got.
TEST_F(HeldRead, OfTwoReadsOfOneStringTheSecondGetsNothing)
{
	OtherRead other;
	const Outcome o = read_held_while({[&](int) {
		hostk::clear_log();
		other = read_into_untouched(hostk::page_size);
		return true;
	}});

	EXPECT_EQ(o.held_result, 13);
	EXPECT_EQ(o.delivered, kHeld);
	EXPECT_EQ(other.result, 0);
	EXPECT_EQ(other.dest, dest_after(""));
	const auto lines = hostk::log_lines();
	ASSERT_GE(lines.size(), 2U);
	EXPECT_EQ(lines[1], "event_read: read to user , count:0, *f_pos:0");
	EXPECT_EQ(lines.back(), "event_read: read to user tof_status=on, count:13, *f_pos:13");
}

// The read's copy faults after waiting (the page's owner gave up): the
// read fails as any failed copy does and takes nothing from anyone. Its
// string is there again for a later read, unless a call put another
// string in, or cleared it, meanwhile.
TEST_F(HeldRead, AHeldCopyThatFailsLosesNothing)
{
	struct Case {
		const char *name;
		std::vector<Call> calls;
		std::vector<std::string> other_reads; // what each read among the calls got
		std::string next_read;
	};
	std::vector<OtherRead> others;
	const Call read_other = [&](int) {
		others.push_back(read_into_untouched(hostk::page_size));
		return true;
	};
	const Call read_none = [&](int) {
		others.push_back(read_into_untouched(0));
		return true;
	};
	const Call refused_write = [](int fd) { return write_bytes(fd, "tof_status=maybe") == -1; };
	const Case cases[] = {
		{"no other call", {}, {}, kHeld},
		{"a report meanwhile", {report}, {}, kHeld},
		{"a read meanwhile", {read_other}, {""}, kHeld},
		{"a read of 0 bytes meanwhile", {read_none}, {""}, kHeld},
		{"reads meanwhile", {read_other, read_none, read_other}, {"", "", ""}, kHeld},
		{"a status write meanwhile", {status_write}, {}, "speaker_status=on"},
		{"an info command meanwhile", {info_command}, {}, kInfo},
		{"a refused write meanwhile", {refused_write}, {}, ""},
		{"a status write and a read meanwhile", {status_write, read_other}, {"speaker_status=on"}, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		others.clear();
		hostk::clear_log();
		const Outcome o = read_held_while(c.calls, true);

		EXPECT_TRUE(o.finished_while_held);
		EXPECT_TRUE(o.calls_ok);
		EXPECT_EQ(o.held_result, -22);
		EXPECT_TRUE(log_has("event_read: copy to user failed!"));
		EXPECT_EQ(read_all(other_fd()), c.next_read);
		ASSERT_EQ(others.size(), c.other_reads.size());
		for (std::size_t i = 0; i < others.size(); ++i) {
			EXPECT_EQ(others[i].result, static_cast<long long>(c.other_reads[i].size())) << i;
			EXPECT_EQ(others[i].dest, dest_after(c.other_reads[i])) << i;
		}
		hostk::close_all();
	}
}

// Unbind while a read is held and an info command is on its way to the
// listeners: remove waits for neither; the read and the command end as
// they would without the other.
TEST_F(HeldRead, UnbindFinishesWhileAReadIsHeld)
{
	int unbind_result = 1;
	const Outcome o = read_held_while({info_command, [&](int) {
						   unbind_result = hostk::unbind("sensorevent", node_name);
						   return true;
					   }});

	EXPECT_TRUE(o.finished_while_held);
	EXPECT_TRUE(o.calls_ok);
	EXPECT_EQ(unbind_result, 0);
	EXPECT_FALSE(hostk::node_exists("/dev/sensorevent"));
	EXPECT_EQ(o.held_result, 13);
	EXPECT_EQ(o.delivered, kHeld);
	const std::vector<hostk::uevent> events = change_events();
	ASSERT_EQ(events.size(), 2U);
	EXPECT_EQ(events[1].extra, std::vector<std::string>{kInfo});
}

} // namespace
