// SPDX-License-Identifier: GPL-2.0
// The driver's shared state and the routines the records point at.
//
// Lock order, outermost first:
//   g_event_device_lock   g_event_pdata and the registered misc device
//   notifier_lock         uevent emission, inside sensorevent_notifier_call()
//   g_envp_lock           the event buffer g_envp_hal, for its own accesses
//                         only: never held across a log line, a uevent, a
//                         copy to or from user memory or another lock
//   g_log_escape_lock     the escaped form of a caller's string, for one log
//                         line (sensorevent/log_string.h): taken with no
//                         other lock held, and only around that line
// A write and an info command copy and check their string in storage of
// their own, log it and hand it to the notifier without the buffer lock;
// the notifier puts it into the buffer under notifier_lock, next to the
// uevent, so that the buffer takes strings in the order listeners hear
// them. A read claims the string under g_envp_lock, taking it into storage
// of its own and clearing what it delivers, and then copies it to user
// memory with no lock held: one read delivers a string, and a read that
// finds it claimed delivers nothing and writes nothing. A read whose copy
// faults or waits (a page that userfaultfd or FUSE holds) thus keeps no
// other caller waiting, and a read whose copy fails gives its string back
// unless a newer one came in meanwhile.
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

// The one buffer a caller's string with a control character is escaped
// into for its log line.
extern kapi::mutex g_log_escape_lock;

// Non-null exactly while a device is bound.
extern sensorevent_data *g_event_pdata;
extern kapi::mutex g_event_device_lock;

extern kapi::miscdevice g_event_miscdev;
extern const kapi::file_operations g_event_fops;

// What the notifier does with the event buffer once it is done with str.
enum class envp_publish {
	never,	 // the report command: its string never enters the buffer
	if_sent, // a status write: readable once listeners have it, else never
	always,	 // an info command: readable whether it was sent or not
};

// 0 once the uevent carrying str went out, else the formatter's or the
// kernel's negative value, or -EBUSY with no device bound.
int sensorevent_notifier_call(unsigned long event, const char *str, envp_publish publish = envp_publish::never);

// The buffer's two writes, each under g_envp_lock: every character of
// 0 to ENVP_LENTH - 1 becomes NUL; or str (at most ENVP_LENTH characters
// of it) becomes the buffer's string.
void event_buffer_clear(void);
void event_buffer_publish(const char *str);

// What a read took from the buffer: the whole string as it was, its
// length, and the generation of the buffer's content its claim left.
struct event_snapshot {
	char str[ENVP_LENTH + 1];
	kapi::size_t len;
	kapi::u64 generation;
};

// Under g_envp_lock: takes the buffer's string into snap and claims its
// first N characters, N the smaller of room and its length, by clearing
// them: they are this read's to deliver, and no other read finds them.
// Returns N.
kapi::size_t event_buffer_claim(event_snapshot *snap, kapi::size_t room);
// Under g_envp_lock, after the copy of the n claimed characters to user
// memory failed: puts them back, unless the buffer changed since the claim.
void event_buffer_give_back(const event_snapshot *snap, kapi::size_t n);

kapi::ssize_t event_write(kapi::file *filp, kapi::user_in buf, kapi::size_t count, kapi::loff_t *pos);
kapi::ssize_t event_read(kapi::file *filp, kapi::user_out buf, kapi::size_t count, kapi::loff_t *pos);
long event_ioctl(kapi::file *filp, unsigned int cmd, unsigned long arg);
