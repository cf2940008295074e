// SPDX-License-Identifier: GPL-2.0
// Basic types of the kernel interface, in the driver's own terms.
#pragma once

#include "layout.h"

namespace kapi {

using size_t = decltype(sizeof 0);
using ssize_t = __PTRDIFF_TYPE__;
using uintptr_t = __UINTPTR_TYPE__;
using u32 = __UINT32_TYPE__;
using u64 = __UINT64_TYPE__;
using s64 = __INT64_TYPE__;

// The kernel's per-open-file position.
using loff_t = long long;
static_assert(sizeof(loff_t) == 8);

// Kernel objects the driver only ever holds by pointer.
struct module;
struct device;
struct platform_device;
struct file;
struct inode;

} // namespace kapi
