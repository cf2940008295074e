// SPDX-License-Identifier: GPL-2.0
// The kernel log: one line per _printk() call, trailing newline stripped.
// HOSTK_LOG=1 in the environment also echoes every line to stderr.
#pragma once

#include <string>
#include <vector>

namespace hostk {

std::vector<std::string> log_lines();
void clear_log();

} // namespace hostk
