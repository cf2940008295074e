// SPDX-License-Identifier: GPL-2.0
/*
 * A test module for the guest: another platform driver named
 * "sensorevent". While it is registered the driver core refuses a second
 * driver of that name, so loading sensorevent.ko shows what its load does
 * when driver registration fails. Its probe binds nothing: the node stays
 * free for sensorevent once this module is gone.
 */
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/platform_device.h>

static int platform_rival_probe(struct platform_device *pdev)
{
	return -ENODEV;
}

static struct platform_driver platform_rival = {
	.probe = platform_rival_probe,
	.driver.name = "sensorevent",
};

module_platform_driver(platform_rival);

MODULE_DESCRIPTION("sensorevent test: a platform driver of the same name");
MODULE_LICENSE("GPL");
