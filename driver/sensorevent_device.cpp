// SPDX-License-Identifier: GPL-2.0
// Probe and remove: the private record, /dev/sensorevent and its file
// operations.
#include "driver/sensorevent_device.h"

#include "kernel_api/compiler.h"
#include "kernel_api/errno.h"
#include "kernel_api/memory.h"
#include "kernel_api/misc.h"
#include "kernel_api/module.h"
#include "kernel_api/mutex.h"
#include "kernel_api/printk.h"
#include "sensorevent/sensorevent.h"

using namespace kapi;

sensorevent_data *g_event_pdata;
mutex g_event_device_lock;

const file_operations g_event_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.read = event_read,
	.write = event_write,
	.unlocked_ioctl = event_ioctl,
	.compat_ioctl = event_ioctl,
};

miscdevice g_event_miscdev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "sensorevent",
	.fops = &g_event_fops,
	.this_device = nullptr,
};

int sensorevent_probe(platform_device *pdev)
{
	static lock_class_key notifier_lock_key;
	device *dev = platform_device_dev(pdev);

	_printk("%s: sensor event probe enter\n", __func__);

	// One record, one misc device: a second node is not served.
	mutex_lock(&g_event_device_lock);
	if (g_event_pdata) {
		mutex_unlock(&g_event_device_lock);
		_printk("%s: sensor event device already bound\n", __func__);
		return -EBUSY;
	}

	write_once(g_event_pdata,
		   static_cast<sensorevent_data *>(devm_kmalloc(dev, sizeof(*g_event_pdata), gfp::kernel | gfp::zero)));
	if (!g_event_pdata) {
		mutex_unlock(&g_event_device_lock);
		_printk("%s: sensor event data alloc failed\n", __func__);
		return -ENOMEM;
	}

	__mutex_init(&g_event_pdata->notifier_lock, "&g_event_pdata->notifier_lock", &notifier_lock_key);

	int ret = misc_register(&g_event_miscdev);
	if (ret) {
		_printk("%s: can't register sensor event miscdev, ret:%d\n", __func__, ret);
		devm_kfree(dev, g_event_pdata);
		write_once(g_event_pdata, static_cast<sensorevent_data *>(nullptr));
		mutex_unlock(&g_event_device_lock);
		return ret;
	}
	mutex_unlock(&g_event_device_lock);

	_printk("%s: sensor event probe success\n", __func__);
	return 0;
}

int sensorevent_remove(platform_device *pdev)
{
	device *dev = platform_device_dev(pdev);

	// Waits for a notifier call that is using the record or the device
	// object; later calls find g_event_pdata null and stop there.
	mutex_lock(&g_event_device_lock);
	if (g_event_pdata) {
		_printk("%s: sensor event free\n", __func__);
		devm_kfree(dev, g_event_pdata);
		write_once(g_event_pdata, static_cast<sensorevent_data *>(nullptr));
	}
	misc_deregister(&g_event_miscdev);
	mutex_unlock(&g_event_device_lock);

	_printk("%s: exit\n", __func__);
	return 0;
}
