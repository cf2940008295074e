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

// What each reader gets. The read that was held delivers the string it
// took, unless another read delivered that one, or a newer one, first;
// a string put in
// while the read was held is never cleared by it, and is there for the
// next read.
TEST_F(HeldRead, CallsFinishWhileAReadsCopyWaitsAndEachStringGoesToOneReader)
{
	struct Case {
		const char *name;
		std::vector<Call> calls;
		long long held_result;
		std::string other_read; // by a read among the calls
		std::string next_read;	// through another file, after the held read
	};
	std::string other_read;
	const Call read_other = [&](int) {
		other_read = read_all(other_fd());
		return true;
	};
	const Case cases[] = {
		{"a status write", {status_write}, 13, "", "speaker_status=on"},
		{"an info command", {info_command}, 13, "", kInfo},
		{"a report", {report}, 13, "", ""},
		{"a status write, then a report", {status_write, report}, 13, "", "speaker_status=on"},
		{"a read through another file", {read_other}, 0, kHeld, ""},
		{"a read, then a status write", {read_other, status_write}, 0, kHeld, "speaker_status=on"},
		// A newer string was delivered before the held read's: its string
		// was superseded and it reads as a read after that delivery would.
		{"a status write, then a read", {status_write, read_other}, 0, "speaker_status=on", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		other_read.clear();
		const Outcome o = read_held_while(c.calls);

		EXPECT_TRUE(o.finished_while_held) << "a call waited for the held read";
		EXPECT_TRUE(o.calls_ok);
		EXPECT_EQ(o.held_result, c.held_result);
		EXPECT_EQ(o.delivered, c.held_result > 0 ? kHeld : "");
		EXPECT_EQ(other_read, c.other_read);
		EXPECT_EQ(read_all(other_fd()), c.next_read);
		hostk::close_all();
	}
}

// The string a read took is handed out by that read and no other: of two
// reads that both took it before either delivered it, the one that
// delivers second returns 0 and logs what a read of an empty buffer logs.
TEST_F(HeldRead, OfTwoReadsOfOneStringOnlyOneDeliversIt)
{
	std::string other_read;
	const Outcome o = read_held_while({[&](int) {
		hostk::clear_log();
		other_read = read_all(other_fd());
		return true;
	}});

	EXPECT_EQ(other_read, kHeld);
	EXPECT_EQ(o.held_result, 0);
	const auto lines = hostk::log_lines();
	ASSERT_GE(lines.size(), 2U);
	EXPECT_EQ(lines.back(), "event_read: read to user , count:0, *f_pos:0");
}

// The read's copy faults after waiting (the page's owner gave up): the
// read fails as any failed copy does and takes nothing from anyone.
TEST_F(HeldRead, AHeldCopyThatFailsLosesNothing)
{
	struct Case {
		const char *name;
		std::vector<Call> calls;
		std::string next_read;
	};
	const Case cases[] = {
		{"no other call", {}, kHeld},
		{"a report meanwhile", {report}, kHeld},
		{"a status write meanwhile", {status_write}, "speaker_status=on"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		hostk::clear_log();
		const Outcome o = read_held_while(c.calls, true);

		EXPECT_TRUE(o.finished_while_held);
		EXPECT_EQ(o.held_result, -22);
		EXPECT_TRUE(log_has("event_read: copy to user failed!"));
		EXPECT_EQ(read_all(other_fd()), c.next_read);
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
