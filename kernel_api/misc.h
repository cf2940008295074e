// SPDX-License-Identifier: GPL-2.0
// Misc character devices and their file operations.
#pragma once

#include "types.h"
#include "uaccess.h"

namespace kapi {

// The entries of struct file_operations the driver uses.
struct file_operations {
	module *owner;
	int (*open)(inode *inode, file *filp);
	ssize_t (*read)(file *filp, user_out buf, size_t count, loff_t *pos);
	ssize_t (*write)(file *filp, user_in buf, size_t count, loff_t *pos);
	long (*unlocked_ioctl)(file *filp, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(file *filp, unsigned int cmd, unsigned long arg);
};

// The kernel's open that always succeeds and starts the position at 0.
int simple_open(inode *inode, file *filp);

inline constexpr int MISC_DYNAMIC_MINOR = KAPI_MISC_DYNAMIC_MINOR;

struct miscdevice {
	int minor;
	const char *name;
	const file_operations *fops;
	// Filled in by misc_register(); valid until misc_deregister().
	device *this_device;
};

// Registers the node /dev/<name>. With MISC_DYNAMIC_MINOR the assigned minor
// is written back into misc->minor, and misc_deregister() puts
// MISC_DYNAMIC_MINOR back, so that the record can be registered again.
[[nodiscard]] int misc_register(miscdevice *misc);
// Removes the node and the device object; sets this_device to null.
void misc_deregister(miscdevice *misc);

} // namespace kapi
