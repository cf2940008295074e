// SPDX-License-Identifier: GPL-2.0
// Open files and the system calls that reach their file operations, with
// the checks that the VFS makes before the driver sees a call.
#include "hostk/files.h"
#include "hostk/user_memory.h"
#include "objects.h"

#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>

namespace hostk {
namespace {

// The kernel's MAX_RW_COUNT: INT_MAX rounded down to a page.
constexpr std::size_t max_rw_count = INT_MAX & ~(page_size - 1);
// The driver's "not mine" answer, which the VFS turns into -ENOTTY.
constexpr long enoioctlcmd = 515;
// ioctls that do_vfs_ioctl() answers before the driver sees them.
constexpr unsigned int fionclex = 0x5450;
constexpr unsigned int fioclex = 0x5451;

struct open_file {
	kapi::file f;
	kapi::module *owner = nullptr;

	open_file() = default;
	open_file(const open_file &) = delete;
	open_file &operator=(const open_file &) = delete;
	~open_file()
	{
		// __fput(): the module reference taken at open goes last.
		if (owner != nullptr)
			detail::module_put(owner);
	}
};

std::mutex g_files_lock;
std::map<int, std::shared_ptr<open_file>> g_files;
int g_next_fd = 3;

std::shared_ptr<open_file> lookup(int fd)
{
	std::lock_guard guard(g_files_lock);
	auto it = g_files.find(fd);
	return it == g_files.end() ? nullptr : it->second;
}

// rw_verify_area() for a file without FMODE_UNSIGNED_OFFSET.
long long verify_area(long long pos, std::size_t count)
{
	if (static_cast<long long>(count) < 0)
		return -EINVAL;
	if (pos < 0)
		return -EINVAL;
	if (static_cast<long long>(static_cast<unsigned long long>(pos) + count) < 0)
		return -EINVAL;
	return 0;
}

// vfs_read() and vfs_write(): what the kernel checks before the driver
// sees the call, and the cut to MAX_RW_COUNT.
long long verify_rw(bool has_entry, std::uint64_t buf, std::size_t &count, long long pos)
{
	if (!has_entry)
		return -EINVAL;
	if (!access_ok(buf, count))
		return -EFAULT;
	if (long long err = verify_area(pos, count))
		return err;
	if (count > max_rw_count)
		count = max_rw_count;
	return 0;
}

long long do_read(open_file &of, std::uint64_t buf, std::size_t count, kapi::loff_t *pos)
{
	if (long long err = verify_rw(of.f.fops->read != nullptr, buf, count, *pos))
		return err;
	return of.f.fops->read(&of.f, kapi::user_out(buf), count, pos);
}

long long do_write(open_file &of, std::uint64_t buf, std::size_t count, kapi::loff_t *pos)
{
	if (long long err = verify_rw(of.f.fops->write != nullptr, buf, count, *pos))
		return err;
	return of.f.fops->write(&of.f, kapi::user_in(buf), count, pos);
}

std::optional<long> vfs_generic_ioctl(unsigned int cmd)
{
	if (cmd == fioclex || cmd == fionclex)
		return 0;
	return std::nullopt;
}

} // namespace

int open(const std::string &path)
{
	detail::misc_entry entry{};
	if (int err = detail::misc_open_fops(path, entry))
		return err;
	auto of = std::make_shared<open_file>();
	of->owner = entry.fops->owner;
	of->f.fops = entry.fops;
	of->f.node = kapi::inode{entry.dev->major, entry.dev->minor};
	// misc_open() hands the open entry the miscdevice as private data.
	of->f.private_data = entry.misc;
	if (entry.fops->open != nullptr) {
		if (int err = entry.fops->open(&of->f.node, &of->f))
			return err; // the reference goes with of
	}
	std::lock_guard guard(g_files_lock);
	const int fd = g_next_fd++;
	g_files.emplace(fd, std::move(of));
	return fd;
}

int close(int fd)
{
	std::shared_ptr<open_file> of;
	{
		std::lock_guard guard(g_files_lock);
		auto it = g_files.find(fd);
		if (it == g_files.end())
			return -EBADF;
		of = std::move(it->second);
		g_files.erase(it);
	}
	return 0; // the last user of of releases it
}

void close_all()
{
	std::map<int, std::shared_ptr<open_file>> all;
	{
		std::lock_guard guard(g_files_lock);
		all.swap(g_files);
	}
}

std::size_t open_file_count()
{
	std::lock_guard guard(g_files_lock);
	return g_files.size();
}

long long read(int fd, std::uint64_t buf, std::size_t count)
{
	auto of = lookup(fd);
	if (!of)
		return -EBADF;
	// ksys_read(): the driver works on a copy, written back unless it failed.
	kapi::loff_t pos = of->f.pos.load();
	const long long ret = do_read(*of, buf, count, &pos);
	if (ret >= 0)
		of->f.pos.store(pos);
	return ret;
}

long long write(int fd, std::uint64_t buf, std::size_t count)
{
	auto of = lookup(fd);
	if (!of)
		return -EBADF;
	kapi::loff_t pos = of->f.pos.load();
	const long long ret = do_write(*of, buf, count, &pos);
	if (ret >= 0)
		of->f.pos.store(pos);
	return ret;
}

long long pread(int fd, std::uint64_t buf, std::size_t count, long long pos)
{
	auto of = lookup(fd);
	if (!of)
		return -EBADF;
	if (pos < 0)
		return -EINVAL;
	kapi::loff_t local = pos;
	return do_read(*of, buf, count, &local);
}

long long pwrite(int fd, std::uint64_t buf, std::size_t count, long long pos)
{
	auto of = lookup(fd);
	if (!of)
		return -EBADF;
	if (pos < 0)
		return -EINVAL;
	kapi::loff_t local = pos;
	return do_write(*of, buf, count, &local);
}

long ioctl(int fd, unsigned int cmd, unsigned long arg)
{
	auto of = lookup(fd);
	if (!of)
		return -EBADF;
	if (auto generic = vfs_generic_ioctl(cmd))
		return *generic;
	if (of->f.fops->unlocked_ioctl == nullptr)
		return -ENOTTY;
	const long ret = of->f.fops->unlocked_ioctl(&of->f, cmd, arg);
	return ret == -enoioctlcmd ? -ENOTTY : ret;
}

long compat_ioctl(int fd, unsigned int cmd, std::uint32_t arg)
{
	auto of = lookup(fd);
	if (!of)
		return -EBADF;
	if (auto generic = vfs_generic_ioctl(cmd))
		return *generic;
	if (of->f.fops->compat_ioctl == nullptr)
		return -ENOTTY;
	const long ret = of->f.fops->compat_ioctl(&of->f, cmd, static_cast<unsigned long>(arg));
	return ret == -enoioctlcmd ? -ENOTTY : ret;
}

std::optional<long long> position(int fd)
{
	auto of = lookup(fd);
	if (!of)
		return std::nullopt;
	return of->f.pos.load();
}

void detail::files_reset()
{
	close_all();
	std::lock_guard guard(g_files_lock);
	g_next_fd = 3;
}

} // namespace hostk
