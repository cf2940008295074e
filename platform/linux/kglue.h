/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The seam between the two halves of the Linux binding.
 *
 * kglue.c is compiled against the kernel headers and implements the
 * kglue_* functions. kapi_linux.cpp implements the driver's kapi
 * declarations on top of them, and provides the kglue_cxx_* callbacks
 * through which the kernel reaches the driver's handlers. Only plain C
 * types cross this seam: kernel objects and the driver's own records travel
 * as void pointers, user addresses as unsigned long.
 */
#ifndef SENSOREVENT_KGLUE_H
#define SENSOREVENT_KGLUE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef __SIZE_TYPE__ kglue_size_t;
typedef __PTRDIFF_TYPE__ kglue_ssize_t;

/* Allocation flags, bit for bit those of kapi::gfp. */
#define KGLUE_GFP_KERNEL (1u << 0)
#define KGLUE_GFP_ZERO	 (1u << 1)

/* Which entries of the driver's file operations are set. */
#define KGLUE_FOP_OPEN		 (1u << 0)
#define KGLUE_FOP_READ		 (1u << 1)
#define KGLUE_FOP_WRITE		 (1u << 2)
#define KGLUE_FOP_UNLOCKED_IOCTL (1u << 3)
#define KGLUE_FOP_COMPAT_IOCTL	 (1u << 4)
#define KGLUE_FOP_ALL                                                                                                  \
	(KGLUE_FOP_OPEN | KGLUE_FOP_READ | KGLUE_FOP_WRITE | KGLUE_FOP_UNLOCKED_IOCTL | KGLUE_FOP_COMPAT_IOCTL)

/* Platform drivers; drv is the driver's kapi::platform_driver. */
int kglue_platform_driver_register(void *drv, const char *name, void *owner, const void *of_match_table);
void kglue_platform_driver_unregister(void *drv);
void *kglue_platform_device_dev(void *pdev);
int kglue_cxx_probe(void *drv, void *pdev);
int kglue_cxx_remove(void *drv, void *pdev);

/*
 * Misc devices; misc is the driver's kapi::miscdevice, fops its
 * kapi::file_operations, which must set every entry (fop_mask
 * KGLUE_FOP_ALL) and name this module as owner: else -EINVAL. On success
 * the assigned minor and the device object are stored through minor_out
 * and this_device_out.
 */
int kglue_misc_register(void *misc, const char *name, int minor, const void *fops, void *owner, unsigned int fop_mask,
			int *minor_out, void **this_device_out);
/* Returns the minor that the next registration asks for, as it did first. */
int kglue_misc_deregister(void *misc);
int kglue_simple_open(void *inode, void *file);
int kglue_cxx_open(const void *fops, void *inode, void *file);
kglue_ssize_t kglue_cxx_read(const void *fops, void *file, unsigned long buf, kglue_size_t count, long long *pos);
kglue_ssize_t kglue_cxx_write(const void *fops, void *file, unsigned long buf, kglue_size_t count, long long *pos);
long kglue_cxx_unlocked_ioctl(const void *fops, void *file, unsigned int cmd, unsigned long arg);
long kglue_cxx_compat_ioctl(const void *fops, void *file, unsigned int cmd, unsigned long arg);

/* Device-managed memory. */
void *kglue_devm_kmalloc(void *dev, kglue_size_t size, unsigned int flags);
void kglue_devm_kfree(void *dev, const void *p);

/* Mutexes in the driver's opaque storage. */
void kglue_mutex_init(void *lock, const char *name, void *key);
void kglue_mutex_lock(void *lock);
void kglue_mutex_unlock(void *lock);

/* User memory: both return the number of bytes not copied. */
kglue_size_t kglue_copy_from_user(void *to, unsigned long from, kglue_size_t n);
kglue_size_t kglue_copy_to_user(unsigned long to, const void *from, kglue_size_t n);

/* Uevents on a device's kobject. */
int kglue_kobject_uevent_env(void *dev, int action, char *envp[]);

#ifdef __cplusplus
}
#endif

#endif
