// SPDX-License-Identifier: GPL-2.0
// The host kernel model: an in-process kernel that implements kernel_api
// for loadable modules built as shared objects.
#pragma once

#include "hostk/bus.h"
#include "hostk/devm.h"
#include "hostk/faults.h"
#include "hostk/files.h"
#include "hostk/invariants.h"
#include "hostk/log.h"
#include "hostk/misc.h"
#include "hostk/modules.h"
#include "hostk/mutexes.h"
#include "hostk/uevents.h"
#include "hostk/user_memory.h"

namespace hostk {

// Brings the kernel back to its boot state: closes files, unloads every
// module (newest first), removes every node, then checks that nothing is
// left (drivers, misc devices, devm memory) and records what is as a
// violation. Returns every violation recorded since the last reset, and
// clears the log, the faults, the user memory and the violations.
std::vector<std::string> reset();

} // namespace hostk
