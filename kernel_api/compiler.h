// SPDX-License-Identifier: GPL-2.0
// Single, untorn accesses to a variable that others change without a lock.
#pragma once

namespace kapi {

template <typename T>
[[nodiscard]] inline T read_once(const T &x)
{
	return __atomic_load_n(&x, __ATOMIC_RELAXED);
}

template <typename T>
inline void write_once(T &x, T value)
{
	__atomic_store_n(&x, value, __ATOMIC_RELAXED);
}

} // namespace kapi
