// SPDX-License-Identifier: GPL-2.0
// Module entry: the platform driver, its device-tree match and the module
// information the kernel and the device manager find the module by.
#include "driver/sensorevent_device.h"
#include "kernel_api/module.h"
#include "kernel_api/platform.h"
#include "kernel_api/printk.h"
#include "sensorevent/sensorevent.h"

using namespace kapi;

// The empty last entry ends the table, since matching walks it until it meets one.
extern "C" const of_device_id g_sensorevent_of_match[] = {
	{.name = "", .type = "", .compatible = "tavek,sensorevent", .data = nullptr},
	{},
};
MODULE_DEVICE_TABLE(of, g_sensorevent_of_match);

static platform_driver g_event_driver = {
	.probe = sensorevent_probe,
	.remove = sensorevent_remove,
	.driver =
		{
			.name = "sensorevent",
			.owner = THIS_MODULE,
			.of_match_table = g_sensorevent_of_match,
		},
};

static int __init sensorevent_init(void)
{
	// Lockdep tells lock classes apart by key address, so each mutex has a static key of its own;
	// nesting g_envp_lock inside g_event_device_lock is then seen as an order between two classes.
	static lock_class_key envp_lock_key;
	static lock_class_key device_lock_key;
	static lock_class_key log_escape_lock_key;

	// The locks come before registration, which can probe a matching device at once:
	// sensorevent_probe() takes g_event_device_lock and opens the node to handlers that use the
	// other two.
	__mutex_init(&g_envp_lock, "g_envp_lock", &envp_lock_key);
	__mutex_init(&g_event_device_lock, "g_event_device_lock", &device_lock_key);
	__mutex_init(&g_log_escape_lock, "g_log_escape_lock", &log_escape_lock_key);

	int ret = __platform_driver_register(&g_event_driver, THIS_MODULE);
	if (ret)
		_printk("%s: sensor event driver register failed\n", __func__);
	else
		_printk("%s: sensor event driver register succeed\n", __func__);
	return ret;
}

static void __exit sensorevent_exit(void)
{
	// Unbinds a bound device through sensorevent_remove(), which frees the record and deregisters
	// the node.
	platform_driver_unregister(&g_event_driver);
}

module_init(sensorevent_init);
module_exit(sensorevent_exit);

MODULE_DESCRIPTION("sensorevent control driver");
MODULE_LICENSE("GPL v2");
