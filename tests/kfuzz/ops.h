// SPDX-License-Identifier: GPL-2.0
// How the kernel fuzzer reads an input: a short sequence of operations on
// /dev/sensorevent and its driver, one after the other, each an operation
// byte and its fields. Strings run up to their NUL (or the input's end), so
// that a dictionary word dropped into an input is a whole string.
//
//   operation byte: bits 0-3 the kind (modulo KIND_COUNT), bits 4-5 the
//   file slot (four files may be open), bit 6 the variant (pwrite, pread,
//   the other open mode, the second device for bind and unbind), bit 7:
//   the next byte picks a fault point of the call to fail (fail-nth); a
//   bind or a load takes one more byte for it, to reach past the kernel's
//   own fault points to the driver's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kfuzz {

enum class kind : std::uint8_t {
	open = 0,	// mode byte: read-write, read-only, write-only
	close = 1,	//
	write = 2,	// place byte, [count], [bad address], filler byte, string
	report = 3,	// argument byte
	info = 4,	// place byte, [bad address], string
	read = 5,	// count byte, place byte, [edge byte | bad address], [offset]
	ioctl = 6,	// command byte, argument byte
	unbind = 7,	//
	bind = 8,	// [second fault byte]
	compat = 9,	// what byte, then a report argument, an info, or a command
	write_raw = 10, // length byte, on-edge byte, that many bytes (NULs too)
	info_raw = 11,	// length byte, that many bytes, zeros up to the area's end
	reload = 12,	// unload (refused while a file is open) and load again
};
inline constexpr unsigned int KIND_COUNT = 13;

// A kind as a replay names it.
constexpr const char *kind_name(kind k)
{
	switch (k) {
	case kind::open:
		return "open";
	case kind::close:
		return "close";
	case kind::write:
		return "write";
	case kind::report:
		return "report";
	case kind::info:
		return "info";
	case kind::read:
		return "read";
	case kind::ioctl:
		return "ioctl of any command";
	case kind::unbind:
		return "unbind";
	case kind::bind:
		return "bind";
	case kind::compat:
		return "32-bit compat ioctl";
	case kind::write_raw:
		return "write of raw bytes";
	case kind::info_raw:
		return "info of raw bytes";
	case kind::reload:
		return "unload and load";
	}
	return "?";
}
static_assert(
	[] {
		for (unsigned int i = 0; i < KIND_COUNT; ++i)
			if (kind_name(static_cast<kind>(i))[0] == '?')
				return false;
		return true;
	}(),
	"every kind has a name");

// What the variant bit makes of a kind, empty where it changes nothing.
constexpr const char *variant_name(kind k)
{
	switch (k) {
	case kind::open:
		return "the next open mode";
	case kind::write:
		return "pwrite";
	case kind::read:
		return "pread";
	case kind::unbind:
	case kind::bind:
		return "the second device";
	default:
		return "";
	}
}

inline constexpr std::uint8_t OP_VARIANT = 0x40;
inline constexpr std::uint8_t OP_FAULT = 0x80;
inline constexpr unsigned int SLOT_COUNT = 4;
inline constexpr unsigned int MAX_FAULT_POINT = 16;

// Where a write takes its bytes from, an info command its area, a read
// puts what it delivers (place byte, bits 0-1).
enum class place : std::uint8_t { normal = 0, page_edge = 1, bad_address = 2, read_only = 3 };

// The fields of an input, in order; past the end every field reads 0.
class reader final {
  public:
	reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

	[[nodiscard]] bool done() const { return at_ >= size_; }

	std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

	std::uint64_t number(unsigned int bytes)
	{
		std::uint64_t v = 0;
		for (unsigned int i = 0; i < bytes; ++i)
			v |= static_cast<std::uint64_t>(byte()) << (8 * i);
		return v;
	}

	// The bytes up to the next NUL (consumed) or the end, at most max.
	std::string str(std::size_t max)
	{
		std::string s;
		while (at_ < size_ && data_[at_] != 0 && s.size() < max)
			s += static_cast<char>(data_[at_++]);
		if (at_ < size_ && data_[at_] == 0)
			++at_;
		return s;
	}

	// n bytes as they are, NULs included (fewer at the end).
	std::string raw(std::size_t n)
	{
		std::size_t take = n < size_ - at_ ? n : size_ - at_;
		std::string s(reinterpret_cast<const char *>(data_ + at_), take);
		at_ += take;
		return s;
	}

  private:
	const std::uint8_t *data_;
	std::size_t size_;
	std::size_t at_ = 0;
};

// Builds inputs in the same format: the seed corpus.
class writer final {
  public:
	writer &op(kind k, unsigned int slot = 0, bool variant = false, unsigned int fault = 0)
	{
		auto b = static_cast<std::uint8_t>(static_cast<unsigned int>(k) | (slot % SLOT_COUNT) << 4);
		if (variant)
			b |= OP_VARIANT;
		if (fault)
			b |= OP_FAULT;
		out_ += static_cast<char>(b);
		if (fault)
			out_ += static_cast<char>(fault - 1);
		return *this;
	}
	writer &byte(unsigned int b)
	{
		out_ += static_cast<char>(b);
		return *this;
	}
	writer &str(const std::string &s)
	{
		out_ += s;
		out_ += '\0';
		return *this;
	}
	[[nodiscard]] const std::string &bytes() const { return out_; }

  private:
	std::string out_;
};

} // namespace kfuzz
