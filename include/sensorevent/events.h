// SPDX-License-Identifier: GPL-2.0
// The event codes and the event buffer size, shared with user space.
#pragma once

#include "kernel_api/ioctl.h"

// Capacity of the event buffer, and of the notifier's environment buffer.
inline constexpr kapi::size_t ENVP_LENTH = 1024;

// Each code is an ioctl command and the event argument of the notifier.
inline constexpr kapi::u32 SENSOREVENT_REPORT_EVENT = kapi::iowr('N', 1, sizeof(kapi::u64));
inline constexpr kapi::u32 SENSOREVENT_INFO_EVENT = kapi::iowr('N', 2, sizeof(kapi::u64));

static_assert(SENSOREVENT_REPORT_EVENT == 0xC0084E01U);
static_assert(SENSOREVENT_INFO_EVENT == 0xC0084E02U);
