// SPDX-License-Identifier: GPL-2.0
// Small helpers for tests of /dev/sensorevent on the host model.
#pragma once

#include "hostk/hostk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace hostk_test {

// A newly opened file of the device: position 0.
inline int other_fd()
{
	const int fd = hostk::open("/dev/sensorevent");
	EXPECT_GE(fd, 0);
	return fd;
}

// Writes exactly the bytes of s (a NUL follows them in user memory).
inline long long write_bytes(int fd, const std::string &s)
{
	return hostk::write(fd, hostk::user().put_string(s), s.size());
}

// One read with room for a page; what it delivered, or "<error N>".
inline std::string read_all(int fd)
{
	const std::uint64_t dest = hostk::user().map(hostk::page_size);
	const long long n = hostk::read(fd, dest, hostk::page_size);
	if (n < 0)
		return "<error " + std::to_string(n) + ">";
	return hostk::user().peek_string(dest, static_cast<std::size_t>(n));
}

inline bool log_has(const std::string &line)
{
	const auto lines = hostk::log_lines();
	return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace hostk_test
