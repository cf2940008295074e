// SPDX-License-Identifier: GPL-2.0
// Kobject uevents.
#pragma once

#include "types.h"

namespace kapi {

enum class kobject_action : int {
	change = KAPI_KOBJ_CHANGE,
};

// Sends action for dev's kobject with the extra KEY=value strings of envp,
// read up to its first null entry.
int kobject_uevent_env(device *dev, kobject_action action, char *envp[]);

} // namespace kapi
