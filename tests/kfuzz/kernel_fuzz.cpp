// SPDX-License-Identifier: GPL-2.0
// Coverage-guided fuzzing of the real module inside the guest: libFuzzer
// runs in user space, and each input becomes a short sequence of calls on
// /dev/sensorevent and the driver's sysfs files (tests/kfuzz/ops.h). The
// guide is the module's own code: the kernel's coverage trace of this
// thread (kcov.h), cut to the module's code (.text and the functions
// with a section of their own), lands in libFuzzer's extra counters, one
// counter per instruction word and one per pair of module PCs run one
// after the other. Every input starts from the same state: no file open,
// the device bound, the event buffer empty.
//
// After each input the kernel log is read: any report of the kernel or its
// checkers (KASAN, lockdep, UBSAN, WARN, BUG, kCFI, hung task) aborts the
// run, and libFuzzer saves the input as a crash.
//
// The environment says where things are:
//   KFUZZ_MODULE    the sensorevent.ko to reload at start (init and exit
//                   run under the trace)
//   KFUZZ_HELPER    the 32-bit helper (compat_helper.cpp)
//   KFUZZ_COVERAGE  a file that gets one line per module PC first reached:
//                   "SECTION OFFSET" (hex, the coverage call's own address)
//   KFUZZ_CURRENT   the input under test is written there before it runs
//   KFUZZ_CORE_REPORTS  reports wholly in the core kernel are appended here
//   KFUZZ_SEEDS     write the seed inputs into this folder and exit
//   KFUZZ_REPORT_TEST  a module that makes the kernel report (test_ubsan):
//                   loaded once at start to show the log check catches it
//   KFUZZ_VERBOSE   1: each operation and its result on stderr
//   KFUZZ_DIE_AT    N:panic or N:segv: the Nth input ends the run on
//                   purpose, the kernel panicking (test_ubsan's UBSAN
//                   reports with panic_on_warn set) or the
//                   fuzzer dying of SIGSEGV, so that the host shows how it
//                   tells such deaths apart and what it keeps of them
//
// Each input is also kept in one page of memory (current_input.h) before
// it runs: a guest that panics or hangs leaves it in its RAM, which the
// host reads once QEMU has exited.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sensorevent/events.h"
#include "tests/kfuzz/current_input.h"
#include "tests/kfuzz/kcov.h"
#include "tests/kfuzz/kernel_log.h"
#include "tests/kfuzz/module_sections.h"
#include "tests/kfuzz/ops.h"
#include "tests/kfuzz/seeds.h"

using namespace kfuzz;

namespace {

constexpr const char *DEVICE_NODE = "/dev/sensorevent";
constexpr const char *MODULE_NAME = "sensorevent";
constexpr const char *BIND = "/sys/bus/platform/drivers/sensorevent/bind";
constexpr const char *UNBIND = "/sys/bus/platform/drivers/sensorevent/unbind";
constexpr const char *BOUND = "/sys/bus/platform/devices/sensorevent/driver";
constexpr const char *PLATFORM_DEVICE = "sensorevent";
// The guest's tree has a second matching node, which the driver refuses.
constexpr const char *SECOND_DEVICE = "sensorevent2";
constexpr const char *SECOND_BOUND = "/sys/bus/platform/devices/sensorevent2/driver";
constexpr const char *MODULE_DIR = "/sys/module/sensorevent";

constexpr std::size_t KCOV_WORDS = 1 << 19;
constexpr std::size_t PC_COUNTERS = 1 << 14;
constexpr std::size_t EDGE_COUNTERS = 1 << 14;
constexpr std::size_t MAX_STRING = 2100;

// libFuzzer reads these after each input as its coverage.
__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t g_counters[PC_COUNTERS + EDGE_COUNTERS];

bool g_verbose = false;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fputs("kfuzz: ", stderr);
	std::vfprintf(stderr, fmt, ap);
	std::fputc('\n', stderr);
	va_end(ap);
}

[[noreturn]] void die(const char *what)
{
	say("%s: %s", what, std::strerror(errno));
	std::exit(1);
}

std::string env(const char *name, const char *fallback = "")
{
	const char *v = std::getenv(name);
	return v ? v : fallback;
}

long write_file(const char *path, const std::string &value)
{
	int fd = ::open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	long r = ::write(fd, value.data(), value.size());
	::close(fd);
	return r;
}

section g_text(".text");
section g_init(".init.text");
section g_exit(".exit.text");
// The module's other code (other_code_sections), counted behind .text: a
// PC there is as much the module's as one in .text. Located with each
// load; a failed load leaves them nowhere.
std::vector<section> g_other;
bool g_other_located = false;
int g_coverage_fd = -1;
kcov *g_kcov = nullptr;

// A module PC run for the first time: one line in the coverage file. The
// trace holds return addresses; the line names the call before it.
void note_reached(section &s, std::uint64_t pc)
{
	std::uint64_t word = (pc - s.start) / 4;
	if (s.reached[word])
		return;
	s.reached[word] = true;
	if (g_coverage_fd >= 0) {
		char line[64];
		int n = std::snprintf(line, sizeof(line), "%s 0x%llx\n", s.name.c_str(),
				      static_cast<unsigned long long>(pc - s.start - 4));
		if (::write(g_coverage_fd, line, static_cast<std::size_t>(n)) != n) {
			// A lost line costs a figure, not the run.
		}
	}
}

// This input's module PCs into libFuzzer's counters.
std::uint64_t g_prev_pc = 0;

// The section of the module's code that holds pc, and pc's word in the
// counters of all of it: .text's words, then each other section's behind
// them. nullptr when pc is none of the module's code.
section *code_of(std::uint64_t pc, std::uint64_t *word)
{
	if (g_text.holds(pc)) {
		*word = (pc - g_text.start) / 4;
		return &g_text;
	}
	if (!g_other_located)
		return nullptr;
	std::uint64_t behind = g_text.size / 4 + 1;
	for (section &s : g_other) {
		if (s.holds(pc)) {
			*word = behind + (pc - s.start) / 4;
			return &s;
		}
		behind += s.size / 4 + 1;
	}
	return nullptr;
}

void count_pc(std::uint64_t pc)
{
	std::uint64_t word = 0;
	section *s = code_of(pc, &word);
	if (!s)
		return;
	note_reached(*s, pc);
	std::uint8_t &c = g_counters[word % PC_COUNTERS];
	if (c < 255)
		++c;
	std::uint64_t prev = 0;
	if (!code_of(g_prev_pc, &prev))
		prev = (g_prev_pc - g_text.start) / 4;
	std::uint64_t edge = (word * 0x9E3779B1ULL) ^ prev;
	std::uint8_t &e = g_counters[PC_COUNTERS + edge % EDGE_COUNTERS];
	if (e < 255)
		++e;
	g_prev_pc = pc;
}

// Init and exit code: counters of their own, behind any .text.
constexpr std::size_t INIT_COUNTERS = 64;

void count_other(section &s, std::uint64_t pc, std::size_t behind)
{
	note_reached(s, pc);
	std::uint8_t &c = g_counters[PC_COUNTERS - 1 - behind - ((pc - s.start) / 4) % INIT_COUNTERS];
	if (c < 255)
		++c;
}

void drain_trace()
{
	std::size_t n = g_kcov->count();
	for (std::size_t i = 0; i < n; ++i)
		count_pc(g_kcov->pc(i));
	g_kcov->reset();
}

kernel_log *g_log = nullptr;

// User memory for the calls: two writable pages, a page that faults, a
// read-only page. Strings placed at the edge end where the fault begins.
struct user_memory {
	char *base = nullptr;
	std::size_t page = 0;

	void map()
	{
		page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
		void *p = ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			die("mmap");
		base = static_cast<char *>(p);
		std::memcpy(base + 3 * page, "tof_status=on", 14);
		::mprotect(base + 2 * page, page, PROT_NONE);
		::mprotect(base + 3 * page, page, PROT_READ);
	}
	[[nodiscard]] char *edge() const { return base + 2 * page; }
	[[nodiscard]] char *read_only() const { return base + 3 * page; }
	[[nodiscard]] std::size_t room() const { return 2 * page; }
};

user_memory g_mem;

// Addresses a call cannot use: null, the faulting page, the top of user
// space, beyond it, the kernel's, the last bytes of the address space.
std::uint64_t bad_address(reader &in)
{
	const std::uint64_t table[] = {
		0,
		1,
		reinterpret_cast<std::uintptr_t>(g_mem.edge()),
		0x0000fffffffff000ULL,
		1ULL << 48,
		0xffff800008000000ULL,
		~0ULL - 0xfff,
		reinterpret_cast<std::uintptr_t>(g_mem.edge()) - 1,
	};
	return table[in.byte() % (sizeof(table) / sizeof(table[0]))];
}

// A count: the lengths that matter here, or any 32-bit value.
std::uint64_t count_of(reader &in)
{
	static const std::uint64_t table[] = {0,   1,	 4,    13,   14,   17,	 18,	19,    23,
					      100, 1023, 1024, 1025, 2000, 4096, 65536, ~0ULL, 1ULL << 31};
	std::uint8_t b = in.byte();
	constexpr std::size_t n = sizeof(table) / sizeof(table[0]);
	return b < n ? table[b] : in.number(4);
}

std::int64_t offset_of(reader &in)
{
	static const std::int64_t table[] = {0, 1, 13, 100, 1000, 1023, 1024, 1025, INT64_MAX, -1, 1LL << 32};
	std::uint8_t b = in.byte();
	constexpr std::size_t n = sizeof(table) / sizeof(table[0]);
	return b < n ? table[b] : static_cast<std::int64_t>(in.number(4));
}

std::uint64_t argument_of(reader &in)
{
	const std::uint64_t table[] = {0,
				       1,
				       ~0ULL,
				       1ULL << 63,
				       reinterpret_cast<std::uintptr_t>(g_mem.base),
				       reinterpret_cast<std::uintptr_t>(g_mem.edge()),
				       0x7fffffff};
	std::uint8_t b = in.byte();
	constexpr std::size_t n = sizeof(table) / sizeof(table[0]);
	if (b < n)
		return table[b];
	// Any other value, but never an address of this program's: the VFS
	// answers a few commands for every file itself, and FIGETBSZ writes an
	// int wherever its argument points. Below the first page that can be
	// mapped, in the kernel's half, beyond user space, or in our pages.
	std::uint64_t v = in.number(8);
	switch (v & 3) {
	case 0:
		return (v >> 2) & 0xfff;
	case 1:
		return v | (1ULL << 63);
	case 2:
		return (v >> 2) | (1ULL << 48);
	default:
		return reinterpret_cast<std::uintptr_t>(g_mem.base) + (v >> 2) % g_mem.room();
	}
}

// The same for the 32-bit helper, whose own addresses are 32-bit: the
// values that matter, or one below the first page that can be mapped.
std::uint32_t compat_argument_of(reader &in)
{
	static const std::uint32_t table[] = {0, 1, 0xffffffffU, 0x80000000U, 0xfffff000U};
	std::uint8_t b = in.byte();
	constexpr std::size_t n = sizeof(table) / sizeof(table[0]);
	return b < n ? table[b] : static_cast<std::uint32_t>(in.number(2) & 0xfff);
}

// Commands next to the two the driver knows: another direction, size,
// number or type, and a few the VFS knows for every file.
std::uint32_t command_of(reader &in)
{
	static const std::uint32_t table[] = {
		SENSOREVENT_REPORT_EVENT,
		SENSOREVENT_INFO_EVENT,
		0x80084E01,
		0x40084E02,
		0x00004E01,
		0xC0044E01,
		0xC0104E02,
		0xC0084E03,
		0xC0084F01,
		0xC0084E00,
		0,
		0xFFFFFFFF,
		0x5401,
		0x541B,
		0x5421,
	};
	std::uint8_t b = in.byte();
	constexpr std::size_t n = sizeof(table) / sizeof(table[0]);
	return b < n ? table[b] : static_cast<std::uint32_t>(in.number(4));
}

// The 32-bit helper and the socket to it.
int g_helper_sock = -1;
pid_t g_helper = -1;

void start_helper(const std::string &path)
{
	if (path.empty())
		return;
	int sv[2];
	if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
		die("socketpair");
	g_helper = ::fork();
	if (g_helper == 0) {
		::fcntl(sv[1], F_SETFD, 0);
		std::string fd = std::to_string(sv[1]);
		::execl(path.c_str(), path.c_str(), fd.c_str(), static_cast<char *>(nullptr));
		::_exit(127);
	}
	::close(sv[1]);
	g_helper_sock = sv[0];
}

// One ioctl through the compat entry, by the helper, on our open file.
long compat_call(int fd, compat_request &req)
{
	if (g_helper_sock < 0 || fd < 0)
		return -1;
	req.text_start = g_text.start;
	req.text_end = g_text.start + g_text.size;
	for (const section &s : g_other) {
		if (!g_other_located)
			break;
		req.text_start = std::min(req.text_start, s.start);
		req.text_end = std::max(req.text_end, s.start + s.size);
	}
	char control[CMSG_SPACE(sizeof(int))] = {};
	iovec iov{&req, sizeof(req)};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	cmsghdr *c = CMSG_FIRSTHDR(&msg);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int));
	std::memcpy(CMSG_DATA(c), &fd, sizeof(fd));
	// libFuzzer's timer (SIGALRM, without SA_RESTART) may interrupt the
	// wait: go on waiting.
	ssize_t sent;
	do
		sent = ::sendmsg(g_helper_sock, &msg, MSG_NOSIGNAL);
	while (sent < 0 && errno == EINTR);
	if (sent != static_cast<ssize_t>(sizeof(req))) {
		say("the 32-bit helper is gone");
		std::abort();
	}
	static compat_reply reply;
	ssize_t n;
	do
		n = ::recv(g_helper_sock, &reply, sizeof(reply), 0);
	while (n < 0 && errno == EINTR);
	if (n < static_cast<ssize_t>(offsetof(compat_reply, pcs))) {
		say("the 32-bit helper did not answer");
		std::abort();
	}
	drain_trace(); // our own part: sending the file, waiting
	std::uint64_t prev = g_prev_pc;
	g_prev_pc = 0;
	for (std::uint32_t i = 0; i < reply.count && i < COMPAT_MAX_PCS; ++i)
		count_pc(reply.pcs[i]);
	g_prev_pc = prev;
	errno = reply.err;
	return reply.value;
}

// The state every input starts from, and what one input changes.
int g_slots[SLOT_COUNT] = {-1, -1, -1, -1};
int g_fail_nth = -1;

bool bound()
{
	return ::access(BOUND, F_OK) == 0;
}

// Clear the event buffer: a fresh reader takes whatever it holds.
void empty_buffer()
{
	int fd = ::open(DEVICE_NODE, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	static char sink[ENVP_LENTH + 1];
	if (::read(fd, sink, sizeof(sink)) < 0) {
		// Nothing to take.
	}
	::close(fd);
}

bool load_module(unsigned int nth);

void reset_state()
{
	for (int &fd : g_slots) {
		if (fd >= 0)
			::close(fd);
		fd = -1;
	}
	// A load may be interrupted (libFuzzer's timer): try again.
	for (int i = 0; i < 3 && ::access(MODULE_DIR, F_OK) != 0; ++i) {
		if (!load_module(0))
			say("load at reset failed: %s", std::strerror(errno));
	}
	if (::access(SECOND_BOUND, F_OK) == 0 && write_file(UNBIND, SECOND_DEVICE) < 0)
		say("unbind of %s at reset failed: %s", SECOND_DEVICE, std::strerror(errno));
	if (!bound() && write_file(BIND, PLATFORM_DEVICE) < 0)
		say("bind at reset failed: %s", std::strerror(errno));
	empty_buffer();
}

int slot_fd(unsigned int slot)
{
	int &fd = g_slots[slot];
	if (fd < 0)
		fd = ::open(DEVICE_NODE, O_RDWR | O_CLOEXEC);
	return fd;
}

// The fault point the next system call fails, 0 for none. The counter
// counts every fault point of this thread in the kernel, not only the
// call's, until it is cleared: the delivery of a signal meanwhile
// (libFuzzer's timer) must not meet it. Signals wait until it is cleared.
sigset_t g_unarmed_mask;

void arm_fault(unsigned int nth)
{
	if (!nth || g_fail_nth < 0)
		return;
	sigset_t all;
	::sigfillset(&all);
	::pthread_sigmask(SIG_BLOCK, &all, &g_unarmed_mask);
	std::string s = std::to_string(nth);
	if (::pwrite(g_fail_nth, s.data(), s.size(), 0) < 0)
		say("fail-nth: %s", std::strerror(errno));
}

void disarm_fault(unsigned int nth)
{
	if (!nth || g_fail_nth < 0)
		return;
	if (::pwrite(g_fail_nth, "0", 1, 0) < 0) {
		// Refused only by the fault it used up: the counter is 0.
	}
	::pthread_sigmask(SIG_SETMASK, &g_unarmed_mask, nullptr);
}

// Puts s (and a NUL when with_nul) so that it ends at the faulting page.
char *at_edge(const std::string &s, bool with_nul)
{
	std::size_t n = std::min(s.size() + (with_nul ? 1 : 0), g_mem.room());
	char *at = g_mem.edge() - n;
	std::memcpy(at, s.data(), std::min(s.size(), n));
	if (with_nul && n > s.size())
		at[s.size()] = '\0';
	return at;
}

void trace(const char *what, long r)
{
	if (g_verbose)
		say("  %s -> %ld%s%s", what, r, r < 0 ? " " : "", r < 0 ? std::strerror(errno) : "");
}

void op_write(reader &in, int fd, bool variant, unsigned int nth)
{
	std::uint8_t how = in.byte();
	auto where = static_cast<place>(how & 3);
	unsigned int count_mode = (how >> 2) & 3;
	std::uint64_t count = 0;
	if (count_mode == 2)
		count = in.number(2);
	else if (count_mode == 3)
		count = count_of(in);
	std::uint64_t bad = where == place::bad_address ? bad_address(in) : 0;
	std::int64_t offset = variant ? offset_of(in) : 0;
	std::uint8_t filler = in.byte();
	std::string s = in.str(MAX_STRING);
	if (count_mode == 0)
		count = s.size();
	else if (count_mode == 1)
		count = s.size() + 1;

	const char *src = g_mem.base;
	switch (where) {
	case place::normal:
		std::memset(g_mem.base, filler, g_mem.room());
		std::memcpy(g_mem.base, s.data(), std::min(s.size(), g_mem.room() - 1));
		g_mem.base[std::min(s.size(), g_mem.room() - 1)] = '\0';
		break;
	case place::page_edge:
		src = at_edge(s, count_mode == 1);
		break;
	case place::bad_address:
		src = reinterpret_cast<const char *>(bad);
		break;
	case place::read_only:
		src = g_mem.read_only();
		break;
	}
	arm_fault(nth);
	long r = variant ? ::syscall(SYS_pwrite64, fd, src, count, offset) : ::syscall(SYS_write, fd, src, count);
	disarm_fault(nth);
	trace(variant ? "pwrite" : "write", r);
}

void op_write_raw(reader &in, int fd, unsigned int nth)
{
	std::size_t n = in.number(2) % (g_mem.room() + 1);
	bool edge = in.byte() & 1;
	std::string bytes = in.raw(n);
	const char *src = edge ? at_edge(bytes, false) : g_mem.base;
	if (!edge)
		std::memcpy(g_mem.base, bytes.data(), bytes.size());
	arm_fault(nth);
	long r = ::syscall(SYS_write, fd, src, bytes.size());
	disarm_fault(nth);
	trace("write raw", r);
}

void op_report(reader &in, int fd, unsigned int nth)
{
	std::uint64_t arg = argument_of(in);
	arm_fault(nth);
	long r = ::syscall(SYS_ioctl, fd, SENSOREVENT_REPORT_EVENT, arg);
	disarm_fault(nth);
	trace("report", r);
}

void op_info(reader &in, int fd, unsigned int nth)
{
	std::uint8_t how = in.byte();
	auto where = static_cast<place>(how & 3);
	std::uint64_t bad = where == place::bad_address ? bad_address(in) : 0;
	std::string s = in.str(MAX_STRING);
	const char *area = g_mem.base;
	switch (where) {
	case place::normal:
		std::memset(g_mem.base, 0, ENVP_LENTH + 1);
		std::memcpy(g_mem.base, s.data(), std::min<std::size_t>(s.size(), ENVP_LENTH));
		break;
	case place::page_edge:
		area = at_edge(s, how & 4);
		break;
	case place::bad_address:
		area = reinterpret_cast<const char *>(bad);
		break;
	case place::read_only: {
		// No NUL in the whole area: the string fills it.
		std::string fill = s.empty() ? std::string("A") : s;
		for (std::size_t i = 0; i < ENVP_LENTH + 1; ++i)
			g_mem.base[i] = fill[i % fill.size()] ? fill[i % fill.size()] : 'A';
		break;
	}
	}
	arm_fault(nth);
	long r = ::syscall(SYS_ioctl, fd, SENSOREVENT_INFO_EVENT, area);
	disarm_fault(nth);
	trace("info", r);
}

void op_info_raw(reader &in, int fd, unsigned int nth)
{
	std::string bytes = in.raw(in.number(2) % (ENVP_LENTH + 1));
	std::memset(g_mem.base, 0, ENVP_LENTH + 1);
	std::memcpy(g_mem.base, bytes.data(), bytes.size());
	arm_fault(nth);
	long r = ::syscall(SYS_ioctl, fd, SENSOREVENT_INFO_EVENT, g_mem.base);
	disarm_fault(nth);
	trace("info raw", r);
}

void op_read(reader &in, int fd, bool variant, unsigned int nth)
{
	std::uint64_t count = count_of(in);
	auto where = static_cast<place>(in.byte() & 3);
	char *dst = g_mem.base;
	if (where == place::page_edge)
		dst = g_mem.edge() - 1 - in.byte() % 32;
	else if (where == place::bad_address)
		dst = reinterpret_cast<char *>(bad_address(in));
	else if (where == place::read_only)
		dst = g_mem.read_only();
	std::int64_t offset = variant ? offset_of(in) : 0;
	arm_fault(nth);
	long r = variant ? ::syscall(SYS_pread64, fd, dst, count, offset) : ::syscall(SYS_read, fd, dst, count);
	disarm_fault(nth);
	trace(variant ? "pread" : "read", r);
}

void op_ioctl(reader &in, int fd, unsigned int nth)
{
	std::uint32_t cmd = command_of(in);
	std::uint64_t arg = argument_of(in);
	arm_fault(nth);
	long r = ::syscall(SYS_ioctl, fd, cmd, arg);
	disarm_fault(nth);
	trace("ioctl", r);
}

void op_compat(reader &in, int fd, unsigned int nth)
{
	static compat_request req;
	std::memset(&req, 0, sizeof(req));
	req.fail_nth = nth;
	switch (in.byte() % 3) {
	case 0: {
		req.op = static_cast<std::uint32_t>(compat_op::ioctl_arg);
		req.cmd = SENSOREVENT_REPORT_EVENT;
		req.arg = compat_argument_of(in);
		break;
	}
	case 1: {
		req.op = static_cast<std::uint32_t>(compat_op::info);
		req.cmd = SENSOREVENT_INFO_EVENT;
		std::uint8_t how = in.byte();
		req.arg = how % 3;
		std::string s = in.str(sizeof(req.str) - 1);
		std::memcpy(req.str, s.data(), s.size());
		req.len = static_cast<std::uint32_t>(s.size() + ((how & 4) ? 1 : 0));
		break;
	}
	default:
		req.op = static_cast<std::uint32_t>(compat_op::ioctl_arg);
		req.cmd = command_of(in);
		req.arg = compat_argument_of(in);
		break;
	}
	long r = compat_call(fd, req);
	trace("compat ioctl", r);
}

void op_sysfs(const char *file, bool second, unsigned int nth)
{
	int fd = ::open(file, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	const char *device = second ? SECOND_DEVICE : PLATFORM_DEVICE;
	arm_fault(nth);
	long r = ::write(fd, device, std::strlen(device));
	disarm_fault(nth);
	::close(fd);
	trace(file == BIND ? "bind" : "unbind", r);
}

void op_open(reader &in, unsigned int slot, bool variant, unsigned int nth)
{
	static const int modes[] = {O_RDWR, O_RDONLY, O_WRONLY};
	int mode = modes[(in.byte() + (variant ? 1 : 0)) % 3];
	if (g_slots[slot] >= 0)
		::close(g_slots[slot]);
	arm_fault(nth);
	g_slots[slot] = ::open(DEVICE_NODE, mode | O_CLOEXEC);
	disarm_fault(nth);
	trace("open", g_slots[slot]);
}

constexpr unsigned int MAX_OPS = 32;

// Binding and loading pass many fault points of the kernel's own before
// the driver's: a second byte reaches further.
unsigned int deep_fault(reader &in, unsigned int nth)
{
	return nth ? nth + MAX_FAULT_POINT * in.byte() : 0;
}

bool reload_module(unsigned int nth);

constexpr unsigned int MAX_RELOADS = 2;

void run_input(reader &in)
{
	unsigned int reloads = 0;
	for (unsigned int i = 0; i < MAX_OPS && !in.done(); ++i) {
		std::uint8_t b = in.byte();
		auto k = static_cast<kind>((b & 0x0f) % KIND_COUNT);
		unsigned int slot = (b >> 4) & 3;
		bool variant = b & OP_VARIANT;
		unsigned int nth = (b & OP_FAULT) ? 1 + in.byte() % MAX_FAULT_POINT : 0;
		if (g_verbose) {
			const char *as = variant ? variant_name(k) : "";
			say("op %u: %s%s%s%s, file %u, %s", i, kind_name(k), *as ? " (" : "", as, *as ? ")" : "", slot,
			    nth ? ("fault point " + std::to_string(nth)).c_str() : "no fault");
		}
		g_prev_pc = 0;
		g_kcov->reset();
		switch (k) {
		case kind::open:
			op_open(in, slot, variant, nth);
			break;
		case kind::close:
			if (g_slots[slot] >= 0)
				::close(g_slots[slot]);
			g_slots[slot] = -1;
			break;
		case kind::write:
			op_write(in, slot_fd(slot), variant, nth);
			break;
		case kind::report:
			op_report(in, slot_fd(slot), nth);
			break;
		case kind::info:
			op_info(in, slot_fd(slot), nth);
			break;
		case kind::read:
			op_read(in, slot_fd(slot), variant, nth);
			break;
		case kind::ioctl:
			op_ioctl(in, slot_fd(slot), nth);
			break;
		case kind::unbind:
			op_sysfs(UNBIND, variant, nth);
			break;
		case kind::bind:
			op_sysfs(BIND, variant, deep_fault(in, nth));
			break;
		case kind::reload:
			// A load costs a second under KASAN: two an input reach
			// all that more would.
			if (++reloads <= MAX_RELOADS)
				reload_module(deep_fault(in, nth));
			else
				deep_fault(in, nth);
			break;
		case kind::compat:
			op_compat(in, slot_fd(slot), nth);
			break;
		case kind::write_raw:
			op_write_raw(in, slot_fd(slot), nth);
			break;
		case kind::info_raw:
			op_info_raw(in, slot_fd(slot), nth);
			break;
		}
		drain_trace();
	}
}

int g_core_reports_fd = -1;

void check_log(const char *when)
{
	std::string report = g_log->reports();
	if (report.empty())
		return;
	if (!ours(report)) {
		say("core-kernel report (no frame or task of ours) %s:", when);
		std::fputs(report.c_str(), stderr);
		if (g_core_reports_fd >= 0 && ::write(g_core_reports_fd, report.data(), report.size()) < 0) {
			// It is in the fuzzer's log as well.
		}
		return;
	}
	say("kernel report %s:", when);
	std::fputs(report.c_str(), stderr);
	std::fflush(stderr);
	std::abort(); // libFuzzer saves the input
}

std::string g_module_path;

// libc_sec_dlkm's code: its PCs may stand among ours.
section g_libc_text(".text");

kernel_text g_kernel;
bool g_inference_checked = false;
bool g_inference_ok = false;

// The PCs of a load that failed, mapped by the starts inferred: checked
// once against a load that succeeded, and used only if it agreed.
void count_failed_load(const std::vector<std::uint64_t> &pcs)
{
	if (!g_inference_ok)
		return;
	std::uint64_t skip_end = g_libc_text.start + g_libc_text.size;
	std::uint64_t text = infer_start(g_text, g_kernel, pcs, g_libc_text.start, skip_end);
	std::uint64_t init = infer_start(g_init, g_kernel, pcs, g_libc_text.start, skip_end);
	if (g_verbose)
		say("  the failed load's .text at 0x%llx, .init.text at 0x%llx", static_cast<unsigned long long>(text),
		    static_cast<unsigned long long>(init));
	g_text.start = text ? text : g_text.start;
	g_init.start = init ? init : g_init.start;
	g_other_located = false; // where the last good load had them
	g_prev_pc = 0;
	for (std::uint64_t pc : pcs) {
		if (init && g_init.holds(pc))
			count_other(g_init, pc, 0);
		else if (text)
			count_pc(pc);
	}
}

void check_inference(const std::vector<std::uint64_t> &pcs)
{
	if (g_inference_checked)
		return;
	g_inference_checked = true;
	g_kernel = locate_kernel();
	locate(g_libc_text, "/modules/libc_sec_dlkm.ko", "libc_sec_dlkm");
	std::uint64_t skip_end = g_libc_text.start + g_libc_text.size;
	std::uint64_t text = infer_start(g_text, g_kernel, pcs, g_libc_text.start, skip_end);
	std::uint64_t init = infer_start(g_init, g_kernel, pcs, g_libc_text.start, skip_end);
	g_inference_ok = text == g_text.start && init == g_init.start;
	say("a failed load's PCs %s (inferred .text 0x%llx, .init.text 0x%llx for 0x%llx, 0x%llx)",
	    g_inference_ok ? "are mapped" : "are lost: the inference does not fit a good load",
	    static_cast<unsigned long long>(text), static_cast<unsigned long long>(init),
	    static_cast<unsigned long long>(g_text.start), static_cast<unsigned long long>(g_init.start));
}

// The module's other code sections, where this load put them.
bool locate_other()
{
	static bool listed = false;
	if (!listed) {
		for (const std::string &name : other_code_sections(g_module_path))
			g_other.emplace_back(name);
		listed = true;
	}
	for (section &s : g_other) {
		if (!locate(s, g_module_path, MODULE_NAME))
			return false;
	}
	g_other_located = true;
	return true;
}

// Loads the module under the trace, with the nth fault point of the load
// failed; init code and the probes it runs count as reached. A load that
// fails leaves no sections to map its PCs with: their starts are inferred.
bool load_module(unsigned int nth)
{
	g_other_located = false;
	int fd = ::open(g_module_path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		die(g_module_path.c_str());
	g_kcov->reset();
	arm_fault(nth);
	long r = ::syscall(SYS_finit_module, fd, "", 0);
	disarm_fault(nth);
	::close(fd);
	trace("load", r);
	std::vector<std::uint64_t> pcs;
	for (std::size_t i = 0; i < g_kcov->count(); ++i)
		pcs.push_back(g_kcov->pc(i));
	g_kcov->reset();
	if (r != 0) {
		count_failed_load(pcs);
		return false;
	}
	if (!locate(g_text, g_module_path, MODULE_NAME) || !locate(g_init, g_module_path, MODULE_NAME) ||
	    !locate_other()) {
		// Loaded, but the fault cost it its sections in sysfs (the kernel
		// goes on without them): mapped as a failed load, then loaded
		// again whole.
		count_failed_load(pcs);
		if (::syscall(SYS_delete_module, MODULE_NAME, O_NONBLOCK) != 0)
			die("delete_module sensorevent");
		return load_module(0);
	}
	check_inference(pcs);
	g_prev_pc = 0;
	for (std::uint64_t pc : pcs) {
		if (g_init.holds(pc))
			count_other(g_init, pc, 0);
		else
			count_pc(pc);
	}
	return true;
}

// Unloads the module (refused while a file is open) and loads it again;
// exit code and the removes it runs count as reached.
bool reload_module(unsigned int nth)
{
	if (::access(MODULE_DIR, F_OK) == 0) {
		if (!locate(g_exit, g_module_path, MODULE_NAME) || !locate(g_text, g_module_path, MODULE_NAME))
			die("the module's sections");
		g_kcov->reset();
		long r = ::syscall(SYS_delete_module, MODULE_NAME, O_NONBLOCK);
		trace("unload", r);
		std::size_t n = g_kcov->count();
		for (std::size_t i = 0; i < n; ++i) {
			std::uint64_t pc = g_kcov->pc(i);
			if (g_exit.holds(pc))
				count_other(g_exit, pc, INIT_COUNTERS);
			else
				count_pc(pc);
		}
		g_kcov->reset();
		if (r != 0)
			return true;
	}
	return load_module(nth);
}

// The log check must see a report when there is one: the kernel's own
// test_ubsan module makes several.
void test_report_check(const std::string &ko)
{
	// Between these two lines the console shows the reports on purpose.
	write_file("/dev/kmsg", "<3>kfuzz: test_ubsan reports on purpose: begin\n");
	int fd = ::open(ko.c_str(), O_RDONLY | O_CLOEXEC);
	bool loaded = fd >= 0 && ::syscall(SYS_finit_module, fd, "", 0) == 0;
	if (fd >= 0)
		::close(fd);
	std::string report = g_log->reports();
	if (loaded)
		::syscall(SYS_delete_module, "test_ubsan", O_NONBLOCK);
	write_file("/dev/kmsg", "<3>kfuzz: test_ubsan reports on purpose: end\n");
	g_log->reports();
	// 6.12 opens each UBSAN report with the cut-here line of a WARN.
	static const std::string cut_here = "------------[ cut here ]------------\n";
	std::string first = report.rfind(cut_here, 0) == 0 ? report.substr(cut_here.size()) : report;
	if (loaded && first.rfind("UBSAN: ", 0) == 0)
		std::printf("PASS kernel-fuzz: the log check catches the kernel's own test_ubsan report\n");
	else
		std::printf("FAIL kernel-fuzz: the log check missed test_ubsan (%s)\n",
			    loaded ? report.substr(0, 80).c_str() : "not loaded");
	std::fflush(stdout);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
	g_verbose = env("KFUZZ_VERBOSE") == "1";
	std::string seeds = env("KFUZZ_SEEDS");
	if (!seeds.empty()) {
		if (!write_seeds(seeds))
			die(seeds.c_str());
		say("seeds in %s", seeds.c_str());
		std::exit(0);
	}
	static kernel_log log;
	g_log = &log;
	if (!log.ok())
		die("/dev/kmsg");
	std::string report_test = env("KFUZZ_REPORT_TEST");
	if (!report_test.empty())
		test_report_check(report_test);

	static kcov cov(KCOV_WORDS);
	if (!cov.ok())
		die("kcov");
	g_kcov = &cov;
	std::string coverage = env("KFUZZ_COVERAGE");
	if (!coverage.empty())
		g_coverage_fd = ::open(coverage.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	std::string core_reports = env("KFUZZ_CORE_REPORTS");
	if (!core_reports.empty())
		g_core_reports_fd = ::open(core_reports.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	g_fail_nth = ::open("/proc/thread-self/fail-nth", O_RDWR | O_CLOEXEC);
	g_mem.map();
	g_module_path = env("KFUZZ_MODULE", "/modules/sensorevent.ko");
	if (!reload_module(0))
		die("load sensorevent.ko");
	std::memset(g_counters, 0, sizeof(g_counters));
	say(".text at 0x%llx, %llu bytes", static_cast<unsigned long long>(g_text.start),
	    static_cast<unsigned long long>(g_text.size));
	for (const section &s : g_other)
		say("%s at 0x%llx, %llu bytes", s.name.c_str(), static_cast<unsigned long long>(s.start),
		    static_cast<unsigned long long>(s.size));
	start_helper(env("KFUZZ_HELPER"));
	reset_state();
	check_log("while reloading the module");
	return 0;
}

namespace {

// libFuzzer says "deadly signal" and no more: which signal, where, and at
// what address goes to the log first, then libFuzzer's own handler saves
// the input.
struct sigaction g_libfuzzer_handlers[NSIG];

void name_signal(int sig, siginfo_t *info, void *context)
{
	const auto *uc = static_cast<const ucontext_t *>(context);
	char line[160];
	int n = std::snprintf(line, sizeof(line), "kfuzz: signal %d (code %d) at address 0x%llx, pc 0x%llx\n", sig,
			      info->si_code,
			      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(info->si_addr)),
			      static_cast<unsigned long long>(uc->uc_mcontext.pc));
	if (::write(2, line, static_cast<std::size_t>(n)) < 0) {
		// Nothing better to do in a signal handler.
	}
	const struct sigaction &next = g_libfuzzer_handlers[sig];
	if (next.sa_flags & SA_SIGINFO)
		next.sa_sigaction(sig, info, context);
	else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN)
		next.sa_handler(sig);
	::signal(sig, SIG_DFL);
	::raise(sig);
}

// After libFuzzer has set its handlers: ours in front of them.
void name_signals()
{
	struct sigaction mine = {};
	mine.sa_sigaction = name_signal;
	mine.sa_flags = SA_SIGINFO | SA_ONSTACK;
	for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
		::sigaction(sig, &mine, &g_libfuzzer_handlers[sig]);
}

} // namespace

namespace {

alignas(RECORD_SIZE) current_record g_record;
volatile const std::uint8_t g_record_seed = RECORD_SEED;
std::uint64_t g_sequence = 0;

// The Nth input's death on purpose: "N:panic" or "N:segv".
struct planned_death {
	std::uint64_t at = 0;
	bool panic = false;
};

planned_death death_of(const std::string &s)
{
	planned_death d;
	std::size_t colon = s.find(':');
	if (colon == std::string::npos)
		return d;
	d.at = std::strtoull(s.c_str(), nullptr, 10);
	d.panic = s.substr(colon + 1) == "panic";
	return d;
}

void hex_line(char *out, std::size_t room, const std::uint8_t *data, std::size_t size)
{
	static const char digits[] = "0123456789abcdef";
	std::size_t n = 0;
	for (std::size_t i = 0; i < size && n + 3 < room; ++i) {
		out[n++] = digits[data[i] >> 4];
		out[n++] = digits[data[i] & 15];
	}
	out[n] = '\0';
}

// Says which input dies (the console shows errors and worse), then dies.
void die_on_purpose(const planned_death &d, const std::uint8_t *data, std::size_t size)
{
	static char line[2 * RECORD_DATA + 160];
	int n = std::snprintf(line, sizeof(line), "<3>kfuzz: dying on purpose (%s) with input %llu, %zu bytes: ",
			      d.panic ? "a kernel panic" : "SIGSEGV", static_cast<unsigned long long>(g_sequence),
			      size);
	hex_line(line + n, sizeof(line) - static_cast<std::size_t>(n) - 1, data, std::min(size, RECORD_DATA));
	std::strcat(line, "\n");
	write_file("/dev/kmsg", line);
	if (!d.panic) {
		::raise(SIGSEGV);
		return;
	}
	write_file("/proc/sys/kernel/panic_on_warn", "1");
	const char *ko = "/modules/test_ubsan.ko";
	int fd = ::open(ko, O_RDONLY | O_CLOEXEC);
	if (fd < 0 || ::syscall(SYS_finit_module, fd, "", 0) != 0)
		say("%s did not load: %s", ko, std::strerror(errno));
	say("the kernel did not panic");
	std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	static const bool signals_named = (name_signals(), true);
	(void)signals_named;
	static const planned_death death = death_of(env("KFUZZ_DIE_AT"));
	record_input(g_record, g_record_seed, ++g_sequence, data, size);
	static const std::string current = env("KFUZZ_CURRENT");
	if (!current.empty()) {
		int fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd >= 0) {
			if (::write(fd, data, size) < 0) {
				// Only a hang's report needs it.
			}
			::close(fd);
		}
	}
	if (death.at == g_sequence)
		die_on_purpose(death, data, size);
	reader in(data, size);
	run_input(in);
	reset_state();
	check_log("during the input or the reset after it");
	return 0;
}
