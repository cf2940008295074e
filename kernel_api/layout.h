/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Values and record layouts that the driver shares with the kernel.
 *
 * Plain C on purpose: the C++ declarations in this directory build on these
 * numbers, and the Linux binding checks each one against the real kernel
 * headers at compile time, so a mismatch fails the build instead of the
 * running system.
 */
#ifndef KAPI_LAYOUT_H
#define KAPI_LAYOUT_H

/* struct of_device_id: name, type, compatible, data */
#define KAPI_OF_NAME_LEN       32
#define KAPI_OF_TYPE_LEN       32
#define KAPI_OF_COMPATIBLE_LEN 128

#define KAPI_MISC_DYNAMIC_MINOR 255
#define KAPI_KOBJ_CHANGE	2

#define KAPI_EPERM  1
#define KAPI_ENOENT 2
#define KAPI_EIO    5
#define KAPI_EAGAIN 11
#define KAPI_ENOMEM 12
#define KAPI_EFAULT 14
#define KAPI_EBUSY  16
#define KAPI_ENODEV 19
#define KAPI_EINVAL 22

/*
 * Opaque storage for a struct mutex and its lock class key. A mutex is 32
 * bytes on a production arm64 kernel and 144 with lockdep and mutex
 * debugging; the room allows for any debug configuration a device or a
 * checker build may have.
 */
#define KAPI_MUTEX_STORAGE	    256
#define KAPI_LOCK_CLASS_KEY_STORAGE 64

#endif
