// SPDX-License-Identifier: GPL-2.0
/*
 * The kernel side of the Linux binding: the only code of sensorevent.ko
 * that includes kernel headers.
 *
 * The driver's records (kapi::platform_driver, kapi::miscdevice,
 * kapi::file_operations) hold only what the driver sets. At registration
 * each is mirrored into a real kernel record inside a wrapper slot; the
 * kernel calls the wrapper's trampolines, which find the driver's record
 * again with container_of() and hand over to the C++ half.
 *
 * The slots are static: they live exactly as long as the module. That
 * matters for files: a file opened on the misc device keeps calling through
 * the wrapper's file_operations after the device has been deregistered
 * (misc_open() installs them as file->f_op, and deregistration closes no
 * file), and the module cannot go while such a file is open because the
 * operations name it as their owner. Those file_operations are const, one
 * record per slot filled at compile time, in .rodata: nothing rewrites
 * what a file's f_op points at, on a rebind or ever.
 */
#include <linux/build_bug.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kobject.h>
#include <linux/miscdevice.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/stddef.h>
#include <linux/uaccess.h>

#include "kernel_api/layout.h"
#include "kglue.h"

/* The driver's device table goes to the kernel as it is. */
static_assert(sizeof_field(struct of_device_id, name) == KAPI_OF_NAME_LEN);
static_assert(sizeof_field(struct of_device_id, type) == KAPI_OF_TYPE_LEN);
static_assert(sizeof_field(struct of_device_id, compatible) == KAPI_OF_COMPATIBLE_LEN);
static_assert(offsetof(struct of_device_id, name) == 0);
static_assert(offsetof(struct of_device_id, type) == KAPI_OF_NAME_LEN);
static_assert(offsetof(struct of_device_id, compatible) == KAPI_OF_NAME_LEN + KAPI_OF_TYPE_LEN);
static_assert(offsetof(struct of_device_id, data) == KAPI_OF_NAME_LEN + KAPI_OF_TYPE_LEN + KAPI_OF_COMPATIBLE_LEN);
static_assert(sizeof(struct of_device_id) ==
	      KAPI_OF_NAME_LEN + KAPI_OF_TYPE_LEN + KAPI_OF_COMPATIBLE_LEN + sizeof(void *));

static_assert(KAPI_MISC_DYNAMIC_MINOR == MISC_DYNAMIC_MINOR);
static_assert(KAPI_KOBJ_CHANGE == KOBJ_CHANGE);

static_assert(KAPI_EPERM == EPERM);
static_assert(KAPI_ENOENT == ENOENT);
static_assert(KAPI_EIO == EIO);
static_assert(KAPI_EAGAIN == EAGAIN);
static_assert(KAPI_ENOMEM == ENOMEM);
static_assert(KAPI_EFAULT == EFAULT);
static_assert(KAPI_EBUSY == EBUSY);
static_assert(KAPI_ENODEV == ENODEV);
static_assert(KAPI_EINVAL == EINVAL);

/* kapi::mutex and kapi::lock_class_key are 16-byte aligned storage. */
static_assert(sizeof(struct mutex) <= KAPI_MUTEX_STORAGE);
static_assert(__alignof__(struct mutex) <= 16);
static_assert(sizeof(struct lock_class_key) <= KAPI_LOCK_CLASS_KEY_STORAGE);
static_assert(__alignof__(struct lock_class_key) <= 16);

/* One module registers one driver and one misc device; room for a spare. */
#define KGLUE_SLOTS 2

struct kglue_platform_driver {
	void *ours;
	struct platform_driver real;
};

struct kglue_misc {
	void *ours;
	const void *ours_fops;
	bool registered;
	bool dynamic_minor;
	struct miscdevice real;
};

static struct kglue_platform_driver kglue_drivers[KGLUE_SLOTS];
static struct kglue_misc kglue_miscs[KGLUE_SLOTS];
/* Only the slot bookkeeping: never held while the kernel calls back. */
static DEFINE_MUTEX(kglue_driver_lock);
static DEFINE_MUTEX(kglue_misc_lock);

/* Platform drivers */

static struct kglue_platform_driver *kglue_driver_of(struct platform_device *pdev)
{
	return container_of(to_platform_driver(pdev->dev.driver), struct kglue_platform_driver, real);
}

static int kglue_probe(struct platform_device *pdev)
{
	return kglue_cxx_probe(kglue_driver_of(pdev)->ours, pdev);
}

/*
 * The driver core ignores what a remove callback returns; 6.1 warned about
 * a non-zero one, the void callback cannot. The warning stays, the same on
 * every kernel.
 */
static void kglue_remove(struct platform_device *pdev)
{
	if (kglue_cxx_remove(kglue_driver_of(pdev)->ours, pdev))
		dev_warn(&pdev->dev, "remove callback returned a non-zero value. This will be ignored.\n");
}

static struct kglue_platform_driver *kglue_driver_find(const void *ours)
{
	int i;

	for (i = 0; i < KGLUE_SLOTS; i++) {
		if (kglue_drivers[i].ours == ours)
			return &kglue_drivers[i];
	}
	return NULL;
}

int kglue_platform_driver_register(void *drv, const char *name, void *owner, const void *of_match_table)
{
	struct kglue_platform_driver *slot;
	int ret;

	mutex_lock(&kglue_driver_lock);
	if (kglue_driver_find(drv)) {
		mutex_unlock(&kglue_driver_lock);
		return -EBUSY;
	}
	slot = kglue_driver_find(NULL);
	if (!slot) {
		mutex_unlock(&kglue_driver_lock);
		return -ENOMEM;
	}
	slot->ours = drv;
	mutex_unlock(&kglue_driver_lock);

	memset(&slot->real, 0, sizeof(slot->real));
	slot->real.probe = kglue_probe;
	/*
	 * The void remove callback, which every kernel we build for has:
	 * .remove_new (6.3 upstream, and in the later 6.1 stable releases such
	 * as Debian's 6.1.195); from 6.11 on .remove itself returns void and
	 * .remove_new is the same member under its old name.
	 */
	slot->real.remove_new = kglue_remove;
	slot->real.driver.name = name;
	slot->real.driver.of_match_table = of_match_table;

	/* Probes run from here, for every matching node. */
	ret = __platform_driver_register(&slot->real, owner);
	if (ret) {
		mutex_lock(&kglue_driver_lock);
		slot->ours = NULL;
		mutex_unlock(&kglue_driver_lock);
	}
	return ret;
}

void kglue_platform_driver_unregister(void *drv)
{
	struct kglue_platform_driver *slot;

	mutex_lock(&kglue_driver_lock);
	slot = kglue_driver_find(drv);
	mutex_unlock(&kglue_driver_lock);
	if (WARN_ON(!slot))
		return;

	/* Removes run from here, for every bound device. */
	platform_driver_unregister(&slot->real);

	mutex_lock(&kglue_driver_lock);
	slot->ours = NULL;
	mutex_unlock(&kglue_driver_lock);
}

void *kglue_platform_device_dev(void *pdev)
{
	return &((struct platform_device *)pdev)->dev;
}

/* Misc devices and their file operations */

static const struct file_operations kglue_fops[KGLUE_SLOTS];

/* The slot of a file: the same index as its file_operations. */
static const struct kglue_misc *kglue_misc_of(struct file *file)
{
	return &kglue_miscs[file->f_op - kglue_fops];
}

static int kglue_open(struct inode *inode, struct file *file)
{
	return kglue_cxx_open(READ_ONCE(kglue_misc_of(file)->ours_fops), inode, file);
}

static ssize_t kglue_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	return kglue_cxx_read(READ_ONCE(kglue_misc_of(file)->ours_fops), file, (unsigned long)buf, count, pos);
}

static ssize_t kglue_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	return kglue_cxx_write(READ_ONCE(kglue_misc_of(file)->ours_fops), file, (unsigned long)buf, count, pos);
}

static long kglue_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return kglue_cxx_unlocked_ioctl(READ_ONCE(kglue_misc_of(file)->ours_fops), file, cmd, arg);
}

static long kglue_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return kglue_cxx_compat_ioctl(READ_ONCE(kglue_misc_of(file)->ours_fops), file, cmd, arg);
}

/*
 * Every entry the driver's record can have: a record with fewer is
 * refused at registration, since the kernel answers a file whose
 * operations lack an entry otherwise than a trampoline would.
 */
#define KGLUE_FOPS                                                                                                     \
	{                                                                                                              \
		.owner = THIS_MODULE, .open = kglue_open, .read = kglue_read, .write = kglue_write,                    \
		.unlocked_ioctl = kglue_unlocked_ioctl, .compat_ioctl = kglue_compat_ioctl,                            \
	}
static const struct file_operations kglue_fops[KGLUE_SLOTS] = {[0 ... KGLUE_SLOTS - 1] = KGLUE_FOPS};

static struct kglue_misc *kglue_misc_find(const void *ours)
{
	int i;

	for (i = 0; i < KGLUE_SLOTS; i++) {
		if (kglue_miscs[i].ours == ours)
			return &kglue_miscs[i];
	}
	return NULL;
}

int kglue_misc_register(void *misc, const char *name, int minor, const void *fops, void *owner, unsigned int fop_mask,
			int *minor_out, void **this_device_out)
{
	struct kglue_misc *slot;
	int ret;

	if (WARN_ON(fop_mask != KGLUE_FOP_ALL || owner != THIS_MODULE))
		return -EINVAL;

	mutex_lock(&kglue_misc_lock);
	/*
	 * A misc device keeps its slot once it has one: files opened on an
	 * earlier registration still call through slot->fops.
	 */
	slot = kglue_misc_find(misc);
	if (!slot)
		slot = kglue_misc_find(NULL);
	if (!slot) {
		ret = -ENOMEM;
		goto out;
	}
	if (slot->registered) {
		ret = -EBUSY;
		goto out;
	}

	/* Writes the same values again for a slot that files may be using. */
	WRITE_ONCE(slot->ours, misc);
	WRITE_ONCE(slot->ours_fops, fops);

	memset(&slot->real, 0, sizeof(slot->real));
	slot->real.minor = minor;
	slot->real.name = name;
	slot->real.fops = &kglue_fops[slot - kglue_miscs];
	slot->dynamic_minor = minor == MISC_DYNAMIC_MINOR;

	ret = misc_register(&slot->real);
	if (ret)
		goto out;
	slot->registered = true;
	*minor_out = slot->real.minor;
	*this_device_out = slot->real.this_device;
out:
	mutex_unlock(&kglue_misc_lock);
	return ret;
}

int kglue_misc_deregister(void *misc)
{
	struct kglue_misc *slot;
	int minor = MISC_DYNAMIC_MINOR;

	mutex_lock(&kglue_misc_lock);
	slot = kglue_misc_find(misc);
	if (!WARN_ON(!slot || !slot->registered)) {
		if (!slot->dynamic_minor)
			minor = slot->real.minor;
		misc_deregister(&slot->real);
		slot->registered = false;
	}
	mutex_unlock(&kglue_misc_lock);
	return minor;
}

int kglue_simple_open(void *inode, void *file)
{
	return simple_open(inode, file);
}

/* Device-managed memory */

void *kglue_devm_kmalloc(void *dev, kglue_size_t size, unsigned int flags)
{
	gfp_t gfp = 0;

	if (WARN_ON(flags & ~(KGLUE_GFP_KERNEL | KGLUE_GFP_ZERO)))
		return NULL;
	if (flags & KGLUE_GFP_KERNEL)
		gfp |= GFP_KERNEL;
	if (flags & KGLUE_GFP_ZERO)
		gfp |= __GFP_ZERO;
	return devm_kmalloc(dev, size, gfp);
}

void kglue_devm_kfree(void *dev, const void *p)
{
	devm_kfree(dev, p);
}

/* Mutexes */

void kglue_mutex_init(void *lock, const char *name, void *key)
{
	__mutex_init(lock, name, key);
}

void kglue_mutex_lock(void *lock)
{
	mutex_lock(lock);
}

void kglue_mutex_unlock(void *lock)
{
	mutex_unlock(lock);
}

/* User memory, through the kernel's own access check and fault handling */

kglue_size_t kglue_copy_from_user(void *to, unsigned long from, kglue_size_t n)
{
	return copy_from_user(to, (const void __user *)from, n);
}

kglue_size_t kglue_copy_to_user(unsigned long to, const void *from, kglue_size_t n)
{
	return copy_to_user((void __user *)to, from, n);
}

/* Uevents */

int kglue_kobject_uevent_env(void *dev, int action, char *envp[])
{
	return kobject_uevent_env(&((struct device *)dev)->kobj, action, envp);
}
