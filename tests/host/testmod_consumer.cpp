// SPDX-License-Identifier: GPL-2.0
// Test module for the host model: uses testmod_provider's export, owns a
// misc device from load to unload (its file operations name this module as
// owner), and registers a platform driver whose probe takes device-managed
// memory that remove frees, unless told to keep it.
#include "kapi_platform/export.h"
#include "kernel_api/errno.h"
#include "kernel_api/memory.h"
#include "kernel_api/misc.h"
#include "kernel_api/module.h"
#include "kernel_api/platform.h"
#include "kernel_api/printk.h"

extern "C" int testmod_provider_value(void);

static void *g_probe_memory;
static bool g_keep_memory;

// Lets a test make remove leave its memory to the core's release.
extern "C" KAPI_EXPORT void testmod_consumer_keep_memory(bool keep)
{
	g_keep_memory = keep;
}

static kapi::ssize_t testmod_write(kapi::file *, kapi::user_in, kapi::size_t count, kapi::loff_t *pos)
{
	*pos += static_cast<kapi::loff_t>(count);
	return static_cast<kapi::ssize_t>(count);
}

static const kapi::file_operations testmod_fops = {
	.owner = THIS_MODULE,
	.open = kapi::simple_open,
	.read = nullptr,
	.write = testmod_write,
	.unlocked_ioctl = nullptr,
	.compat_ioctl = nullptr,
};

static kapi::miscdevice testmod_miscdev = {
	.minor = kapi::MISC_DYNAMIC_MINOR,
	.name = "testmod",
	.fops = &testmod_fops,
	.this_device = nullptr,
};

static int testmod_probe(kapi::platform_device *pdev)
{
	g_probe_memory = kapi::devm_kmalloc(kapi::platform_device_dev(pdev), 32, kapi::gfp::kernel);
	if (g_probe_memory == nullptr)
		return -kapi::ENOMEM;
	kapi::_printk("%s: probe\n", "testmod_consumer");
	return 0;
}

static int testmod_remove(kapi::platform_device *pdev)
{
	if (!g_keep_memory)
		kapi::devm_kfree(kapi::platform_device_dev(pdev), g_probe_memory);
	g_probe_memory = nullptr;
	kapi::_printk("%s: remove\n", "testmod_consumer");
	return 0;
}

extern "C" const kapi::of_device_id testmod_of_match[] = {
	{.name = "", .type = "", .compatible = "vendor,one", .data = nullptr},
	{.name = "node", .type = "dtype", .compatible = "vendor two", .data = nullptr},
	{},
};
MODULE_DEVICE_TABLE(of, testmod_of_match);

static kapi::platform_driver testmod_driver = {
	.probe = testmod_probe,
	.remove = testmod_remove,
	.driver = {.name = "testmod", .owner = THIS_MODULE, .of_match_table = testmod_of_match},
};

static int testmod_consumer_init(void)
{
	kapi::_printk("%s: provider says %d\n", "testmod_consumer", testmod_provider_value());
	int ret = kapi::misc_register(&testmod_miscdev);
	if (ret != 0)
		return ret;
	ret = kapi::__platform_driver_register(&testmod_driver, THIS_MODULE);
	if (ret != 0)
		kapi::misc_deregister(&testmod_miscdev);
	return ret;
}

static void testmod_consumer_exit(void)
{
	kapi::platform_driver_unregister(&testmod_driver);
	kapi::misc_deregister(&testmod_miscdev);
}

module_init(testmod_consumer_init);
module_exit(testmod_consumer_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("host model test: uses an export");
