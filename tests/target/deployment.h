// SPDX-License-Identifier: GPL-2.0
// What the deployment tests share, whichever device manager the guest runs
// (busybox mdev, Debian's udev): the guest's users and groups, programs run
// as one of them, and the state a device manager leaves the modules, the
// platform device and the node in.
#pragma once

#include <sys/wait.h>

#include <grp.h>

#include "guest.h"

namespace guest {

inline constexpr const char *PLATFORM_DEVICE = "/sys/bus/platform/devices/sensorevent";
// The group the shipped rules give the node, a member and someone else.
inline constexpr const char *NODE_GROUP = "sensorevent";
inline constexpr const char *MEMBER = "halwriter";
inline constexpr const char *STRANGER = "nobody";

// Who a child process runs as.
struct identity {
	uid_t uid = 0;
	gid_t gid = 0;
	std::vector<gid_t> groups;
};

// The guest's /etc/passwd and /etc/group, read by hand: a static program
// has no NSS.
inline std::vector<std::vector<std::string>> read_table(const char *path)
{
	std::vector<std::vector<std::string>> rows;
	std::string text = read_file(path);
	std::size_t start = 0;
	while (start < text.size()) {
		std::size_t end = text.find('\n', start);
		std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
		start = end == std::string::npos ? text.size() : end + 1;
		std::vector<std::string> fields;
		std::size_t f = 0;
		for (;;) {
			std::size_t colon = line.find(':', f);
			fields.push_back(line.substr(f, colon == std::string::npos ? std::string::npos : colon - f));
			if (colon == std::string::npos)
				break;
			f = colon + 1;
		}
		rows.push_back(fields);
	}
	return rows;
}

inline long group_id(const std::string &name)
{
	for (const auto &row : read_table("/etc/group")) {
		if (row.size() >= 3 && row[0] == name)
			return std::stol(row[2]);
	}
	return -1;
}

// A user with the supplementary groups /etc/group gives it.
inline bool user_identity(const std::string &name, identity *out)
{
	for (const auto &row : read_table("/etc/passwd")) {
		if (row.size() < 4 || row[0] != name)
			continue;
		out->uid = static_cast<uid_t>(std::stoul(row[2]));
		out->gid = static_cast<gid_t>(std::stoul(row[3]));
		out->groups = {out->gid};
		for (const auto &g : read_table("/etc/group")) {
			if (g.size() < 4)
				continue;
			std::string members = "," + g[3] + ",";
			if (members.find("," + name + ",") != std::string::npos)
				out->groups.push_back(static_cast<gid_t>(std::stoul(g[2])));
		}
		return true;
	}
	return false;
}

inline bool become(const identity &who)
{
	return ::setgroups(who.groups.size(), who.groups.data()) == 0 && ::setgid(who.gid) == 0 &&
	       ::setuid(who.uid) == 0;
}

struct run_result {
	int status = -1; // exit status, or -1 when it did not exit
	std::string out;
	std::string err;
};

inline std::string read_all_fd(int fd)
{
	std::string s;
	char buf[4096];
	ssize_t n;
	while ((n = ::read(fd, buf, sizeof(buf))) > 0)
		s.append(buf, static_cast<std::size_t>(n));
	return s;
}

// A running program with its stdout and stderr on pipes.
struct child {
	pid_t pid = -1;
	int out = -1;
	int err = -1;
};

inline child start(const std::vector<std::string> &argv, const identity *as = nullptr)
{
	int out[2], err[2];
	child c;
	if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
		return c;
	c.pid = ::fork();
	if (c.pid == 0) {
		::dup2(out[1], 1);
		::dup2(err[1], 2);
		if (as && !become(*as))
			::_exit(126);
		std::vector<char *> args;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		::execv(args[0], args.data());
		::_exit(127);
	}
	::close(out[1]);
	::close(err[1]);
	c.out = out[0];
	c.err = err[0];
	return c;
}

inline run_result finish(child c)
{
	run_result r;
	if (c.pid < 0)
		return r;
	r.out = read_all_fd(c.out);
	r.err = read_all_fd(c.err);
	::close(c.out);
	::close(c.err);
	int st = 0;
	::waitpid(c.pid, &st, 0);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

inline run_result run(const std::vector<std::string> &argv, const identity *as = nullptr)
{
	return finish(start(argv, as));
}

inline std::string describe(const run_result &r)
{
	return format("exit %d, stdout %s, stderr %s", r.status, quote(r.out).c_str(), quote(r.err).c_str());
}

// Waits for what the device manager does on its own time: it takes a
// fraction of a second, seconds on a loaded host's debug kernel; the bound
// (5 minutes) is for a manager that never does it.
template <typename F>
bool eventually(F done)
{
	for (int i = 0; i < 6000; ++i) {
		if (done())
			return true;
		::usleep(50 * 1000);
	}
	return done();
}

inline bool loaded(const char *name)
{
	return exists(std::string("/sys/module/") + name);
}

inline bool both_loaded()
{
	return loaded("libc_sec_dlkm") && loaded("sensorevent");
}

inline bool none_loaded()
{
	return !loaded("libc_sec_dlkm") && !loaded("sensorevent");
}

inline bool bound()
{
	char target[256] = {};
	std::string link = std::string(PLATFORM_DEVICE) + "/driver";
	return ::readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
	       std::string(target).find("/drivers/sensorevent") != std::string::npos;
}

// "crw-rw---- 0:990" for the node as the rule should leave it.
inline std::string node_state(const std::string &path = DEVICE_NODE)
{
	struct stat st;
	if (::stat(path.c_str(), &st) != 0)
		return std::string("none (") + std::strerror(errno) + ")";
	return format("%s %04o %u:%u", S_ISCHR(st.st_mode) ? "char" : "other", st.st_mode & 07777, st.st_uid,
		      st.st_gid);
}

inline std::string wanted_node_state()
{
	return format("char 0660 0:%ld", group_id(NODE_GROUP));
}

inline bool node_as_ruled()
{
	return node_state() == wanted_node_state();
}

inline std::string modalias()
{
	std::string s = read_file(std::string(PLATFORM_DEVICE) + "/modalias");
	while (!s.empty() && s.back() == '\n')
		s.pop_back();
	return s;
}

// What a write of str through the node gives, in a child running as who.
inline result write_as(const identity &who, const std::string &str)
{
	int pfd[2];
	if (::pipe(pfd) != 0)
		return {-1, errno};
	pid_t pid = ::fork();
	if (pid == 0) {
		long out[2] = {-1, 0};
		if (become(who)) {
			int fd = ::open(DEVICE_NODE, O_WRONLY | O_CLOEXEC);
			out[0] = fd < 0 ? -1 : ::write(fd, str.data(), str.size());
		}
		out[1] = errno;
		if (::write(pfd[1], out, sizeof(out)) != sizeof(out))
			::_exit(1);
		::_exit(0);
	}
	::close(pfd[1]);
	long got[2] = {-1, EPROTO};
	if (::read(pfd[0], got, sizeof(got)) != sizeof(got))
		got[0] = -1;
	::close(pfd[0]);
	::waitpid(pid, nullptr, 0);
	return {got[0], got[0] == -1 ? static_cast<int>(got[1]) : 0};
}

// The errno of opening the node with flags as who; 0 when it opened.
inline int open_errno_as(const identity &who, int flags)
{
	pid_t pid = ::fork();
	if (pid == 0) {
		if (!become(who))
			::_exit(255);
		int fd = ::open(DEVICE_NODE, flags | O_CLOEXEC);
		::_exit(fd >= 0 ? 0 : errno < 255 ? errno : 254);
	}
	int st = 0;
	::waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace guest
