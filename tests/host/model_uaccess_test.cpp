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
