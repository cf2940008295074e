// SPDX-License-Identifier: GPL-2.0
// Test module for the host model: its init fails, after registering and
// unregistering a misc device as a careful driver's failure path would.
#include "kernel_api/errno.h"
#include "kernel_api/misc.h"
#include "kernel_api/module.h"

static const kapi::file_operations badinit_fops = {
	.owner = THIS_MODULE,
	.open = kapi::simple_open,
	.read = nullptr,
	.write = nullptr,
	.unlocked_ioctl = nullptr,
	.compat_ioctl = nullptr,
};

static kapi::miscdevice badinit_miscdev = {
	.minor = kapi::MISC_DYNAMIC_MINOR,
	.name = "badinit",
	.fops = &badinit_fops,
	.this_device = nullptr,
};

static int testmod_badinit_init(void)
{
	if (kapi::misc_register(&badinit_miscdev) == 0)
		kapi::misc_deregister(&badinit_miscdev);
	return -kapi::ENODEV;
}

static void testmod_badinit_exit(void) {}

module_init(testmod_badinit_init);
module_exit(testmod_badinit_exit);
MODULE_LICENSE("GPL");
