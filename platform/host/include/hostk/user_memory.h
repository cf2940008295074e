// SPDX-License-Identifier: GPL-2.0
// Simulated user address spaces: page-granular mappings, each readable
// and/or writable, backed by host memory. Address 0 is never mapped, and
// every mapping made by map() is followed by an unmapped guard page.
// copy_from_user()/copy_to_user() work on the calling thread's current
// address space (the default one unless a scoped_address_space says else).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hostk {

inline constexpr std::uint64_t page_size = 4096;
inline constexpr std::uint64_t task_size = 1ULL << 48;

enum class prot : unsigned {
	none = 0,
	read = 1,
	write = 2,
	read_write = 3,
};

// How copy_from_user() gets as far as it does into memory that faults.
enum class copy_shape {
	// Every readable byte before the first one that faults is copied.
	exact,
	// As arm64's copy_from_user (arch/arm64/lib/copy_template.S): loads
	// of 1 to 8 bytes up to the next 16-byte boundary of the source, then
	// 64 bytes loaded ahead of their stores (16 at a time, interleaved
	// with the stores of the 64 before), then 16-byte pieces and single
	// loads for the tail. A load that faults ends the copy at the last
	// store, so up to 64 readable bytes may stay uncopied; a copy that
	// stored nothing tries the first byte alone (the fixup's ldtrb), as
	// the kernel returns "nothing copied" only when nothing can be.
	arm64_blocks,
};

// The kernel's access_ok(): [addr, addr + n) lies inside [0, task_size).
[[nodiscard]] bool access_ok(std::uint64_t addr, std::size_t n);

class address_space final {
  public:
	address_space() = default;
	address_space(const address_space &) = delete;
	address_space &operator=(const address_space &) = delete;

	// Maps size bytes (rounded up to pages, at least one) at a fresh address.
	std::uint64_t map(std::size_t size, prot p = prot::read_write);
	// Maps [addr, addr + size) rounded out to pages; false if any page is
	// already mapped, addr is 0 or the range leaves user space.
	bool map_at(std::uint64_t addr, std::size_t size, prot p = prot::read_write);
	// Pages not mapped are skipped.
	void unmap(std::uint64_t addr, std::size_t size);
	// False (and nothing changed) unless every page of the range is mapped.
	bool protect(std::uint64_t addr, std::size_t size, prot p);
	[[nodiscard]] bool mapped(std::uint64_t addr) const;

	// Test access, as the process itself would see its memory after an
	// mprotect() to read/write: ignores protection, fails on unmapped pages.
	bool poke(std::uint64_t addr, const void *data, std::size_t n);
	bool poke(std::uint64_t addr, std::string_view bytes) { return poke(addr, bytes.data(), bytes.size()); }
	[[nodiscard]] std::vector<unsigned char> peek(std::uint64_t addr, std::size_t n) const;
	[[nodiscard]] std::string peek_string(std::uint64_t addr, std::size_t n) const;
	// Maps a fresh area holding bytes followed by a NUL; returns its address.
	std::uint64_t put_string(std::string_view bytes, prot p = prot::read_write);
	// Maps bytes (no NUL added) so that they end exactly at a page end,
	// followed by the unmapped guard page; returns the address of the first.
	std::uint64_t put_at_page_end(std::string_view bytes, prot p = prot::read_write);

	// Kernel access: copy until the first byte that the protection forbids
	// (or that is unmapped); return the count copied. No access_ok() here.
	std::size_t copy_in(void *to, std::uint64_t from, std::size_t n) const;
	// copy_in()'s shape from now on (exact after clear()).
	void set_copy_shape(copy_shape shape);
	std::size_t copy_out(std::uint64_t to, const void *from, std::size_t n);

	// userfaultfd's part: the next kernel copy (copy_from_user() or
	// copy_to_user()) that reaches the page of addr first runs handler,
	// once, and waits for it, as a task faulting on a page registered
	// with userfaultfd waits for the thread that handles the fault; then
	// the copy goes on. A test makes a call pause at its copy this way.
	void on_kernel_access(std::uint64_t addr, std::function<void()> handler);

	void clear();

  private:
	// The handlers of the pages that [addr, addr + n) reaches, taken off.
	std::vector<std::function<void()>> take_handlers(std::uint64_t addr, std::size_t n) const;

	struct page {
		prot p;
		std::unique_ptr<unsigned char[]> bytes;
	};
	bool map_locked(std::uint64_t addr, std::size_t size, prot p);

	mutable std::mutex lock_;
	std::map<std::uint64_t, page> pages_;
	mutable std::map<std::uint64_t, std::function<void()>> handlers_;
	std::uint64_t next_ = 0x10000;
	copy_shape shape_ = copy_shape::exact;
};

// The calling thread's current address space.
address_space &user();

// Makes as current for the calling thread while it lives (a second process).
class scoped_address_space final {
  public:
	explicit scoped_address_space(address_space &as);
	~scoped_address_space();
	scoped_address_space(const scoped_address_space &) = delete;
	scoped_address_space &operator=(const scoped_address_space &) = delete;

  private:
	address_space *prev_;
};

} // namespace hostk
