// SPDX-License-Identifier: GPL-2.0
// Test module for the host model: another driver that registers under the
// name "sensorevent" and binds nothing.
#include "kernel_api/errno.h"
#include "kernel_api/module.h"
#include "kernel_api/platform.h"

static int rival_probe(kapi::platform_device * /*pdev*/)
{
	return -kapi::ENODEV;
}

static int rival_remove(kapi::platform_device * /*pdev*/)
{
	return 0;
}

static kapi::platform_driver rival_driver = {
	.probe = rival_probe,
	.remove = rival_remove,
	.driver =
		{
			.name = "sensorevent",
			.owner = THIS_MODULE,
			.of_match_table = nullptr,
		},
};

static int testmod_rival_init(void)
{
	return kapi::__platform_driver_register(&rival_driver, THIS_MODULE);
}

static void testmod_rival_exit(void)
{
	kapi::platform_driver_unregister(&rival_driver);
}

module_init(testmod_rival_init);
module_exit(testmod_rival_exit);
MODULE_LICENSE("GPL");
