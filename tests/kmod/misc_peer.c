// SPDX-License-Identifier: GPL-2.0
/*
 * A test module for the guest: another misc device with a dynamic minor,
 * from load to unload. Loaded while sensorevent is unbound, it takes the
 * minor sensorevent had (the kernel hands out the highest free one first),
 * so a rebind shows whether sensorevent asks for a dynamic minor again or
 * for its old number.
 */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>

static const struct file_operations misc_peer_fops = {
	.owner = THIS_MODULE,
};

static struct miscdevice misc_peer = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "sensorevent_peer",
	.fops = &misc_peer_fops,
};

static int __init misc_peer_init(void)
{
	return misc_register(&misc_peer);
}

static void __exit misc_peer_exit(void)
{
	misc_deregister(&misc_peer);
}

module_init(misc_peer_init);
module_exit(misc_peer_exit);

MODULE_DESCRIPTION("sensorevent test: a misc device with a dynamic minor");
MODULE_LICENSE("GPL");
