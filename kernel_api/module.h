// SPDX-License-Identifier: GPL-2.0
// Module identity and module information.
//
// The information lands in the module's .modinfo section as "key=value"
// strings, where both the kernel and the host model read it. Each platform
// says where init and exit code goes (kapi_platform/sections.h).
#pragma once

#include "kapi_platform/sections.h"
#include "types.h"

// The module's own record, defined by the module build (modpost on Linux).
extern "C" kapi::module __this_module;
#define THIS_MODULE (&__this_module)

// Init code may be dropped once the module is loaded; exit code runs once.
#define __init KAPI_INIT_SECTION
#define __exit KAPI_EXIT_SECTION

#define KAPI_CONCAT_(a, b) a##b
#define KAPI_CONCAT(a, b)  KAPI_CONCAT_(a, b)

#define KAPI_MODINFO(tag, info)                                                                                        \
	[[gnu::section(".modinfo"), gnu::used, gnu::aligned(1)]] static const char KAPI_CONCAT(                        \
		kapi_modinfo_, __COUNTER__)[] = #tag "=" info

#define MODULE_LICENSE(text)	 KAPI_MODINFO(license, text)
#define MODULE_DESCRIPTION(text) KAPI_MODINFO(description, text)

// The table must have C linkage: the alias names it by its symbol.
#define MODULE_DEVICE_TABLE(type, name)                                                                                \
	extern "C" const decltype(name) __mod_##type##__##name##_device_table __attribute__((unused, alias(#name)))

// Declared before they are defined: the kernel builds with
// -Wmissing-declarations (a default since 6.10), and these two are the
// module's entry points, not functions of this file alone.
#define module_init(fn)                                                                                                \
	extern "C" int init_module(void);                                                                              \
	extern "C" KAPI_INIT_SECTION int init_module(void)                                                             \
	{                                                                                                              \
		return fn();                                                                                           \
	}

#define module_exit(fn)                                                                                                \
	extern "C" void cleanup_module(void);                                                                          \
	extern "C" KAPI_EXIT_SECTION void cleanup_module(void)                                                         \
	{                                                                                                              \
		fn();                                                                                                  \
	}
