// SPDX-License-Identifier: GPL-2.0
// Simulated user memory and the kernel's two ways into it.
#include "hostk/user_memory.h"
#include "kernel_api/uaccess.h"

#include <algorithm>
#include <cstring>

namespace hostk {
namespace {

// Models user memory as a map of protected pages and copies between it and kernel buffers.
// kapi::copy_from_user and copy_to_user check the range with access_ok, then hand it to the space
// user() picks: the thread's scoped one, else a shared default. A copy first runs the handlers set
// on its pages, without the lock, then takes the lock and goes page by page until one is unmapped
// or lacks the right. What was not copied is returned as a count. Pages, handlers, next address
// and copy shape share that one lock.
constexpr std::uint64_t page_of(std::uint64_t addr)
{
	return addr & ~(page_size - 1);
}

constexpr bool allows(prot have, prot want)
{
	// One common bit is enough, so callers ask for a single right at a time.
	return (static_cast<unsigned>(have) & static_cast<unsigned>(want)) != 0;
}

address_space g_default_space;
thread_local address_space *t_current = nullptr;

// arm64's copy_from_user (arch/arm64/lib/copy_template.S with the loads
// and stores of copy_from_user.S), run against a source of which only
// the first `readable` bytes can be loaded: the count it stores before
// the first load that faults, and the fixup's one byte when that is 0.
class arm64_copy final {
  public:
	// Moves no data: the constructor plays the whole copy through on the counters, and copied()
	// reads the result.
	arm64_copy(std::uint64_t from, std::size_t n, std::size_t readable) : readable_(readable)
	{
		long count = static_cast<long>(n);
		if (count < 16) {
			tiny15(count);
			return;
		}
		// Bytes up to the next 16-byte boundary of the source: an address ending in 3 gives 13,
		// taken as 1, 4 and 8.
		const long head = static_cast<long>(-from & 15);
		if (head != 0) {
			count -= head;
			for (long size : {1, 2, 4, 8}) {
				if ((head & size) != 0 && !(ld(size) && st(size)))
					return;
			}
		}
		if (count >= 64)
			over64(count);
		else
			tail63(count);
	}

	// With 32 aligned bytes wanted and 10 readable, the first 16-byte load fails, nothing is
	// stored, and the result is 1.
	[[nodiscard]] std::size_t copied() const { return stored_ == 0 && readable_ > 0 ? 1 : stored_; }

  private:
	bool ld(long size)
	{
		// A load that would cross the readable limit fails whole, and the failure sticks.
		if (failed_ || loaded_ + static_cast<std::size_t>(size) > readable_)
			return !(failed_ = true);
		loaded_ += static_cast<std::size_t>(size);
		return true;
	}
	bool st(long size)
	{
		if (failed_)
			return false;
		stored_ += static_cast<std::size_t>(size);
		return true;
	}
	bool ldp_stp(int pairs)
	{
		for (int i = 0; i < pairs; ++i) {
			if (!(ld(16) && st(16)))
				return false;
		}
		return true;
	}

	void tiny15(long count)
	{
		// Only the low four bits count, so tail63 can pass its count unreduced: 55 is three
		// 16-byte pairs, then 4, 2 and 1.
		for (long size : {8, 4, 2, 1}) {
			if ((count & size) != 0 && !(ld(size) && st(size)))
				return;
		}
	}
	void tail63(long count)
	{
		if (ldp_stp(static_cast<int>((count & 0x30) >> 4)))
			tiny15(count);
	}
	void over64(long count)
	{
		// Taking off 128 leaves the low six bits alone, so the remainder can still be read from a
		// negative count: 100 becomes -28, and -28 & 0x3f is 36, what is left after 64.
		count -= 128;
		if (count < 0) {
			// The middle two loads come before their stores, so with 40 bytes readable the third
			// load fails and only 16 count as stored.
			bool ok = ld(16) && st(16) && ld(16) && ld(16) && st(16) && st(16) && ld(16) && st(16);
			if (ok && (count & 0x3f) != 0)
				tail63(count);
			return;
		}
		// Loads of the next 64 bytes interleaved with the stores of the
		// last: a load that faults leaves the bytes loaded before it
		// unstored.
		if (!(ld(16) && ld(16) && ld(16) && ld(16)))
			return;
		// Loads stay 64 bytes ahead of stores. For 128 aligned bytes with 100 readable, the load
		// up to 112 fails when 48 are stored.
		do {
			for (int i = 0; i < 4; ++i) {
				if (!(st(16) && ld(16)))
					return;
			}
			count -= 64;
		} while (count >= 0);
		// Stores the last 64 bytes loaded, which the loop leaves pending.
		if (st(16) && st(16) && st(16) && st(16) && (count & 0x3f) != 0)
			tail63(count);
	}

	std::size_t readable_;
	std::size_t loaded_ = 0;
	std::size_t stored_ = 0;
	bool failed_ = false;
};

} // namespace

bool access_ok(std::uint64_t addr, std::size_t n)
{
	// Testing n first keeps the subtraction from wrapping, and addr + n is never formed.
	return n <= task_size && addr <= task_size - n;
}

// The caller must hold lock_.
bool address_space::map_locked(std::uint64_t addr, std::size_t size, prot p)
{
	const std::uint64_t first = page_of(addr);
	const std::uint64_t end = page_of(addr + std::max<std::size_t>(size, 1) + page_size - 1);
	// Page zero stays unmapped, so null faults; end <= first catches a sum that wrapped.
	if (first == 0 || end > task_size || end <= first)
		return false;
	// All pages are checked before one is added, so a refusal changes nothing.
	for (std::uint64_t a = first; a < end; a += page_size)
		if (pages_.count(a) != 0)
			return false;
	for (std::uint64_t a = first; a < end; a += page_size) {
		// Zeroed: make_unique value-initialises the array.
		pages_.emplace(a, page{p, std::make_unique<unsigned char[]>(page_size)});
	}
	return true;
}

std::uint64_t address_space::map(std::size_t size, prot p)
{
	std::lock_guard guard(lock_);
	const std::uint64_t pages = (std::max<std::size_t>(size, 1) + page_size - 1) / page_size;
	for (;;) {
		// next_ moves on even when the range is refused, which steps past pages placed by map_at.
		const std::uint64_t base = next_;
		// One unmapped guard page after every mapping.
		next_ += (pages + 1) * page_size;
		if (map_locked(base, pages * page_size, p))
			return base;
	}
}

bool address_space::map_at(std::uint64_t addr, std::size_t size, prot p)
{
	std::lock_guard guard(lock_);
	return map_locked(addr, size, p);
}

void address_space::unmap(std::uint64_t addr, std::size_t size)
{
	std::lock_guard guard(lock_);
	// A page touched only in part goes whole; pages not mapped are skipped.
	for (std::uint64_t a = page_of(addr); a < addr + size; a += page_size)
		pages_.erase(a);
}

bool address_space::protect(std::uint64_t addr, std::size_t size, prot p)
{
	std::lock_guard guard(lock_);
	const std::uint64_t first = page_of(addr);
	// Checked in a pass of its own, so a hole leaves every protection as it was.
	for (std::uint64_t a = first; a < addr + size; a += page_size)
		if (pages_.count(a) == 0)
			return false;
	for (std::uint64_t a = first; a < addr + size; a += page_size)
		pages_.at(a).p = p;
	return true;
}

bool address_space::mapped(std::uint64_t addr) const
{
	std::lock_guard guard(lock_);
	return pages_.count(page_of(addr)) != 0;
}

// Ignores page protection, and writes nothing unless the whole range is mapped.
bool address_space::poke(std::uint64_t addr, const void *data, std::size_t n)
{
	std::lock_guard guard(lock_);
	for (std::uint64_t a = page_of(addr); a < addr + n; a += page_size)
		if (pages_.count(a) == 0)
			return false;
	const auto *src = static_cast<const unsigned char *>(data);
	for (std::size_t done = 0; done < n;) {
		const std::uint64_t a = addr + done;
		const std::size_t off = a - page_of(a);
		const std::size_t chunk = std::min<std::size_t>(n - done, page_size - off);
		std::memcpy(pages_.at(page_of(a)).bytes.get() + off, src + done, chunk);
		done += chunk;
	}
	return true;
}

// Ignores protection too, but returns the bytes before the first unmapped page, so the result can
// be shorter than n.
std::vector<unsigned char> address_space::peek(std::uint64_t addr, std::size_t n) const
{
	std::lock_guard guard(lock_);
	std::vector<unsigned char> out;
	out.reserve(n);
	while (out.size() < n) {
		const std::uint64_t a = addr + out.size();
		auto it = pages_.find(page_of(a));
		if (it == pages_.end())
			break;
		const std::size_t off = a - page_of(a);
		const std::size_t chunk = std::min<std::size_t>(n - out.size(), page_size - off);
		out.insert(out.end(), it->second.bytes.get() + off, it->second.bytes.get() + off + chunk);
	}
	return out;
}

std::string address_space::peek_string(std::uint64_t addr, std::size_t n) const
{
	const std::vector<unsigned char> bytes = peek(addr, n);
	return std::string(bytes.begin(), bytes.end());
}

std::uint64_t address_space::put_string(std::string_view bytes, prot p)
{
	// The extra byte stays zero from the fresh page and terminates the string.
	const std::uint64_t addr = map(bytes.size() + 1, prot::read_write);
	poke(addr, bytes);
	protect(addr, bytes.size() + 1, p);
	return addr;
}

std::uint64_t address_space::put_at_page_end(std::string_view bytes, prot p)
{
	const std::uint64_t base = map(bytes.size(), prot::read_write);
	const std::uint64_t pages = (std::max<std::size_t>(bytes.size(), 1) + page_size - 1) / page_size;
	// The last byte ends its page, so reading one further meets the guard page. With 4096-byte
	// pages, 10 bytes start at base + 4086; an empty string gets the guard page's own address.
	const std::uint64_t addr = base + pages * page_size - bytes.size();
	poke(addr, bytes);
	protect(base, pages * page_size, p);
	return addr;
}

void address_space::on_kernel_access(std::uint64_t addr, std::function<void()> handler)
{
	std::lock_guard guard(lock_);
	// One handler per page: a later one replaces the earlier.
	handlers_[page_of(addr)] = std::move(handler);
}

std::vector<std::function<void()>> address_space::take_handlers(std::uint64_t addr, std::size_t n) const
{
	std::vector<std::function<void()>> out;
	// Without this, an empty copy at an address inside a page would still take that page's
	// handler.
	if (n == 0)
		return out;
	std::lock_guard guard(lock_);
	auto it = handlers_.lower_bound(page_of(addr));
	while (it != handlers_.end() && it->first < addr + n) {
		// Taken out as they are collected, so each registration fires once, in address order.
		out.push_back(std::move(it->second));
		it = handlers_.erase(it);
	}
	return out;
}

void address_space::set_copy_shape(copy_shape shape)
{
	std::lock_guard guard(lock_);
	shape_ = shape;
}

std::size_t address_space::copy_in(void *to, std::uint64_t from, std::size_t n) const
{
	// Run before the lock is taken, so a handler can remap or rewrite the pages about to be
	// copied.
	for (const std::function<void()> &handler : take_handlers(from, n))
		handler();
	std::lock_guard guard(lock_);
	if (shape_ == copy_shape::arm64_blocks) {
		// Counts the readable bytes in a row from the start, which is all arm64_copy needs to
		// know.
		std::size_t readable = 0;
		while (readable < n) {
			auto it = pages_.find(page_of(from + readable));
			if (it == pages_.end() || !allows(it->second.p, prot::read))
				break;
			readable += std::min<std::size_t>(n - readable, page_size - (from + readable) % page_size);
		}
		// Never more than readable, so the loop below then copies exactly this many.
		n = std::min(n, arm64_copy(from, n, readable).copied());
	}
	auto *dst = static_cast<unsigned char *>(to);
	std::size_t done = 0;
	while (done < n) {
		const std::uint64_t a = from + done;
		auto it = pages_.find(page_of(a));
		if (it == pages_.end() || !allows(it->second.p, prot::read))
			break;
		const std::size_t off = a - page_of(a);
		const std::size_t chunk = std::min<std::size_t>(n - done, page_size - off);
		std::memcpy(dst + done, it->second.bytes.get() + off, chunk);
		done += chunk;
	}
	return done;
}

// Stops at the exact byte whatever the copy shape, which only copy_in consults.
std::size_t address_space::copy_out(std::uint64_t to, const void *from, std::size_t n)
{
	for (const std::function<void()> &handler : take_handlers(to, n))
		handler();
	std::lock_guard guard(lock_);
	const auto *src = static_cast<const unsigned char *>(from);
	std::size_t done = 0;
	while (done < n) {
		const std::uint64_t a = to + done;
		auto it = pages_.find(page_of(a));
		if (it == pages_.end() || !allows(it->second.p, prot::write))
			break;
		const std::size_t off = a - page_of(a);
		const std::size_t chunk = std::min<std::size_t>(n - done, page_size - off);
		std::memcpy(it->second.bytes.get() + off, src + done, chunk);
		done += chunk;
	}
	return done;
}

void address_space::clear()
{
	std::lock_guard guard(lock_);
	pages_.clear();
	handlers_.clear();
	// Mappings made after a clear get the same addresses each time.
	next_ = 0x10000;
	shape_ = copy_shape::exact;
}

address_space &user()
{
	return t_current != nullptr ? *t_current : g_default_space;
}

// Scopes nest: each restores the one before it, so they must end in reverse order on the thread
// that opened them, and the space must outlive its scope.
scoped_address_space::scoped_address_space(address_space &as) : prev_(t_current)
{
	t_current = &as;
}

scoped_address_space::~scoped_address_space()
{
	t_current = prev_;
}

} // namespace hostk

namespace kapi {

size_t copy_from_user(void *to, user_in from, size_t n)
{
	// Stays 0 when the range is refused, so the whole buffer is zeroed and n returned. If 48 of
	// 100 bytes arrive, the last 52 are zeroed and 52 is returned.
	size_t copied = 0;
	if (hostk::access_ok(from.addr(), n))
		copied = hostk::user().copy_in(to, from.addr(), n);
	// The kernel zero-fills what it could not copy.
	if (copied < n)
		std::memset(static_cast<unsigned char *>(to) + copied, 0, n - copied);
	return n - copied;
}

size_t copy_to_user(user_out to, const void *from, size_t n)
{
	// Returns before copy_out, so a refused range fires no handlers.
	if (!hostk::access_ok(to.addr(), n))
		return n;
	return n - hostk::user().copy_out(to.addr(), from, n);
}

} // namespace kapi
