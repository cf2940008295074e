// SPDX-License-Identifier: GPL-2.0
// ioctl command numbers, encoded as the kernel's _IOC() does.
#pragma once

#include "types.h"

namespace kapi {

enum class ioc_dir : u32 {
	none = 0,
	write = 1,
	read = 2,
	read_write = 3,
};

constexpr u32 ioc(ioc_dir dir, char type, u32 nr, u32 size)
{
	return (static_cast<u32>(dir) << 30) | (size << 16) | (static_cast<u32>(type) << 8) | nr;
}

// _IOWR(type, nr, T) with sizeof(T) == size
constexpr u32 iowr(char type, u32 nr, u32 size)
{
	return ioc(ioc_dir::read_write, type, nr, size);
}

} // namespace kapi
