// SPDX-License-Identifier: GPL-2.0
// Test module for the host model: exports one symbol, counts its loads in
// a global that a fresh load must find zero again.
#include "kapi_platform/export.h"
#include "kernel_api/module.h"
#include "kernel_api/printk.h"

static int g_loads;

extern "C" KAPI_EXPORT int testmod_provider_value(void)
{
	return 40 + g_loads;
}

static int testmod_provider_init(void)
{
	++g_loads;
	kapi::_printk("%s: loads=%d\n", "testmod_provider", g_loads);
	return 0;
}

static void testmod_provider_exit(void)
{
	kapi::_printk("%s: exit\n", "testmod_provider");
}

module_init(testmod_provider_init);
module_exit(testmod_provider_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("host model test: exports a symbol");
