// SPDX-License-Identifier: GPL-2.0
// The driver's shared state and the routines the records point at.
//
// Lock order, outermost first:
//   g_envp_lock           the event buffer g_envp_hal
//   g_event_device_lock   g_event_pdata and the registered misc device
//   notifier_lock         uevent emission, inside sensorevent_notifier_call()
// The report command needs no buffer and takes only the inner two.
#pragma once

#include "kernel_api/misc.h"
#include "kernel_api/mutex.h"
#include "kernel_api/platform.h"
#include "sensorevent/events.h"

struct sensorevent_data {
	kapi::mutex notifier_lock;
};

// The event string, NUL-terminated; g_envp_hal[ENVP_LENTH] is never written.
extern char g_envp_hal[ENVP_LENTH + 1];
extern kapi::mutex g_envp_lock;

// Non-null exactly while a device is bound.
extern sensorevent_data *g_event_pdata;
extern kapi::mutex g_event_device_lock;

extern kapi::miscdevice g_event_miscdev;
extern const kapi::file_operations g_event_fops;

int sensorevent_notifier_call(unsigned long event, const char *str);

kapi::ssize_t event_write(kapi::file *filp, kapi::user_in buf, kapi::size_t count, kapi::loff_t *pos);
kapi::ssize_t event_read(kapi::file *filp, kapi::user_out buf, kapi::size_t count, kapi::loff_t *pos);
long event_ioctl(kapi::file *filp, unsigned int cmd, unsigned long arg);
