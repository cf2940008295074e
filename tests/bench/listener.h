// SPDX-License-Identifier: GPL-2.0
// The benchmark's uevent listener: drains the kernel's uevent socket on a
// thread of its own (pinned to CPU 0) and counts the change uevents of our
// device, so that every batch can be checked against the uevents it should
// have sent. While a latency probe is armed it also records how long after
// the probe's start the next uevent of ours arrived.
#ifndef SENSOREVENT_BENCH_LISTENER_H
#define SENSOREVENT_BENCH_LISTENER_H

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

inline long long now_ns()
{
	using steady = std::chrono::steady_clock;
	return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

[[noreturn]] inline void die(const char *what)
{
	std::printf("bench: %s: %s\n", what, std::strerror(errno));
	std::exit(1);
}

// CPU 0 is the listener's; the calls run on CPU 1, and writer thread t on
// CPU 1 + t, so that no writer shares a CPU with the listener or another
// writer (the bench boots five CPUs for that). With fewer CPUs they share.
inline void pin_to(int cpu)
{
	const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(static_cast<int>(cpu % online), &set);
	::sched_setaffinity(0, sizeof(set), &set);
}

class listener final {
  public:
	explicit listener(const char *header) : header_(header)
	{
		fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
		if (fd_ < 0)
			die("uevent socket");
		int size = 64 << 20;
		if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
			die("SO_RCVBUFFORCE");
		sockaddr_nl addr = {};
		addr.nl_family = AF_NETLINK;
		addr.nl_groups = 1;
		if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
			die("bind uevent socket");
		thread_ = std::thread([this] { run(); });
	}
	~listener()
	{
		stop_ = true;
		thread_.join();
		::close(fd_);
	}
	listener(const listener &) = delete;
	listener &operator=(const listener &) = delete;

	[[nodiscard]] long received() const { return ours_.load(); }
	[[nodiscard]] long overruns() const { return overruns_.load(); }

	// How long a wait for the listener may take: it lags by milliseconds,
	// by seconds when the host starves the guest's CPUs; the bound is for a
	// listener that stopped.
	static constexpr long long LISTENER_PATIENCE_NS = 60'000'000'000LL;

	// Waits until at least want uevents of ours have arrived in all (the
	// kernel queued them before the calls returned; the listener may lag).
	bool wait_for(long want) const
	{
		const long long deadline = now_ns() + LISTENER_PATIENCE_NS;
		while (ours_.load() < want) {
			if (now_ns() > deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
		return true;
	}

	// Arms the probe at the current time; the next uevent of ours disarms
	// it and leaves the elapsed time in the samples.
	void arm() { armed_at_.store(now_ns()); }
	void wait_disarmed() const
	{
		const long long deadline = now_ns() + LISTENER_PATIENCE_NS;
		while (armed_at_.load() != 0 && now_ns() < deadline)
			std::this_thread::yield();
	}
	std::vector<double> take_samples()
	{
		std::vector<double> out;
		out.swap(samples_);
		return out;
	}

  private:
	void run()
	{
		pin_to(0);
		std::vector<char> buf(16384);
		pollfd pfd = {fd_, POLLIN, 0};
		while (!stop_) {
			if (::poll(&pfd, 1, 50) <= 0)
				continue;
			for (;;) {
				ssize_t n = ::recv(fd_, buf.data(), buf.size() - 1, MSG_DONTWAIT);
				if (n < 0 && errno == ENOBUFS) {
					++overruns_;
					continue;
				}
				if (n <= 0)
					break;
				buf[static_cast<std::size_t>(n)] = '\0';
				if (std::strcmp(buf.data(), header_) != 0)
					continue;
				const long long armed = armed_at_.load();
				if (armed != 0) {
					samples_.push_back(static_cast<double>(now_ns() - armed) / 1000.0);
					armed_at_.store(0);
				}
				++ours_;
			}
		}
	}

	const char *header_;
	int fd_ = -1;
	std::thread thread_;
	std::atomic<bool> stop_{false};
	std::atomic<long> ours_{0};
	std::atomic<long> overruns_{0};
	std::atomic<long long> armed_at_{0};
	std::vector<double> samples_; // written by the listener thread only while armed
};

} // namespace bench

#endif
