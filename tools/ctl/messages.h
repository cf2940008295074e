// SPDX-License-Identifier: GPL-2.0
// sensorevent-ctl's failure lines: each names the cause and the remedy, in
// one line, for the errors the driver and the device node give.
#pragma once

#include <string>

#include "tools/ctl/command_line.h"

namespace ctl {

// The group that the shipped udev, mdev and ueventd rules give the node.
inline constexpr const char *NODE_GROUP = "sensorevent";

// open(2) of the device node failed with err.
std::string open_failure(const std::string &device, int err);

// The write, ioctl or read of a command failed with err.
std::string call_failure(const command &cmd, int err);

} // namespace ctl
