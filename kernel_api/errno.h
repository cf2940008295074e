// SPDX-License-Identifier: GPL-2.0
// Kernel error numbers the driver returns; handlers return them negated.
#pragma once

#include "layout.h"

namespace kapi {

inline constexpr int EPERM = KAPI_EPERM;
inline constexpr int ENOENT = KAPI_ENOENT;
inline constexpr int EIO = KAPI_EIO;
inline constexpr int EAGAIN = KAPI_EAGAIN;
inline constexpr int ENOMEM = KAPI_ENOMEM;
inline constexpr int EFAULT = KAPI_EFAULT;
inline constexpr int EBUSY = KAPI_EBUSY;
inline constexpr int ENODEV = KAPI_ENODEV;
inline constexpr int EINVAL = KAPI_EINVAL;

} // namespace kapi
