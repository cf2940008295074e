// SPDX-License-Identifier: GPL-2.0
// Linked into every module built for the host model, like modpost's .mod.c
// on Linux: the module's own record, found by the loader as __this_module,
// naming the module and its entry points, and the name in .modinfo.
#include "kapi_platform/module_record.h"
#include "kernel_api/module.h"

#ifndef HOSTK_MODULE_NAME
#error "HOSTK_MODULE_NAME names the module"
#endif

// Weak: a module may have no init or no exit routine. Hidden: they must
// resolve inside the module or not at all (the C library has an
// init_module of its own, the system call).
extern "C" [[gnu::weak, gnu::visibility("hidden")]] int init_module(void);
extern "C" [[gnu::weak, gnu::visibility("hidden")]] void cleanup_module(void);

// In its own section, as on Linux; that also keeps sanitizers from padding it.
extern "C" {
[[gnu::visibility("default"), gnu::section(".gnu.linkonce.this_module"), gnu::used]] kapi::module __this_module = {
	HOSTK_MODULE_NAME, init_module, cleanup_module};
}

KAPI_MODINFO(name, HOSTK_MODULE_NAME);
