// SPDX-License-Identifier: GPL-2.0
// A read whose destination is a page that userfaultfd holds: the read's
// copy to user memory waits in the kernel until the test releases the
// page (UFFDIO_COPY), as it would on a FUSE file's page or any page whose
// fault takes as long as someone else likes. Meanwhile a second read of
// the same string, an info command, a status write and an unbind of the
// device must each finish, in a bound far above what they take on the
// slowest of our kernels; the second read gets nothing and writes nothing,
// the held read gets what it took, and the string sent meanwhile is there
// for the next.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <linux/userfaultfd.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>

#include "user_page_tests.h"

namespace guest {
namespace {

using clock_type = std::chrono::steady_clock;

// A call that waits longer than this waits for the held read.
constexpr auto CALL_BOUND = std::chrono::seconds(10);
constexpr const char *HELD = "tof_status=on";
constexpr const char *INFO = "calibration=done";
constexpr const char *STATUS = "speaker_status=on";

// One anonymous page registered with userfaultfd for missing-page faults:
// the first touch of it, by a user access or by the kernel's copy to it,
// waits until release() fills it.
class held_page final {
  public:
	held_page()
	{
		page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
		uffd_ = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
		if (uffd_ < 0) {
			why_ = format("userfaultfd: %s", std::strerror(errno));
			return;
		}
		uffdio_api api = {};
		api.api = UFFD_API;
		if (::ioctl(uffd_, UFFDIO_API, &api) != 0) {
			why_ = format("UFFDIO_API: %s", std::strerror(errno));
			return;
		}
		void *p = ::mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED) {
			why_ = format("mmap: %s", std::strerror(errno));
			return;
		}
		addr_ = static_cast<char *>(p);
		uffdio_register reg = {};
		reg.range.start = reinterpret_cast<unsigned long>(addr_);
		reg.range.len = page_;
		reg.mode = UFFDIO_REGISTER_MODE_MISSING;
		if (::ioctl(uffd_, UFFDIO_REGISTER, &reg) != 0) {
			why_ = format("UFFDIO_REGISTER: %s", std::strerror(errno));
			return;
		}
		fill_.assign(page_, 0);
		ok_ = true;
	}
	~held_page()
	{
		release();
		if (addr_)
			::munmap(addr_, page_);
		if (uffd_ >= 0)
			::close(uffd_);
	}
	held_page(const held_page &) = delete;
	held_page &operator=(const held_page &) = delete;

	[[nodiscard]] bool ok() const { return ok_; }
	[[nodiscard]] const std::string &why() const { return why_; }
	[[nodiscard]] char *addr() const { return addr_; }
	[[nodiscard]] std::size_t size() const { return page_; }

	// Waits for the fault on the page to be reported: someone touched it
	// and now waits. An event, not a time; the bound only ends a test
	// whose reader never got there.
	bool wait_for_fault()
	{
		pollfd pfd = {uffd_, POLLIN, 0};
		if (::poll(&pfd, 1, 120 * 1000) != 1)
			return false;
		uffd_msg msg = {};
		return ::read(uffd_, &msg, sizeof(msg)) == sizeof(msg) && msg.event == UFFD_EVENT_PAGEFAULT;
	}

	// Fills the page (zeros): the waiting access goes on.
	bool release()
	{
		if (!ok_ || released_)
			return released_;
		uffdio_copy copy = {};
		copy.dst = reinterpret_cast<unsigned long>(addr_);
		copy.src = reinterpret_cast<unsigned long>(fill_.data());
		copy.len = page_;
		released_ = ::ioctl(uffd_, UFFDIO_COPY, &copy) == 0;
		return released_;
	}

  private:
	std::size_t page_ = 0;
	int uffd_ = -1;
	char *addr_ = nullptr;
	bool ok_ = false;
	bool released_ = false;
	std::string why_;
	std::vector<char> fill_;
};

// A call on a thread of its own, timed from its start to its end.
class timed_call final {
  public:
	timed_call(const char *name, std::function<result()> fn) : name_(name)
	{
		start_ = clock_type::now();
		thread_ = std::thread([this, fn = std::move(fn)] {
			result r = fn();
			std::lock_guard guard(lock_);
			result_ = r;
			end_ = clock_type::now();
			done_ = true;
			changed_.notify_all();
		});
	}
	~timed_call() { join(); }
	timed_call(const timed_call &) = delete;
	timed_call &operator=(const timed_call &) = delete;

	// True when the call ended within bound from now.
	bool wait(std::chrono::steady_clock::duration bound)
	{
		std::unique_lock guard(lock_);
		return changed_.wait_for(guard, bound, [this] { return done_; });
	}
	void join()
	{
		if (thread_.joinable())
			thread_.join();
	}
	[[nodiscard]] const char *name() const { return name_; }
	[[nodiscard]] result value() const { return result_; }
	[[nodiscard]] double millis() const { return std::chrono::duration<double, std::milli>(end_ - start_).count(); }

  private:
	const char *name_;
	std::thread thread_;
	std::mutex lock_;
	std::condition_variable changed_;
	bool done_ = false;
	result result_ = {0, 0};
	clock_type::time_point start_, end_;
};

int open_node()
{
	return ::open(DEVICE_NODE, O_RDWR | O_CLOEXEC);
}

} // namespace

void test_held_read(ledger &ledger, kmsg &log, uevent_listener &listener)
{
	held_page page;
	if (!ledger.check("held read: a page userfaultfd holds", page.ok(), page.why()))
		return;

	const int writer = open_node();
	const int reader = open_node();
	if (::write(writer, HELD, std::strlen(HELD)) != static_cast<ssize_t>(std::strlen(HELD)))
		ledger.check("held read: the string to be read is written", false, std::strerror(errno));
	listener.drain();
	log.mark();

	result held = {0, 0};
	std::thread read_thread([&] { held = raw_read(reader, page.addr(), page.size()); });
	const bool faulted = page.wait_for_fault();
	ledger.check("held read: the read's copy waits on the held page", faulted);

	// First a read of the same string through another file: the held read
	// claimed it before its copy began, so this one delivers nothing and
	// leaves its buffer as it was. Then, in the order that shows a hang: an
	// info command that reaches the notifier, a status write, then remove,
	// which needs the device the notifier holds while it sends.
	const int rival = open_node();
	char rival_buf[64];
	std::memset(rival_buf, '#', sizeof(rival_buf));
	std::vector<std::unique_ptr<timed_call>> calls;
	calls.push_back(std::make_unique<timed_call>("a read through another file",
						     [&] { return sys(::read(rival, rival_buf, sizeof(rival_buf))); }));
	const bool read_in_time = calls.back()->wait(CALL_BOUND);
	info_area area(INFO);
	calls.push_back(std::make_unique<timed_call>("an info command", [&] {
		return sys(::ioctl(writer, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(area.bytes)));
	}));
	const bool info_in_time = calls.back()->wait(CALL_BOUND);
	calls.push_back(std::make_unique<timed_call>(
		"a status write", [&] { return sys(::write(writer, STATUS, std::strlen(STATUS))); }));
	const bool write_in_time = calls.back()->wait(CALL_BOUND);
	calls.push_back(std::make_unique<timed_call>("an unbind", [] {
		return write_sysfs("/sys/bus/platform/drivers/sensorevent/unbind", "sensorevent");
	}));
	const bool unbind_in_time = calls.back()->wait(CALL_BOUND);
	const bool in_time[] = {read_in_time, info_in_time, write_in_time, unbind_in_time};

	const bool released = page.release();
	read_thread.join();
	for (auto &call : calls)
		call->join();
	ledger.check("held read: UFFDIO_COPY releases the page", released, std::strerror(errno));

	const long expected[] = {0, 0, static_cast<long>(std::strlen(STATUS)), 11};
	for (std::size_t i = 0; i < calls.size(); ++i) {
		const timed_call &c = *calls[i];
		ledger.note(format("held read: %s took %.1f ms while the read was held%s", c.name(), c.millis(),
				   in_time[i] ? "" : " (ended only once the page was released)"));
		ledger.check(format("held read: %s ends while a read's copy is held (bound %lld s)", c.name(),
				    static_cast<long long>(CALL_BOUND.count())),
			     in_time[i],
			     format("still waiting after %lld s; it ended %.1f ms after it began, once the page was "
				    "released",
				    static_cast<long long>(CALL_BOUND.count()), c.millis()));
		ledger.check(format("held read: %s succeeds", c.name()), c.value().is(expected[i]),
			     "gave " + c.value().str());
	}

	// What each reader gets: the held read its string, the next the last
	// string sent meanwhile.
	ledger.check("held read: once released, the read delivers the string it took",
		     held.is(static_cast<long>(std::strlen(HELD))) &&
			     std::string(page.addr(), std::strlen(HELD)) == HELD,
		     "gave " + held.str() + ", " + quote(std::string(page.addr(), std::strlen(HELD))));
	ledger.check("held read: the read that came second wrote nothing into its buffer",
		     std::string(rival_buf, sizeof(rival_buf)) == std::string(sizeof(rival_buf), '#'),
		     quote(std::string(rival_buf, sizeof(rival_buf))));
	::close(rival);
	char next[64] = {};
	result after = sys(::pread(writer, next, sizeof(next), 0));
	ledger.check("held read: the next read delivers the last string sent while it was held",
		     after.is(static_cast<long>(std::strlen(STATUS))) && std::string(next) == STATUS,
		     "gave " + after.str() + ", " + quote(next));
	std::vector<std::string> sent;
	for (const uevent &ev : listener.ours(1000)) {
		for (const std::string &v : extra_vars(ev))
			sent.push_back(v);
	}
	ledger.check("held read: listeners heard the info string and the status, in that order",
		     sent == std::vector<std::string>{INFO, STATUS}, join(sent));
	::close(reader);
	::close(writer);

	result bound = write_sysfs("/sys/bus/platform/drivers/sensorevent/bind", "sensorevent");
	ledger.check("held read: the device binds again", bound.is(11) && exists(DEVICE_NODE), "gave " + bound.str());
}

} // namespace guest
