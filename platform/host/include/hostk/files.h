// SPDX-License-Identifier: GPL-2.0
// Open files of device nodes, with the system calls that reach the file
// operations. Results are what the system call returns in the kernel: a
// count or 0, or a negative error number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace hostk {

// open("/dev/<name>", O_RDWR): a descriptor >= 0, or -ENOENT / the open
// entry's error. Holds a reference on the fops' owner module until close.
int open(const std::string &path);
int close(int fd);
void close_all();
[[nodiscard]] std::size_t open_file_count();

long long read(int fd, std::uint64_t buf, std::size_t count);
long long write(int fd, std::uint64_t buf, std::size_t count);
// At a position of the caller's choosing; the file position stays.
long long pread(int fd, std::uint64_t buf, std::size_t count, long long pos);
long long pwrite(int fd, std::uint64_t buf, std::size_t count, long long pos);
// A 64-bit caller: unlocked_ioctl.
long ioctl(int fd, unsigned int cmd, unsigned long arg);
// A 32-bit caller: compat_ioctl, the argument zero-extended.
long compat_ioctl(int fd, unsigned int cmd, std::uint32_t arg);

[[nodiscard]] std::optional<long long> position(int fd);

} // namespace hostk
