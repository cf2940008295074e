// SPDX-License-Identifier: GPL-2.0
// The 32-bit side of the kernel fuzzer: a 32-bit ARM process whose ioctls
// reach the driver through the kernel's compat entry. The fuzzer starts it
// once and sends it requests over a socket: an open file of the device (as
// SCM_RIGHTS), the command, its argument or an info string with where to
// put it, and optionally a fault point to fail. The helper makes the ioctl
// under its own coverage trace and answers with the result and the
// module's PCs it ran.
//
// Usage: sensorevent-kfuzz32 SOCKET_FD
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>

#include "tests/kfuzz/kcov.h"

using namespace kfuzz;

namespace {

constexpr std::size_t KCOV_WORDS = 1 << 18;

// Two readable pages, then one that faults: an info area placed at the
// edge runs into it.
struct pages {
	char *base = nullptr;
	std::size_t page = 0;
	pages()
	{
		page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
		void *p = ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			return;
		base = static_cast<char *>(p);
		::mprotect(base + 2 * page, page, PROT_NONE);
	}
	[[nodiscard]] char *edge() const { return base + 2 * page; }
};

// The 32-bit argument of an info command for the request.
std::uint32_t info_argument(const pages &mem, const compat_request &req)
{
	std::uint32_t len = req.len < sizeof(req.str) ? req.len : sizeof(req.str);
	switch (static_cast<info_place>(req.arg)) {
	case info_place::area: {
		char *area = mem.base;
		std::memset(area, 0, 1024);
		std::memcpy(area, req.str, len);
		return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(area));
	}
	case info_place::page_edge: {
		// The string's bytes (its NUL only if it came with one) end at
		// the faulting page.
		char *at = mem.edge() - len;
		std::memcpy(at, req.str, len);
		return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at));
	}
	case info_place::bad_address:
		break;
	}
	// The faulting page itself, or address 0, or the top of the 32-bit
	// space (beyond what a compat task may map).
	static const std::uint32_t bad[] = {0, 0xfffff000U, 0xffffffffU};
	std::uint32_t pick = len ? static_cast<unsigned char>(req.str[0]) % 4 : 0;
	return pick == 3 ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(mem.edge())) : bad[pick];
}

int receive(int sock, compat_request &req)
{
	char control[CMSG_SPACE(sizeof(int))];
	iovec iov{&req, sizeof(req)};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
	if (n != static_cast<ssize_t>(sizeof(req)))
		return -1;
	cmsghdr *c = CMSG_FIRSTHDR(&msg);
	if (!c || c->cmsg_type != SCM_RIGHTS)
		return -1;
	int fd;
	std::memcpy(&fd, CMSG_DATA(c), sizeof(fd));
	return fd;
}

} // namespace

int main(int argc, char **argv)
{
	static_assert(sizeof(void *) == 4, "this program stands for a 32-bit caller");
	if (argc != 2)
		return 2;
	int sock = std::atoi(argv[1]);
	kcov cov(KCOV_WORDS);
	pages mem;
	int fail_nth = ::open("/proc/thread-self/fail-nth", O_RDWR | O_CLOEXEC);
	if (!cov.ok() || !mem.base)
		return 1;

	static compat_request req;
	static compat_reply reply;
	for (;;) {
		int fd = receive(sock, req);
		if (fd < 0)
			return 0; // the fuzzer is gone
		std::uint32_t arg =
			static_cast<compat_op>(req.op) == compat_op::info ? info_argument(mem, req) : req.arg;
		std::string nth = std::to_string(req.fail_nth);
		if (req.fail_nth && fail_nth >= 0 && ::pwrite(fail_nth, nth.data(), nth.size(), 0) < 0)
			req.fail_nth = 0;
		cov.reset();
		long r = ::syscall(SYS_ioctl, fd, req.cmd, arg);
		int err = errno;
		std::size_t n = cov.count();
		if (req.fail_nth && fail_nth >= 0 && ::pwrite(fail_nth, "0", 1, 0) < 0) {
			// Refused only by the fault it used up: the counter is 0.
		}
		::close(fd);

		reply.value = static_cast<std::int32_t>(r);
		reply.err = r == -1 ? err : 0;
		reply.count = 0;
		for (std::size_t i = 0; i < n && reply.count < COMPAT_MAX_PCS; ++i) {
			std::uint64_t pc = cov.pc(i);
			if (pc >= req.text_start && pc < req.text_end)
				reply.pcs[reply.count++] = pc;
		}
		std::size_t size = offsetof(compat_reply, pcs) + reply.count * sizeof(reply.pcs[0]);
		if (::send(sock, &reply, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
			return 0;
	}
}
