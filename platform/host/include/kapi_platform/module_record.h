// SPDX-License-Identifier: GPL-2.0
// The host's struct module: what the module stub defines for each module
// (the counterpart of modpost's .mod.c) and what the model's loader finds
// by the symbol __this_module. As in the kernel, the record names the
// module's entry points, which stay hidden symbols of the module.
#pragma once

#include "kernel_api/types.h"

namespace kapi {

inline constexpr size_t MODULE_NAME_LEN = 56;

struct module {
	char name[MODULE_NAME_LEN];
	int (*init)(void);  // init_module, or null
	void (*exit)(void); // cleanup_module, or null
};

} // namespace kapi
