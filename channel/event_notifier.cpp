// SPDX-License-Identifier: GPL-2.0
// The notifier: every event string leaves the driver here, as the one extra
// variable of a change uevent on the misc device.
#include "kernel_api/errno.h"
#include "kernel_api/mutex.h"
#include "kernel_api/printk.h"
#include "kernel_api/uevent.h"
#include "libc_sec/snprintf_s.h"
#include "sensorevent/log_string.h"
#include "sensorevent/sensorevent.h"

using namespace kapi;

// The kernel reads the list up to its first null: one extra variable.
static constexpr size_t ENVP_SLOTS = 7;

static bool publishes(envp_publish publish, int ret)
{
	return publish == envp_publish::always || (publish == envp_publish::if_sent && ret == 0);
}

int sensorevent_notifier_call(unsigned long event, const char *str, envp_publish publish)
{
	char envp_buf[ENVP_LENTH] = {};
	char *envp[ENVP_SLOTS] = {envp_buf};

	{
		log_string shown(str);
		_printk("%s: sensorevent_notifier_call: sensor event is %lu, str is %s\n", __func__, event,
			shown.str());
	}

	// The device lock keeps the record and the device object alive until
	// the uevent has been requested.
	mutex_lock(&g_event_device_lock);
	sensorevent_data *pdata = g_event_pdata;
	if (!pdata) {
		if (publishes(publish, -EBUSY))
			event_buffer_publish(str);
		mutex_unlock(&g_event_device_lock);
		_printk("%s: no sensor event device bound\n", __func__);
		return -EBUSY;
	}

	// One call at a time formats, emits and publishes: the buffer takes
	// the strings in the order the uevents went out.
	mutex_lock(&pdata->notifier_lock);
	int formatted = snprintf_s(envp_buf, ENVP_LENTH, ENVP_LENTH - 1, "%s", str);
	// No listener heard an event the kernel failed to send.
	int ret = formatted < 0 ? formatted
				: kobject_uevent_env(g_event_miscdev.this_device, kobject_action::change, envp);
	if (publishes(publish, ret))
		event_buffer_publish(str);
	mutex_unlock(&pdata->notifier_lock);
	mutex_unlock(&g_event_device_lock);

	if (formatted < 0)
		_printk("%s: snprintf failed, ret = %d\n", __func__, formatted);
	else if (ret < 0)
		_printk("%s: uevent failed, ret = %d\n", __func__, ret);
	return ret;
}
