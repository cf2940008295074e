// SPDX-License-Identifier: GPL-2.0
// The search of a dead guest's memory for its last input, on small copies
// of memory: the newest valid record wins wherever it lies; stale, torn,
// misplaced and foreign bytes never do. PASS/FAIL lines.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/kfuzz/current_input.h"

using namespace kfuzz;

namespace {

// Counts mismatches rather than stopping at the first, so every case still prints its line; main
// turns a nonzero count into exit status 1.
int g_failed = 0;

struct memory {
	std::vector<std::uint8_t> bytes;
	explicit memory(std::size_t pages) : bytes(pages * RECORD_SIZE, 0xee) {}
	current_record &at(std::size_t offset) { return *reinterpret_cast<current_record *>(bytes.data() + offset); }
	// Builds the record in a zeroed scratch buffer, then copies a whole RECORD_SIZE over the 0xee
	// fill. Nothing checks the range: offset + RECORD_SIZE must not exceed bytes.size().
	void put(std::size_t offset, std::uint64_t sequence, const std::string &input)
	{
		static volatile const std::uint8_t seed = RECORD_SEED;
		std::vector<std::uint8_t> tmp(RECORD_SIZE);
		auto &r = *reinterpret_cast<current_record *>(tmp.data());
		record_input(r, seed, sequence, reinterpret_cast<const std::uint8_t *>(input.data()), input.size());
		std::memcpy(bytes.data() + offset, tmp.data(), RECORD_SIZE);
	}
};

// A missing record gives "(none)", which keeps it apart from a record of an empty input, which
// gives "".
std::string found(const memory &m)
{
	const current_record *r = find_last_record(m.bytes.data(), m.bytes.size());
	if (!r)
		return "(none)";
	return std::string(reinterpret_cast<const char *>(r->data), record_stored(*r));
}

void expect(const char *name, const std::string &got, const std::string &want)
{
	bool ok = got == want;
	g_failed += ok ? 0 : 1;
	std::printf("%s kfuzz last input: %s%s%s\n", ok ? "PASS" : "FAIL", name, ok ? "" : ": got ",
		    ok ? "" : got.substr(0, 60).c_str());
}

} // namespace

int main()
{
	struct shape {
		const char *name;
		void (*make)(memory &);
		std::string want;
	};
	const shape cases[] = {
		{"no record in memory", [](memory &) {}, "(none)"},
		{"one record", [](memory &m) { m.put(3 * RECORD_SIZE, 7, "tof_status=on"); }, "tof_status=on"},
		{"the highest sequence wins, wherever it lies",
		 [](memory &m) {
			 // The newest lies between the other two: taking the first record found would give
			 // "older", the last "oldest".
			 m.put(1 * RECORD_SIZE, 41, "older");
			 m.put(6 * RECORD_SIZE, 42, "newest");
			 m.put(9 * RECORD_SIZE, 40, "oldest");
		 },
		 "newest"},
		{"a record with a wrong checksum is torn",
		 [](memory &m) {
			 m.put(1 * RECORD_SIZE, 5, "whole");
			 m.put(2 * RECORD_SIZE, 6, "torn");
			 // Flipped after put stored the checksum, so the data no longer matches it; sequence 6
			 // would otherwise beat 5.
			 m.at(2 * RECORD_SIZE).data[0] ^= 1;
		 },
		 "whole"},
		{"a record off a page start is not one",
		 [](memory &m) {
			 m.put(1 * RECORD_SIZE, 5, "moved");
			 // The intact copy starts 64 bytes into page 4 and runs into page 5. Breaking the
			 // original's magic next leaves this copy as the only candidate.
			 std::memmove(m.bytes.data() + 4 * RECORD_SIZE + 64, m.bytes.data() + RECORD_SIZE, RECORD_SIZE);
			 m.at(1 * RECORD_SIZE).magic[0] ^= 1;
		 },
		 "(none)"},
		{"sequence 0 is no input yet", [](memory &m) { m.put(2 * RECORD_SIZE, 0, "none yet"); }, "(none)"},
		{"an empty input is an input",
		 [](memory &m) {
			 // If the search skipped empty inputs, this record would be returned and the case
			 // would fail.
			 m.put(2 * RECORD_SIZE, 3, "older");
			 m.put(5 * RECORD_SIZE, 4, "");
		 },
		 ""},
		{"an input longer than a record keeps its first bytes",
		 [](memory &m) {
			 std::string s(RECORD_DATA + 100, 'x');
			 m.put(5 * RECORD_SIZE, 4, s);
		 },
		 std::string(RECORD_DATA, 'x')},
		{"a size beyond the record with the checksum of the stored part",
		 [](memory &m) {
			 m.put(5 * RECORD_SIZE, 4, "short");
			 m.at(5 * RECORD_SIZE).size = 1u << 31;
		 },
		 "(none)"},
	};
	for (const shape &c : cases) {
		// Fresh memory for each case, so no record leaks into the next; the cases use pages up to
		// 9 of 0 to 11.
		memory m(12);
		c.make(m);
		expect(c.name, found(m), c.want);
	}
	// The last page of memory counts; a record cut by the end does not.
	memory tail(4);
	tail.put(3 * RECORD_SIZE, 2, "last page");
	expect("a record in the last page", found(tail), "last page");
	// Drops one byte, leaving page 3 with RECORD_SIZE - 1 bytes; the record's start is unchanged.
	tail.bytes.resize(4 * RECORD_SIZE - 1);
	expect("a record cut by the end of memory", found(tail), "(none)");
	return g_failed ? 1 : 0;
}
