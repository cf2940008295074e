// SPDX-License-Identifier: GPL-2.0
// The host's kernel objects behind the opaque kapi types, and the calls
// between the model's parts.
#pragma once

#include "kapi_platform/module_record.h"
#include "kernel_api/misc.h"
#include "kernel_api/platform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hostk::detail {

struct devres {
	std::size_t size;
	std::string owner; // module whose code allocated it ("" for the kernel)
};

} // namespace hostk::detail

namespace kapi {

struct device {
	std::string name;
	std::string devpath;
	std::string subsystem;
	int major = 0;
	int minor = -1; // < 0: no device node
	// Variables the bus adds to each of its uevents (OF_*, MODALIAS).
	std::vector<std::string> bus_vars;
	std::mutex devres_lock; // also guards driver
	std::map<const void *, hostk::detail::devres> devres;
	std::string driver; // name of the bound driver, "" if none
};

struct platform_device {
	device dev;
	std::string compatible;
	std::mutex lock; // the device lock: probe and remove one at a time
	platform_driver *driver = nullptr;
};

struct inode {
	int major;
	int minor;
};

struct file {
	std::atomic<loff_t> pos{0};
	const file_operations *fops = nullptr;
	inode node{};
	void *private_data = nullptr;
};

} // namespace kapi

namespace hostk::detail {

// log.cpp
void klog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// invariants.cpp
void violation(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// devices.cpp: which device objects are alive.
void device_born(const kapi::device *dev);
void device_died(const kapi::device *dev);
bool device_alive(const kapi::device *dev);
std::vector<kapi::device *> alive_devices();

// devm.cpp
// Releases whatever dev still holds; returns how many allocations.
std::size_t devres_release_all(kapi::device *dev);
// Live allocations whose code belongs to module (for the unload check).
std::size_t devres_count_of(const std::string &module);
void devm_reset();

// mutex.cpp
// A held mutex inside [p, p + size) being freed is a violation.
void check_no_locks_freed(const void *p, std::size_t size);
void mutex_reset();
// The handler after_unlock() armed for name, taken off; empty if none.
std::function<void()> take_after_unlock(const char *name);

// modules.cpp
// The loaded module whose code holds addr, "" if none.
std::string module_of_address(const void *addr);
bool try_module_get(kapi::module *mod);
void module_put(kapi::module *mod);
std::string module_name(const kapi::module *mod);
void unload_all_modules();

// bus.cpp
// Records a violation for each driver that mod still has registered.
std::size_t bus_leftovers_of(const kapi::module *mod, const std::string &name);
void bus_reset();

// misc.cpp
struct misc_entry {
	kapi::miscdevice *misc;
	const kapi::file_operations *fops;
	kapi::device *dev;
};
// The fops of the misc device behind path with a reference on their owner
// taken (misc_open's fops_get): 0, -ENOENT or -ENODEV.
int misc_open_fops(const std::string &path, misc_entry &out);
// Records a violation for each misc device whose fops mod owns.
std::size_t misc_leftovers_of(const kapi::module *mod, const std::string &name);
void misc_reset();

// files.cpp
void files_reset();

// uevents.cpp
// A uevent the kernel itself sends (add, remove, bind, unbind); no fault
// injection applies.
void kernel_uevent(kapi::device *dev, const char *action);
void uevents_reset();

} // namespace hostk::detail
