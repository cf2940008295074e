// SPDX-License-Identifier: GPL-2.0
// User-space addresses and the only two ways to touch them.
#pragma once

#include "types.h"

namespace kapi {

// A user-space address the kernel may read from. It is a number, not a
// pointer: nothing but copy_from_user() can look behind it.
class user_in final {
  public:
	constexpr explicit user_in(uintptr_t addr) : addr_(addr) {}
	[[nodiscard]] constexpr uintptr_t addr() const { return addr_; }

  private:
	uintptr_t addr_;
};

// A user-space address the kernel may write to, through copy_to_user() only.
class user_out final {
  public:
	constexpr explicit user_out(uintptr_t addr) : addr_(addr) {}
	[[nodiscard]] constexpr uintptr_t addr() const { return addr_; }

  private:
	uintptr_t addr_;
};

// Both return the number of bytes NOT copied. copy_from_user() zero-fills
// that many bytes at the end of the destination; a range that fails the
// access check copies nothing.
[[nodiscard]] size_t copy_from_user(void *to, user_in from, size_t n);
[[nodiscard]] size_t copy_to_user(user_out to, const void *from, size_t n);

} // namespace kapi
