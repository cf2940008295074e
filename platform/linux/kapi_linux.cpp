// SPDX-License-Identifier: GPL-2.0
// The driver's kernel services on Linux: each kapi declaration handed to
// the C half of the binding (kglue.c) with plain C types, and the
// callbacks through which the kernel reaches the driver's handlers.
//
// No kernel header is reachable from here: the kernel's objects are opaque
// pointers, and layout.h holds the few numbers both sides must agree on
// (kglue.c checks them against the kernel headers).
#include "kernel_api/memory.h"
#include "kernel_api/misc.h"
#include "kernel_api/mutex.h"
#include "kernel_api/platform.h"
#include "kernel_api/uaccess.h"
#include "kernel_api/uevent.h"
#include "kglue.h"

namespace kapi {

// The same layout as the kernel's struct of_device_id, which kglue.c
// checks field by field against the same numbers.
static_assert(__builtin_offsetof(of_device_id, type) == KAPI_OF_NAME_LEN);
static_assert(__builtin_offsetof(of_device_id, compatible) == KAPI_OF_NAME_LEN + KAPI_OF_TYPE_LEN);
static_assert(__builtin_offsetof(of_device_id, data) == KAPI_OF_NAME_LEN + KAPI_OF_TYPE_LEN + KAPI_OF_COMPATIBLE_LEN);
static_assert(sizeof(of_device_id) == KAPI_OF_NAME_LEN + KAPI_OF_TYPE_LEN + KAPI_OF_COMPATIBLE_LEN + sizeof(void *));

static_assert(static_cast<unsigned>(gfp::kernel) == KGLUE_GFP_KERNEL);
static_assert(static_cast<unsigned>(gfp::zero) == KGLUE_GFP_ZERO);
static_assert(sizeof(size_t) == sizeof(kglue_size_t) && sizeof(ssize_t) == sizeof(kglue_ssize_t));
static_assert(sizeof(loff_t) == sizeof(long long));

// Platform bus

device *platform_device_dev(platform_device *pdev)
{
	return static_cast<device *>(kglue_platform_device_dev(pdev));
}

int __platform_driver_register(platform_driver *drv, module *owner)
{
	return kglue_platform_driver_register(drv, drv->driver.name, owner, drv->driver.of_match_table);
}

void platform_driver_unregister(platform_driver *drv)
{
	kglue_platform_driver_unregister(drv);
}

// Misc devices

static unsigned int fop_mask(const file_operations *fops)
{
	unsigned int mask = 0;

	if (fops->open)
		mask |= KGLUE_FOP_OPEN;
	if (fops->read)
		mask |= KGLUE_FOP_READ;
	if (fops->write)
		mask |= KGLUE_FOP_WRITE;
	if (fops->unlocked_ioctl)
		mask |= KGLUE_FOP_UNLOCKED_IOCTL;
	if (fops->compat_ioctl)
		mask |= KGLUE_FOP_COMPAT_IOCTL;
	return mask;
}

int misc_register(miscdevice *misc)
{
	int minor = 0;
	void *this_device = nullptr;
	int ret = kglue_misc_register(misc, misc->name, misc->minor, misc->fops, misc->fops->owner,
				      fop_mask(misc->fops), &minor, &this_device);
	if (ret)
		return ret;
	misc->minor = minor;
	misc->this_device = static_cast<device *>(this_device);
	return 0;
}

void misc_deregister(miscdevice *misc)
{
	// A dynamic minor goes back to the pool: the next registration asks
	// for a dynamic one again, as the record did at first.
	misc->minor = kglue_misc_deregister(misc);
	misc->this_device = nullptr;
}

int simple_open(inode *inode, file *filp)
{
	return kglue_simple_open(inode, filp);
}

// Device-managed memory

void *devm_kmalloc(device *dev, size_t size, gfp flags)
{
	return kglue_devm_kmalloc(dev, size, static_cast<unsigned int>(flags));
}

void devm_kfree(device *dev, const void *p)
{
	kglue_devm_kfree(dev, p);
}

// Mutexes

void __mutex_init(mutex *lock, const char *name, lock_class_key *key)
{
	kglue_mutex_init(lock->storage, name, key->storage);
}

void mutex_lock(mutex *lock)
{
	kglue_mutex_lock(lock->storage);
}

void mutex_unlock(mutex *lock)
{
	kglue_mutex_unlock(lock->storage);
}

// User memory

size_t copy_from_user(void *to, user_in from, size_t n)
{
	return kglue_copy_from_user(to, from.addr(), n);
}

size_t copy_to_user(user_out to, const void *from, size_t n)
{
	return kglue_copy_to_user(to.addr(), from, n);
}

// Uevents

int kobject_uevent_env(device *dev, kobject_action action, char *envp[])
{
	return kglue_kobject_uevent_env(dev, static_cast<int>(action), envp);
}

} // namespace kapi

// The kernel's calls into the driver, found again by kglue.c from the real
// records it registered.

using kapi::file_operations;

static const file_operations *ops(const void *fops)
{
	return static_cast<const file_operations *>(fops);
}

extern "C" int kglue_cxx_probe(void *drv, void *pdev)
{
	return static_cast<kapi::platform_driver *>(drv)->probe(static_cast<kapi::platform_device *>(pdev));
}

extern "C" int kglue_cxx_remove(void *drv, void *pdev)
{
	return static_cast<kapi::platform_driver *>(drv)->remove(static_cast<kapi::platform_device *>(pdev));
}

extern "C" int kglue_cxx_open(const void *fops, void *inode, void *file)
{
	return ops(fops)->open(static_cast<kapi::inode *>(inode), static_cast<kapi::file *>(file));
}

extern "C" kglue_ssize_t kglue_cxx_read(const void *fops, void *file, unsigned long buf, kglue_size_t count,
					long long *pos)
{
	return ops(fops)->read(static_cast<kapi::file *>(file), kapi::user_out(buf), count, pos);
}

extern "C" kglue_ssize_t kglue_cxx_write(const void *fops, void *file, unsigned long buf, kglue_size_t count,
					 long long *pos)
{
	return ops(fops)->write(static_cast<kapi::file *>(file), kapi::user_in(buf), count, pos);
}

extern "C" long kglue_cxx_unlocked_ioctl(const void *fops, void *file, unsigned int cmd, unsigned long arg)
{
	return ops(fops)->unlocked_ioctl(static_cast<kapi::file *>(file), cmd, arg);
}

extern "C" long kglue_cxx_compat_ioctl(const void *fops, void *file, unsigned int cmd, unsigned long arg)
{
	return ops(fops)->compat_ioctl(static_cast<kapi::file *>(file), cmd, arg);
}
