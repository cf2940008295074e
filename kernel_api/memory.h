// SPDX-License-Identifier: GPL-2.0
// Device-managed memory.
#pragma once

#include "types.h"

namespace kapi {

// Allocation flags; the binding turns them into the kernel's gfp_t.
enum class gfp : unsigned {
	kernel = 1U << 0, // GFP_KERNEL: may sleep
	zero = 1U << 1,	  // __GFP_ZERO
};

constexpr gfp operator|(gfp a, gfp b)
{
	return static_cast<gfp>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// Memory that lives until devm_kfree() or until dev goes away.
[[nodiscard]] void *devm_kmalloc(device *dev, size_t size, gfp flags);
void devm_kfree(device *dev, const void *p);

} // namespace kapi
