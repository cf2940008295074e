// SPDX-License-Identifier: GPL-2.0
// The kernel's coverage of this thread's own system calls (CONFIG_KCOV,
// /sys/kernel/debug/kcov): the return address of every coverage call the
// kernel and its modules ran for the thread, in the order they ran. Used by
// the 64-bit fuzzer and by its 32-bit helper alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kfuzz {

// The 64-bit encodings of include/uapi/linux/kcov.h. kcov's compat entry is
// its ioctl entry, so a 32-bit caller passes the same numbers (its own
// _IOR would encode a 4-byte unsigned long).
inline constexpr unsigned long KCOV_INIT_TRACE = 0x80086301UL;
inline constexpr unsigned long KCOV_ENABLE = 0x6364UL;
inline constexpr unsigned long KCOV_DISABLE = 0x6365UL;
inline constexpr unsigned long KCOV_TRACE_PC = 0;

// One trace buffer, enabled for the thread that created it.
class kcov final {
  public:
	// words: the buffer's size in 64-bit words, the first of which counts
	// the PCs behind it.
	explicit kcov(std::size_t words) : words_(words)
	{
		fd_ = ::open("/sys/kernel/debug/kcov", O_RDWR | O_CLOEXEC);
		if (fd_ < 0 || ::ioctl(fd_, KCOV_INIT_TRACE, words_) != 0)
			return;
		void *p = ::mmap(nullptr, words_ * sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
		if (p == MAP_FAILED)
			return;
		area_ = static_cast<volatile std::uint64_t *>(p);
		enabled_ = ::ioctl(fd_, KCOV_ENABLE, KCOV_TRACE_PC) == 0;
	}
	~kcov()
	{
		if (enabled_)
			::ioctl(fd_, KCOV_DISABLE, 0);
		if (area_)
			::munmap(const_cast<std::uint64_t *>(area_), words_ * sizeof(std::uint64_t));
		if (fd_ >= 0)
			::close(fd_);
	}
	kcov(const kcov &) = delete;
	kcov &operator=(const kcov &) = delete;

	[[nodiscard]] bool ok() const { return enabled_; }

	// Forget what was traced so far.
	void reset() { __atomic_store_n(&area_[0], 0, __ATOMIC_RELAXED); }

	// The PCs traced since the last reset; a full buffer keeps the first.
	[[nodiscard]] std::size_t count() const
	{
		std::uint64_t n = __atomic_load_n(&area_[0], __ATOMIC_RELAXED);
		return n < words_ - 1 ? static_cast<std::size_t>(n) : words_ - 1;
	}
	[[nodiscard]] std::uint64_t pc(std::size_t i) const { return area_[i + 1]; }

  private:
	std::size_t words_;
	int fd_ = -1;
	volatile std::uint64_t *area_ = nullptr;
	bool enabled_ = false;
};

// The messages between the fuzzer and its 32-bit helper, over a
// SOCK_SEQPACKET pair; the request carries the open file as SCM_RIGHTS.
// Layout-stable on both sides: fixed-width fields only.
enum class compat_op : std::uint32_t { ioctl_arg = 0, info = 1 };

// Where the helper puts the 1024 bytes an info command reads.
enum class info_place : std::uint32_t { area = 0, page_edge = 1, bad_address = 2 };

struct compat_request {
	std::uint32_t op;	  // compat_op
	std::uint32_t cmd;	  // the ioctl command
	std::uint32_t arg;	  // ioctl_arg: the 32-bit argument; info: the info_place
	std::uint32_t fail_nth;	  // 0, or the fault point of the ioctl to fail
	std::uint64_t text_start; // the module's code: which PCs to send back
	std::uint64_t text_end;
	std::uint32_t len; // bytes of str used
	std::uint32_t reserved;
	char str[1024];
};

inline constexpr std::size_t COMPAT_MAX_PCS = 4096;

struct compat_reply {
	std::int32_t value; // the ioctl's result
	std::int32_t err;   // its errno when it failed
	std::uint32_t count;
	std::uint32_t reserved;
	std::uint64_t pcs[COMPAT_MAX_PCS]; // the module's PCs, in the order run
};

} // namespace kfuzz
