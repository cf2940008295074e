// SPDX-License-Identifier: GPL-2.0
// copy_from_user() and copy_to_user() against the simulated address space:
// exact counts, the zero-filled tail, and ranges the access check refuses.
#include "fixture.h"
#include "kernel_api/uaccess.h"

#include <cstring>
#include <limits>

namespace {

using hostk::page_size;
using hostk::task_size;

class UserCopy : public hostk_test::KernelTest {
  protected:
	// Two pages: the first readable and writable, the second with p.
	std::uint64_t two_pages(hostk::prot second)
	{
		const std::uint64_t base = hostk::user().map(2 * page_size);
		std::vector<unsigned char> pattern(2 * page_size);
		for (std::size_t i = 0; i < pattern.size(); ++i)
			pattern[i] = static_cast<unsigned char>(i * 7 + 1);
		EXPECT_TRUE(hostk::user().poke(base, pattern.data(), pattern.size()));
		EXPECT_TRUE(hostk::user().protect(base + page_size, page_size, second));
		return base;
	}
};

struct boundary_case {
	const char *name;
	hostk::prot second_page;
	std::size_t start_back; // bytes before the page boundary where the copy starts
	std::size_t count;
	std::size_t expect_not_copied;
};

class CopyFromUserBoundary : public UserCopy, public testing::WithParamInterface<boundary_case> {};

TEST_P(CopyFromUserBoundary, CopiesUpToTheFirstUnreadableByteAndZeroFillsTheRest)
{
	const boundary_case &c = GetParam();
	const std::uint64_t base = two_pages(c.second_page);
	const std::uint64_t from = base + page_size - c.start_back;
	std::vector<unsigned char> dst(c.count, 0xEE);

	const auto not_copied = kapi::copy_from_user(dst.data(), kapi::user_in(from), c.count);

	EXPECT_EQ(not_copied, c.expect_not_copied);
	const std::vector<unsigned char> src = hostk::user().peek(from, c.count - c.expect_not_copied);
	for (std::size_t i = 0; i < c.count; ++i) {
		const unsigned char want = i < src.size() ? src[i] : 0;
		ASSERT_EQ(dst[i], want) << "byte " << i;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyFromUserBoundary,
			 testing::Values(boundary_case{"all_readable", hostk::prot::read, 10, 30, 0},
					 boundary_case{"stops_at_unreadable_page", hostk::prot::write, 10, 30, 20},
					 boundary_case{"stops_at_unmapped_page", hostk::prot::none, 1, 2, 1},
					 boundary_case{"first_byte_unreadable", hostk::prot::none, 0, 16, 16},
					 boundary_case{"whole_page_then_unreadable", hostk::prot::none, page_size,
						       page_size + 1, 1}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(UserCopy, CopyToUserStopsAtTheFirstUnwritableByte)
{
	const std::uint64_t base = two_pages(hostk::prot::read);
	const std::uint64_t to = base + page_size - 5;
	const char src[12] = "hello world";

	EXPECT_EQ(kapi::copy_to_user(kapi::user_out(to), src, sizeof(src)), sizeof(src) - 5);
	EXPECT_EQ(hostk::user().peek_string(to, 5), "hello");
	// The read-only page kept its bytes.
	EXPECT_EQ(hostk::user().peek(base + page_size, 1)[0], static_cast<unsigned char>(page_size * 7 + 1));
}

TEST_F(UserCopy, ReadOnlyMemoryIsReadableNotWritable)
{
	const std::uint64_t ro = hostk::user().put_string("abc", hostk::prot::read);
	char in[4] = {1, 1, 1, 1};
	EXPECT_EQ(kapi::copy_from_user(in, kapi::user_in(ro), 4), 0U);
	EXPECT_STREQ(in, "abc");
	EXPECT_EQ(kapi::copy_to_user(kapi::user_out(ro), "xyz", 3), 3U);
	EXPECT_EQ(hostk::user().peek_string(ro, 3), "abc");
}

struct refused_case {
	const char *name;
	std::uint64_t addr;
	std::size_t count;
};

class RefusedRange : public UserCopy, public testing::WithParamInterface<refused_case> {};

// Ranges that are not (wholly) inside user space copy nothing at all, even
// where a part of them is mapped.
TEST_P(RefusedRange, CopiesNothingAndZeroFillsAll)
{
	ASSERT_TRUE(hostk::user().map_at(task_size - page_size, page_size));
	ASSERT_TRUE(hostk::user().poke(task_size - 8, "12345678", 8));
	const refused_case &c = GetParam();
	std::vector<unsigned char> dst(c.count, 0xEE);

	EXPECT_EQ(kapi::copy_from_user(dst.data(), kapi::user_in(c.addr), c.count), c.count);
	for (std::size_t i = 0; i < c.count; ++i)
		ASSERT_EQ(dst[i], 0) << "byte " << i;
	EXPECT_EQ(kapi::copy_to_user(kapi::user_out(c.addr), dst.data(), c.count), c.count);
	EXPECT_EQ(hostk::user().peek_string(task_size - 8, 8), "12345678");
}

INSTANTIATE_TEST_SUITE_P(
	Cases, RefusedRange,
	testing::Values(refused_case{"address_zero", 0, 16}, refused_case{"crosses_task_size", task_size - 8, 9},
			refused_case{"beyond_task_size", task_size, 1},
			refused_case{"kernel_address", 0xffff000000001000ULL, 8},
			refused_case{"wraps_around", std::numeric_limits<std::uint64_t>::max() - 3, 8}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(UserCopy, LastBytesBelowTaskSizeAreReachable)
{
	ASSERT_TRUE(hostk::user().map_at(task_size - page_size, page_size));
	ASSERT_TRUE(hostk::user().poke(task_size - 8, "12345678", 8));
	char dst[8];
	EXPECT_EQ(kapi::copy_from_user(dst, kapi::user_in(task_size - 8), 8), 0U);
	EXPECT_EQ(std::string(dst, 8), "12345678");
}

TEST_F(UserCopy, ZeroLengthCopiesSucceedAnywhereInUserSpace)
{
	EXPECT_EQ(kapi::copy_from_user(nullptr, kapi::user_in(0), 0), 0U);
	EXPECT_EQ(kapi::copy_to_user(kapi::user_out(0x1234), nullptr, 0), 0U);
}

TEST_F(UserCopy, MappingsAreSeparatedByGuardPagesAndZeroFilled)
{
	const std::uint64_t a = hostk::user().map(1);
	const std::uint64_t b = hostk::user().map(page_size);
	EXPECT_NE(a, 0U);
	EXPECT_GE(b, a + 2 * page_size);
	EXPECT_FALSE(hostk::user().mapped(a + page_size));
	EXPECT_EQ(hostk::user().peek(a, page_size), std::vector<unsigned char>(page_size, 0));
}

TEST_F(UserCopy, StringAtPageEndIsFollowedByUnmappedMemory)
{
	const std::uint64_t s = hostk::user().put_at_page_end("tof");
	char dst[8];
	EXPECT_EQ(kapi::copy_from_user(dst, kapi::user_in(s), sizeof(dst)), sizeof(dst) - 3);
	EXPECT_EQ(std::string(dst, 3), "tof");
}

TEST_F(UserCopy, EachAddressSpaceIsItsOwn)
{
	hostk::address_space other;
	const std::uint64_t mine = hostk::user().put_string("main");
	char dst[5];
	{
		hostk::scoped_address_space in_other(other);
		EXPECT_EQ(kapi::copy_from_user(dst, kapi::user_in(mine), 5), 5U);
	}
	EXPECT_EQ(kapi::copy_from_user(dst, kapi::user_in(mine), 5), 0U);
	EXPECT_STREQ(dst, "main");
}

} // namespace

// The arm64 shape: how far arch/arm64/lib/copy_template.S gets copying
// 1024 bytes that start `readable` bytes before an unmapped page (the
// page end is 16-byte aligned): the loads that align the source, then,
// with 64 bytes loaded ahead, each 16 stored before the next 16 are
// loaded; a copy that stored nothing stores the first byte alone.
TEST_F(UserCopy, Arm64ShapeStopsShortOfTheFaultAsArm64Does)
{
	struct Case {
		std::size_t readable;
		std::size_t copied;
	};
	const Case cases[] = {
		{1, 1},	  {7, 7},   {8, 8},    {15, 15},  {16, 1},    {32, 1},	    {48, 1},	  {63, 15},
		{64, 16}, {65, 17}, {100, 52}, {128, 80}, {200, 152}, {1023, 1023}, {1024, 1024},
	};
	hostk::user().set_copy_shape(hostk::copy_shape::arm64_blocks);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.readable);
		std::string bytes(c.readable, 'x');
		for (std::size_t i = 0; i < bytes.size(); ++i)
			bytes[i] = static_cast<char>('a' + i % 26);
		const std::uint64_t from = hostk::user().put_at_page_end(bytes);
		std::vector<char> dst(1024, 'E');

		const std::size_t not_copied = kapi::copy_from_user(dst.data(), kapi::user_in(from), dst.size());

		EXPECT_EQ(1024 - not_copied, c.copied);
		EXPECT_EQ(std::string(dst.data(), c.copied), bytes.substr(0, c.copied));
		EXPECT_EQ(std::string(dst.data() + c.copied, 1024 - c.copied), std::string(1024 - c.copied, '\0'));
	}
	// A range with nothing readable copies nothing.
	std::vector<char> dst(1024, 'E');
	EXPECT_EQ(kapi::copy_from_user(dst.data(), kapi::user_in(hostk::user().map(page_size) + page_size), 1024),
		  1024U);
}

// Every length at every alignment, all of it readable: the shape's loads
// and stores cover exactly the count, as the template's do.
TEST_F(UserCopy, Arm64ShapeCopiesAReadableRangeWhole)
{
	hostk::user().set_copy_shape(hostk::copy_shape::arm64_blocks);
	const std::uint64_t base = two_pages(hostk::prot::read);
	for (std::size_t n = 0; n <= 300; ++n) {
		for (std::size_t align = 0; align < 16; ++align) {
			std::vector<unsigned char> dst(n + 1, 0xEE);
			ASSERT_EQ(kapi::copy_from_user(dst.data(), kapi::user_in(base + align), n), 0U)
				<< n << " bytes at +" << align;
			ASSERT_EQ(dst[n], 0xEE) << n << " bytes at +" << align;
		}
	}
}
