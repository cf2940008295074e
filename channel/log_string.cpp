// SPDX-License-Identifier: GPL-2.0
// The escaped form of a caller's string for a log line. Up to four times
// the string's size is too much for a handler's stack, which already holds
// a copy of the string: the rare string that needs escaping borrows one
// static buffer instead.
#include "sensorevent/log_string.h"

#include "kernel_api/mutex.h"
#include "sensorevent/log_escape.h"
#include "sensorevent/sensorevent.h"

using namespace kapi;

mutex g_log_escape_lock;
static char g_log_escaped[log_escape::LOG_ESCAPED_MAX];

log_string::log_string(const char *str) : shown_(str), escaped_(log_escape::has_control(str))
{
	if (!escaped_)
		return;
	mutex_lock(&g_log_escape_lock);
	log_escape::escape(g_log_escaped, sizeof(g_log_escaped), str);
	shown_ = g_log_escaped;
}

log_string::~log_string()
{
	if (escaped_)
		mutex_unlock(&g_log_escape_lock);
}
