// SPDX-License-Identifier: GPL-2.0
// Device-managed memory, as the tests see it.
#pragma once

#include <cstddef>

namespace hostk {

struct devm_stats {
	std::size_t live = 0;		   // allocations not yet released
	std::size_t backstop_released = 0; // released by the core after remove or failed probe
	std::size_t allocated = 0;	   // successful devm_kmalloc calls
	std::size_t freed = 0;		   // devm_kfree calls that released something
};

// Counts since the last reset().
[[nodiscard]] devm_stats devm_statistics();

} // namespace hostk
