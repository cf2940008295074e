// SPDX-License-Identifier: GPL-2.0
// Target tests of what a caller's own pages can do to the others: a read
// whose destination page faults until its owner releases it, and an info
// string that ends just before memory that cannot be read.
#pragma once

#include "guest.h"

namespace guest {

// The device is bound when each starts and when each returns.
void test_held_read(ledger &ledger, kmsg &log, uevent_listener &listener);
void test_info_before_a_fault(ledger &ledger, kmsg &log, uevent_listener &listener);

} // namespace guest
