// SPDX-License-Identifier: GPL-2.0
// Sleeping mutexes.
#pragma once

#include "types.h"

namespace kapi {

// Storage for a kernel mutex. It is only usable after mutex_init(); the
// binding checks that the kernel's struct mutex fits.
struct mutex {
	alignas(16) unsigned char storage[KAPI_MUTEX_STORAGE];
};

// A lock class: one static instance per place that initialises a mutex.
struct lock_class_key {
	alignas(16) unsigned char storage[KAPI_LOCK_CLASS_KEY_STORAGE];
};

void __mutex_init(mutex *lock, const char *name, lock_class_key *key);
void mutex_lock(mutex *lock);
void mutex_unlock(mutex *lock);

} // namespace kapi
