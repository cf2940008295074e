// SPDX-License-Identifier: GPL-2.0
// The input under test, kept where the host can still read it after the
// guest died (a panic, a hang that the host's timeout ends): one page of
// the fuzzer's memory. The host gives QEMU the guest's RAM as a file, looks
// for the record at every page start of it once QEMU has exited, and takes
// the valid record with the highest sequence number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kfuzz {

// The smallest page of our kernels: a record aligned to it lies whole in
// one physical page, at the start of one page of the RAM file.
constexpr std::size_t RECORD_SIZE = 4096;
constexpr std::size_t RECORD_MAGIC_SIZE = 16;

struct current_record {
	std::uint8_t magic[RECORD_MAGIC_SIZE];
	std::uint64_t sequence; // 1 for the first input; 0: no input yet
	std::uint32_t size;	// the input's own size
	std::uint32_t checksum; // of the sequence, the size and the stored bytes
	std::uint8_t data[RECORD_SIZE - RECORD_MAGIC_SIZE - 16];
};
static_assert(sizeof(current_record) == RECORD_SIZE, "one record, one page");
constexpr std::size_t RECORD_DATA = sizeof(current_record::data);

// The magic is computed from a seed the compiler cannot see through: the
// program's image (in the guest's page cache, at a page start) must never
// hold it.
inline void record_magic(std::uint8_t (&m)[RECORD_MAGIC_SIZE], std::uint8_t seed)
{
	for (std::size_t i = 0; i < RECORD_MAGIC_SIZE; ++i)
		m[i] = static_cast<std::uint8_t>(seed ^ (i * 73 + 19));
}
constexpr std::uint8_t RECORD_SEED = 0x5c;

inline std::uint32_t fnv1a(std::uint32_t h, const void *p, std::size_t n)
{
	const auto *b = static_cast<const std::uint8_t *>(p);
	for (std::size_t i = 0; i < n; ++i)
		h = (h ^ b[i]) * 16777619U;
	return h;
}

inline std::size_t record_stored(const current_record &r)
{
	return r.size < RECORD_DATA ? r.size : RECORD_DATA;
}

inline std::uint32_t record_checksum(const current_record &r)
{
	std::uint32_t h = fnv1a(2166136261U, &r.sequence, sizeof(r.sequence));
	h = fnv1a(h, &r.size, sizeof(r.size));
	return fnv1a(h, r.data, record_stored(r));
}

// Called before each input runs; an input longer than a record keeps its
// first RECORD_DATA bytes.
inline void record_input(current_record &r, volatile const std::uint8_t &seed, std::uint64_t sequence,
			 const std::uint8_t *data, std::size_t size)
{
	record_magic(r.magic, seed);
	r.size = static_cast<std::uint32_t>(size);
	r.sequence = sequence;
	std::memcpy(r.data, data, record_stored(r));
	r.checksum = record_checksum(r);
}

// The record of the last input in a copy of the guest's memory, or null.
inline const current_record *find_last_record(const std::uint8_t *mem, std::size_t len)
{
	std::uint8_t magic[RECORD_MAGIC_SIZE];
	record_magic(magic, RECORD_SEED);
	const current_record *best = nullptr;
	for (std::size_t off = 0; off + RECORD_SIZE <= len; off += RECORD_SIZE) {
		const auto *r = reinterpret_cast<const current_record *>(mem + off);
		if (std::memcmp(r->magic, magic, sizeof(magic)) != 0 || r->sequence == 0)
			continue;
		if (record_checksum(*r) != r->checksum)
			continue;
		if (!best || r->sequence > best->sequence)
			best = r;
	}
	return best;
}

} // namespace kfuzz
