// SPDX-License-Identifier: GPL-2.0
// The kernel log. Formats carry no level prefix: every line is logged at
// the default level.
#pragma once

namespace kapi {

extern "C" int _printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace kapi
