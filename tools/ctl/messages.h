// SPDX-License-Identifier: GPL-2.0
// sensorevent-ctl's failure lines: each names the cause and the remedy, in
// one line, for the errors the driver and the device node give.
#pragma once

#include <string>

#include "tools/ctl/command_line.h"
#include "tools/ctl/monitor.h"

namespace ctl {

// The group that the shipped udev, mdev and ueventd rules give the node.
inline constexpr const char *NODE_GROUP = "sensorevent";

// open(2) of the device node failed with err.
std::string open_failure(const std::string &device, int err);

// The write, ioctl or read of a command failed with err.
std::string call_failure(const command &cmd, int err);

// monitor's receive failed with ENOBUFS: the kernel dropped uevents that
// did not fit in the socket's receive buffer of buffer_bytes.
std::string monitor_overrun(long buffer_bytes);

// monitor's receive failed with err, which ends it.
std::string monitor_receive_failure(int err);

// What monitor did so far, for whoever asked (SIGUSR1).
std::string monitor_tally_line(const monitor_tally &tally, long buffer_bytes);

} // namespace ctl
