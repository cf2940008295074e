// SPDX-License-Identifier: GPL-2.0
// The one event buffer, shared by every open file.
#include "kernel_api/mutex.h"
#include "sensorevent/sensorevent.h"

char g_envp_hal[ENVP_LENTH + 1];
kapi::mutex g_envp_lock;
