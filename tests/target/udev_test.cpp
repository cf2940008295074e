// SPDX-License-Identifier: GPL-2.0
// The tests of a guest with Debian's own user space: systemd-udevd, udevadm
// and kmod from Debian 12's arm64 packages (platform/linux/guest/modes/
// udev.sh), and one of busybox's mdev on a plain tmpfs /dev. What they
// check: that udev alone loads both modules from the installed tree, that
// the shipped rule gives the node its group (and, where udev resolves no
// names, what the node is then), that a libudev listener hears each event
// once, that kmod's own tools work on the tree, and that no info string
// whose key is reserved reaches udev, libudev or mdev.
//
// Usage: sensorevent-udev-test initramfs UDEVD_LOG   after the initramfs's udevd
//        sensorevent-udev-test root                  after the real root's udevd
//        sensorevent-udev-test mdev-tmpfs MDEV_LOG   busybox mdev -d on a tmpfs /dev
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <unistd.h>

#include "deployment.h"
#include "escaped_value.h"
#include "guest.h"
#include "sensorevent/reserved_keys.h"

using namespace guest;

namespace {

ledger g_ledger;

constexpr const char *UDEVADM = "/bin/udevadm";
constexpr const char *LIBUDEV_LISTENER = "/bin/sensorevent-libudev-listener";
constexpr const char *KMOD_MODINFO = "/sbin/modinfo";
constexpr const char *KMOD_MODPROBE = "/sbin/modprobe";
constexpr const char *KMOD_RMMOD = "/sbin/rmmod";
constexpr const char *MISC_SYSPATH = "/sys/devices/virtual/misc/sensorevent";
constexpr const char *MISC_UEVENT = "/sys/devices/virtual/misc/sensorevent/uevent";
// What the driver answers an info string with a reserved key.
constexpr int REFUSED_KEY_ERRNO = EINVAL;

bool check(const std::string &name, bool ok, const std::string &why = "")
{
	return g_ledger.check(name, ok, why);
}

// Lines of a note for the record: neither PASS nor FAIL.
void note(const std::string &text)
{
	std::printf("note: %s\n", text.c_str());
	std::fflush(stdout);
}

result ioctl_info(int fd, const std::string &str)
{
	info_area area(str);
	return sys(::ioctl(fd, SENSOREVENT_INFO_EVENT, reinterpret_cast<unsigned long>(area.bytes)));
}

// The last string of the buffer, through a fresh file (which empties it).
std::string read_back()
{
	int fd = ::open(DEVICE_NODE, O_RDONLY | O_CLOEXEC);
	char buf[ENVP_LENTH + 1] = {};
	ssize_t n = fd < 0 ? -1 : ::read(fd, buf, ENVP_LENTH);
	::close(fd);
	return n < 0 ? "(read failed)" : std::string(buf, static_cast<std::size_t>(n));
}

// /dev/char/MAJOR:MINOR, the link udev makes for the node.
std::string char_link()
{
	struct stat st;
	if (::stat(DEVICE_NODE, &st) != 0)
		return "";
	return format("/dev/char/%u:%u", major(st.st_rdev), minor(st.st_rdev));
}

bool char_link_ok(const std::string &link)
{
	char target[PATH_MAX] = {};
	return !link.empty() && ::readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
	       std::string(target) == "../sensorevent";
}

// What udev's database says of the device: its properties, "" when it
// knows nothing of it.
std::string udev_properties()
{
	run_result r = run({UDEVADM, "info", "--query=property", std::string("--path=") + DEVPATH});
	return r.status == 0 ? r.out : "";
}

// udev's database entry of the node's device, which a remove deletes.
std::string udev_database_entry()
{
	struct stat st;
	if (::stat(DEVICE_NODE, &st) != 0)
		return "";
	return format("/run/udev/data/c%u:%u", major(st.st_rdev), minor(st.st_rdev));
}

// udevadm info reads the kernel's variables from sysfs, whatever the
// database says: both must know the device.
bool udev_knows_device(const std::string &props)
{
	std::string entry = udev_database_entry();
	return props.find(std::string("DEVPATH=") + DEVPATH + "\n") != std::string::npos &&
	       props.find("DEVNAME=/dev/sensorevent\n") != std::string::npos && !entry.empty() && exists(entry);
}

void settle()
{
	run({UDEVADM, "settle", "--timeout=600"});
}

// A file's bytes from offset on, and the new offset: what a daemon logged
// since.
std::string log_since(const std::string &path, std::size_t *offset)
{
	std::string all = read_file(path);
	std::string out = all.size() > *offset ? all.substr(*offset) : "";
	*offset = all.size();
	return out;
}

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> out;
	std::size_t start = 0;
	while (start < text.size()) {
		std::size_t end = text.find('\n', start);
		out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
		start = end == std::string::npos ? text.size() : end + 1;
	}
	return out;
}

// The lines of text that hold one of words.
std::vector<std::string> lines_with(const std::string &text, const std::vector<std::string> &words)
{
	std::vector<std::string> out;
	for (const auto &line : split_lines(text)) {
		for (const auto &w : words) {
			if (line.find(w) != std::string::npos) {
				out.push_back(line);
				break;
			}
		}
	}
	return out;
}

// One event as `udevadm monitor --udev --property` prints it.
struct udev_event {
	std::string header; // "UDEV  [12.345678] change   /devices/... (misc)"
	std::vector<std::string> props;

	[[nodiscard]] bool has(const std::string &prop) const { return contains(props, prop); }
	[[nodiscard]] std::string get(const std::string &key) const
	{
		for (const auto &p : props) {
			if (p.rfind(key + "=", 0) == 0)
				return p.substr(key.size() + 1);
		}
		return "";
	}
	[[nodiscard]] std::string brief() const
	{
		return format("{ACTION=%s DEVPATH=%s SUBSYSTEM=%s}", get("ACTION").c_str(), get("DEVPATH").c_str(),
			      get("SUBSYSTEM").c_str());
	}
};

std::string describe(const std::vector<udev_event> &events)
{
	if (events.empty())
		return "nothing";
	std::string out;
	for (const auto &ev : events)
		out += (out.empty() ? "" : ", ") + ev.brief();
	return out;
}

// The libudev side, as a HAL on Linux hears it: udevadm monitor --udev
// --property, the events udev sends once its rules ran. Events are taken
// between marks: a synthetic change of our device with SYNTH_ARG_MARK=tag
// (the kernel's "change UUID KEY=VALUE" syntax of a uevent file, tag
// alphanumeric), which
// udev handles after everything sent before it for the same device.
class udev_monitor final {
  public:
	udev_monitor() : udev_monitor({UDEVADM, "monitor", "--udev", "--property"}) {}
	// Another listener that prints what it hears in the same form.
	explicit udev_monitor(const std::vector<std::string> &argv) : child_(start(argv)) {}
	~udev_monitor()
	{
		if (child_.pid > 0) {
			::kill(child_.pid, SIGTERM);
			finish(child_);
		}
	}
	udev_monitor(const udev_monitor &) = delete;
	udev_monitor &operator=(const udev_monitor &) = delete;

	// Waits for the monitor to listen: marks until one comes back (within
	// a second or two; five minutes is for a monitor that never listens).
	bool listening()
	{
		for (int attempt = 0; attempt < 300; ++attempt) {
			std::vector<udev_event> ignored;
			if (until_mark(format("listening%d", attempt), 1000, &ignored))
				return true;
		}
		return false;
	}

	// Every event since the last mark, up to a new one; false when the
	// mark did not come back within timeout_ms.
	bool until_mark(const std::string &tag, int timeout_ms, std::vector<udev_event> *events)
	{
		std::string arg = "change 00000000-0000-4000-8000-000000000000 MARK=" + tag;
		if (!write_sysfs(MISC_UEVENT, arg).is(static_cast<long>(arg.size())))
			return false;
		const std::string want = "SYNTH_ARG_MARK=" + tag;
		for (int waited = 0; waited <= timeout_ms; waited += 50) {
			std::size_t end;
			while ((end = text_.find("\n\n")) != std::string::npos) {
				udev_event ev = parse(text_.substr(0, end));
				text_.erase(0, end + 2);
				if (ev.header.empty())
					continue;
				if (ev.has(want)) {
					*events = pending_;
					pending_.clear();
					return true;
				}
				if (ev.get("SYNTH_ARG_MARK").empty())
					pending_.push_back(ev);
			}
			pollfd pfd = {child_.out, POLLIN, 0};
			if (::poll(&pfd, 1, 50) > 0) {
				char buf[4096];
				ssize_t n = ::read(child_.out, buf, sizeof(buf));
				if (n <= 0)
					return false;
				text_.append(buf, static_cast<std::size_t>(n));
			}
		}
		return false;
	}

	// What it printed and no mark has taken yet, for a failure message.
	[[nodiscard]] std::string unread() const
	{
		return format("%zu event(s) %s, then %s", pending_.size(), describe(pending_).c_str(),
			      quote(text_.substr(0, 600)).c_str());
	}

  private:
	static udev_event parse(const std::string &block)
	{
		udev_event ev;
		std::size_t start = 0;
		while (start < block.size()) {
			std::size_t end = block.find('\n', start);
			std::string line =
				block.substr(start, end == std::string::npos ? std::string::npos : end - start);
			start = end == std::string::npos ? block.size() : end + 1;
			if (line.rfind("UDEV ", 0) == 0)
				ev.header = line;
			else if (!ev.header.empty() && line.find('=') != std::string::npos)
				ev.props.push_back(line);
		}
		return ev;
	}

	child child_;
	std::string text_;
	std::vector<udev_event> pending_;
};

// The slowest kernel (debug) takes seconds per udev event.
constexpr int MARK_TIMEOUT_MS = 120 * 1000;

// What the initramfs's udevd left: it loaded both modules and made the
// node, but with --resolve-names=never it ignored the rule's group name.
void test_initramfs(const std::string &udevd_log)
{
	std::string log = read_file(udevd_log);
	check("initramfs udev: both modules loaded and bound, with no explicit load",
	      both_loaded() && bound() && exists("/sys/module/libc_sec_dlkm/holders/sensorevent"),
	      format("libc_sec_dlkm %d, sensorevent %d, bound %d", loaded("libc_sec_dlkm"), loaded("sensorevent"),
		     bound()));
	auto inserted = lines_with(log, {"Inserted module 'sensorevent'"});
	check("initramfs udev: udevd's kmod builtin inserted sensorevent, for the platform device's MODALIAS",
	      !inserted.empty() && !lines_with(log, {"of:NsensoreventT(null)Ctavek,sensorevent"}).empty(),
	      "udevd log: " + join(lines_with(log, {"sensorevent", "libc_sec"})));
	std::string link = char_link();
	check("initramfs udev: " + link + " links to the node", char_link_ok(link), quote(link));
	check("initramfs udev: --resolve-names=never leaves the node root:root 0660", node_state() == "char 0660 0:0",
	      node_state());
	identity member;
	int err = user_identity(MEMBER, &member) ? open_errno_as(member, O_WRONLY) : -1;
	check("initramfs udev: until the real root's udev, the group's member gets EACCES", err == EACCES,
	      format("open gave %s", err == 0 ? "a file" : std::strerror(err)));
}

// After the real root's udevd and its coldplug trigger: the rule's group.
void test_root_permissions(uevent_listener &listener)
{
	check("udev: the re-trigger of the real root gives /dev/sensorevent root:sensorevent 0660", node_as_ruled(),
	      node_state() + ", expected " + wanted_node_state());
	identity member, stranger;
	if (!check("udev: the guest has the users the rule is tested with",
		   user_identity(MEMBER, &member) && user_identity(STRANGER, &stranger) && group_id(NODE_GROUP) > 0))
		return;
	listener.drain();
	result w = write_as(member, "tof_status=on");
	std::string why = w.is(13) ? one_event_with(listener.ours(200), "tof_status=on") : "write gave " + w.str();
	check("udev: a member of sensorevent writes a status and it is broadcast", why.empty(), why);
	for (int flags : {O_WRONLY, O_RDONLY}) {
		int err = open_errno_as(stranger, flags);
		check(format("udev: nobody, outside the group, gets EACCES opening it %s",
			     flags == O_WRONLY ? "to write" : "to read"),
		      err == EACCES, format("open gave %s", err == 0 ? "a file" : std::strerror(err)));
	}
	std::string props = udev_properties();
	check("udev: udevadm info and udev's database know the device, its node and subsystem",
	      udev_knows_device(props) && props.find("SUBSYSTEM=misc\n") != std::string::npos, quote(props));
	std::string link = char_link();
	check("udev: " + link + " links to the node", char_link_ok(link), quote(link));
}

// Each status, the report and an info string reach a libudev listener
// once, as properties of a change of our device.
void test_libudev(udev_monitor &monitor, int fd)
{
	const std::vector<std::string> sent = {
		"receiver_status=on", "receiver_status=off", "tof_status=on",		"tof_status=off",
		"speaker_status=on",  "speaker_status=off",  "sensorevent_report=true", "camera_calibration=done"};
	for (const auto &s : sent) {
		if (s == "sensorevent_report=true")
			::ioctl(fd, SENSOREVENT_REPORT_EVENT, 0);
		else if (s.rfind("camera_", 0) == 0)
			ioctl_info(fd, s);
		else if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
			check("libudev: write " + s, false, std::strerror(errno));
	}
	std::vector<udev_event> heard;
	if (!check("libudev: the monitor heard the events through to the closing mark",
		   monitor.until_mark("statuses", MARK_TIMEOUT_MS, &heard)))
		return;
	for (const auto &s : sent) {
		std::vector<udev_event> with;
		for (const auto &ev : heard) {
			if (ev.has(s))
				with.push_back(ev);
		}
		bool ok = with.size() == 1 && with[0].has("ACTION=change") &&
			  with[0].has(std::string("DEVPATH=") + DEVPATH);
		check("libudev: " + s + " heard once, ACTION=change, DEVPATH=" + DEVPATH, ok, describe(with));
	}
	check("libudev: nothing else heard", heard.size() == sent.size(), describe(heard));
}

// A string whose key the table reserves, for each entry: a prefix entry
// with a name after it. The three a device manager would act on carry the
// value that would mislead it.
std::string reserved_string(const reserved_key &key)
{
	const std::string name = key.name;
	if (!key.prefix) {
		if (name == "ACTION")
			return "ACTION=remove";
		if (name == "DEVPATH")
			return "DEVPATH=/devices/virtual/mem/null";
		if (name == "SUBSYSTEM")
			return "SUBSYSTEM=block";
		return name + "=1";
	}
	const std::pair<const char *, const char *> suffixes[] = {
		{"LD_", "PRELOAD=/tmp/x.so"}, {"MALLOC_", "CHECK_=3"},	 {"BASH_FUNC_", "ls%%=() { :; }"},
		{"SYNTH_ARG_", "SEAT=seat1"}, {"OF_", "COMPATIBLE_0=x"}, {"UDEV_", "DATABASE_VERSION=1"}};
	for (const auto &[prefix, rest] : suffixes) {
		if (name == prefix)
			return name + rest;
	}
	return name + "SUFFIX=1";
}

// The three strings a device manager acts on, one at a time: what the
// ioctl gave, what libudev heard, what udev's database and links, and
// udevd's own log then say.
void test_spoofs(udev_monitor &monitor, int fd, uevent_listener &listener, kmsg &log)
{
	int n = 0;
	for (const char *spoof : {"ACTION=remove", "DEVPATH=/devices/virtual/mem/null", "SUBSYSTEM=block"}) {
		listener.drain();
		log.mark();
		result r = ioctl_info(fd, spoof);
		bool kernel_sent = !listener.ours().empty();
		// udev's state once it handled what the ioctl sent, before the
		// mark: the mark is a change of the device, which makes udev
		// write its database entry and links again.
		std::string link = char_link();
		settle();
		bool known = udev_knows_device(udev_properties());
		bool linked = char_link_ok(link);
		std::vector<udev_event> heard;
		bool marked = monitor.until_mark(format("spoof%d", n++), MARK_TIMEOUT_MS, &heard);
		// udevd logs its warnings and errors to the kernel log.
		std::vector<std::string> udevd;
		for (const auto &line : log.lines()) {
			if (line.find("udevd") != std::string::npos)
				udevd.push_back(line);
		}
		if (udevd.size() > 6)
			udevd.resize(6);
		note(format("info \"%s\": ioctl %s, kernel uevent %s; libudev heard %s; udevadm info %s the device; "
			    "%s %s; udevd said %s",
			    spoof, r.str().c_str(), kernel_sent ? "sent" : "none", describe(heard).c_str(),
			    known ? "knows" : "no longer knows", link.c_str(), linked ? "present" : "gone",
			    udevd.empty() ? "nothing of note" : join(udevd).c_str()));
		check(std::string("spoof: info ") + spoof + " is refused, and udev and libudev still see our device",
		      r.fails_with(REFUSED_KEY_ERRNO) && !kernel_sent && marked && heard.empty() && known && linked,
		      format("ioctl %s, kernel uevent %d, heard %s, known %d, link %d", r.str().c_str(), kernel_sent,
			     describe(heard).c_str(), known, linked));
		if (!known || !linked) { // as it was, for the next one
			run({UDEVADM, "trigger", "--action=add", MISC_SYSPATH});
			std::vector<udev_event> ignored;
			monitor.until_mark(format("restored%d", n), MARK_TIMEOUT_MS, &ignored);
		}
	}
}

// Every entry of the table, through udev: refused, nothing heard, and the
// buffer, udev's database and the node as they were.
void test_reserved_keys(udev_monitor &monitor, int fd, uevent_listener &listener)
{
	const std::string held = "receiver_status=on";
	std::vector<udev_event> heard;
	if (!check("refused key: a status written first is heard",
		   ::write(fd, held.data(), held.size()) == static_cast<ssize_t>(held.size()) &&
			   monitor.until_mark("beforetable", MARK_TIMEOUT_MS, &heard) && heard.size() == 1 &&
			   heard[0].has(held),
		   describe(heard)))
		return;
	listener.drain();
	for (const reserved_key &key : g_reserved_keys) {
		std::string str = reserved_string(key);
		result r = ioctl_info(fd, str);
		auto sent = listener.ours();
		// The string must be this entry's, not an earlier one's.
		check("refused key: info " + quote(str) + " fails with " + std::strerror(REFUSED_KEY_ERRNO) +
			      " and sends no uevent",
		      reserved_key_of(str.c_str()) == &key && r.fails_with(REFUSED_KEY_ERRNO) && sent.empty(),
		      format("entry %s, ioctl %s, %zu uevent(s)",
			     reserved_key_of(str.c_str()) == &key ? "its own" : "another", r.str().c_str(),
			     sent.size()));
	}
	// Before the closing mark, which would renew udev's entry and links.
	settle();
	std::string back = read_back();
	check("refused key: afterwards the buffer holds the status written before", back == held, quote(back));
	check("refused key: afterwards udevadm info and udev's database still know the device",
	      udev_knows_device(udev_properties()));
	std::string link = char_link();
	check("refused key: afterwards " + link + " still links to the node", char_link_ok(link), quote(link));
	bool marked = monitor.until_mark("aftertable", MARK_TIMEOUT_MS, &heard);
	check(format("refused key: libudev heard nothing of the %zu refused strings", std::size(g_reserved_keys)),
	      marked && heard.empty(), marked ? describe(heard) : "no closing mark");
	check("refused key: afterwards the node is still root:sensorevent 0660", node_as_ruled(), node_state());
}

std::string release()
{
	utsname u = {};
	::uname(&u);
	return u.release;
}

// kmod's own tools, not busybox's, on the tree modules_install wrote; then
// udev loads both again for an add of the platform device.
void test_kmod()
{
	run_result r = run({KMOD_MODINFO, "--version"});
	check("kmod: /sbin/modinfo is kmod's", r.status == 0 && r.out.rfind("kmod version ", 0) == 0, describe(r));
	const std::string tree = "/lib/modules/" + release() + "/extra/";
	struct field {
		const char *name;
		std::vector<std::string> want; // in any order: gcc and clang place them differently
	};
	const field fields[] = {
		{"filename", {tree + "sensorevent.ko"}},
		{"depends", {"libc_sec_dlkm"}},
		{"alias", {"of:N*T*Ctavek,sensorevent", "of:N*T*Ctavek,sensoreventC*"}},
	};
	for (const auto &f : fields) {
		r = run({KMOD_MODINFO, "-F", f.name, "sensorevent"});
		std::vector<std::string> got = split_lines(r.out);
		std::sort(got.begin(), got.end());
		check(std::string("kmod: modinfo -F ") + f.name + " sensorevent", r.status == 0 && got == f.want,
		      describe(r) + ", expected " + join(f.want));
	}

	r = run({KMOD_RMMOD, "sensorevent"});
	check("kmod: rmmod sensorevent leaves libc_sec_dlkm",
	      r.status == 0 && !loaded("sensorevent") && loaded("libc_sec_dlkm"), describe(r));
	r = run({KMOD_RMMOD, "libc_sec_dlkm"});
	check("kmod: rmmod libc_sec_dlkm", r.status == 0 && none_loaded(), describe(r));
	settle();
	check("kmod: with the device gone, its node (devtmpfs) and its /dev/char link (udev) are gone",
	      !exists(DEVICE_NODE) && lines_with(run({"/bin/ls", "/dev/char"}).out, {"../sensorevent"}).empty());

	r = run({KMOD_MODPROBE, "sensorevent"});
	check("kmod: modprobe sensorevent loads libc_sec_dlkm first, then sensorevent",
	      r.status == 0 && both_loaded() && exists("/sys/module/libc_sec_dlkm/holders/sensorevent") && bound(),
	      describe(r));
	settle();
	check("kmod: udev gives the new node its rule", eventually(node_as_ruled),
	      node_state() + ", expected " + wanted_node_state());
	r = run({KMOD_MODPROBE, "-r", "sensorevent"});
	check("kmod: modprobe -r sensorevent removes both", r.status == 0 && none_loaded(), describe(r));

	char platform[PATH_MAX] = {};
	bool found = ::realpath(PLATFORM_DEVICE, platform) != nullptr;
	r = run({UDEVADM, "trigger", "--action=add", platform});
	settle();
	check("hotplug: udevadm trigger --action=add of the platform device: udev loads both again",
	      found && r.status == 0 && both_loaded() && bound(), describe(r));
	check("hotplug: and the node is root:sensorevent 0660 again", eventually(node_as_ruled),
	      node_state() + ", expected " + wanted_node_state());
}

// What systemd's sd-device (udevd, udevadm and libudev alike) makes of one
// field of a kernel uevent: it drops everything from the first newline or
// carriage return (truncate_nl()), then a field with no '=' left fails the
// whole uevent ("sd-device: Not a key-value pair"); otherwise the property
// is named by what comes before the first '=' (even nothing) and its value
// is the rest.
std::optional<std::pair<std::string, std::string>> sd_device_property(const std::string &field)
{
	std::string cut = field.substr(0, field.find_first_of("\n\r"));
	std::size_t eq = cut.find('=');
	if (eq == std::string::npos)
		return std::nullopt;
	return std::make_pair(cut.substr(0, eq), cut.substr(eq + 1));
}

struct any_form {
	const char *name;
	std::string str;
};

// The info strings of any form a caller may send, each followed by a
// status write that udev must still serve.
std::vector<any_form> any_forms()
{
	return {
		{"no '='", "calibrated"},
		{"'=' first", "=calibrated"},
		{"an empty value", "cam="},
		{"two '='", "cam=a=b"},
		{"a newline inside the value", "cam=ok\nACTION=remove"},
		{"a trailing newline", "cam=ok\n"},
		{"a carriage return inside the value", "cam=ok\rDEVPATH=/devices/virtual/mem/null"},
		{"a newline before the '='", "cam\n=ok"},
		{"a leading newline", "\ncam=ok"},
		{"an escape sequence and a byte that is not UTF-8", "cam=\x1b[2J\xff"},
		{"a tab and a space", "cam=a\tb c"},
		{"the longest, 1023 characters", "cam=" + std::string(1019, 'x')},
	};
}

// The recorder of a rule's environment, as udev's RUN gives it:
// tests/target/udev/90-sensorevent-record.rules runs this program in mode
// rule-env for each change of the device.
constexpr const char *RULE_ENV_DIR = "/run/sensorevent-rule-env";

std::string rule_env_of(const std::string &seqnum)
{
	return read_file(std::string(RULE_ENV_DIR) + "/" + seqnum);
}

void record_rule_env()
{
	const char *seqnum = std::getenv("SEQNUM");
	if (!seqnum)
		return;
	::mkdir(RULE_ENV_DIR, 0755);
	std::string out;
	for (char **e = environ; *e; ++e)
		out += escaped_value(*e) + "\n";
	std::string path = std::string(RULE_ENV_DIR) + "/" + seqnum;
	std::FILE *f = std::fopen((path + ".tmp").c_str(), "w");
	if (!f)
		return;
	std::fputs(out.c_str(), f);
	std::fclose(f);
	::rename((path + ".tmp").c_str(), path.c_str());
}

std::string seqnum_of(const uevent &ev)
{
	for (const auto &v : ev.vars) {
		if (v.rfind("SEQNUM=", 0) == 0)
			return v.substr(7);
	}
	return "";
}

// What a listener heard of one info string, for the record: each event's
// property of that key, or that it had none.
std::string heard_as(const std::vector<udev_event> &events, const std::string &key)
{
	std::string out;
	for (const auto &ev : events) {
		std::string line = "(an event without " + key + ")";
		for (const auto &p : ev.props) {
			if (p.rfind(key + "=", 0) == 0)
				line = quote(p.substr(0, 60));
		}
		out += (out.empty() ? "" : ", ") + line;
	}
	return out.empty() ? "nothing" : out;
}

// The events before the last, when the last is the status written after
// the string: what a listener heard of the string itself.
bool split_status(std::vector<udev_event> *events, const std::string &status)
{
	if (events->empty() || !events->back().has(status))
		return false;
	events->pop_back();
	return true;
}

// For each string: what the raw netlink listener, udev's rules (RUN),
// udevadm monitor and a libudev listener receive, and that a status
// written right after is still served to all of them.
void test_any_form(udev_monitor &udevadm, udev_monitor &libudev, int fd, uevent_listener &listener)
{
	int n = 0;
	for (const auto &form : any_forms()) {
		const std::string &str = form.str;
		const std::string status = n % 2 ? "tof_status=off" : "tof_status=on";
		const std::string label = std::string("any form, ") + form.name;
		listener.drain();
		result r = ioctl_info(fd, str);
		auto raw = listener.ours();
		result w = sys(::write(fd, status.data(), status.size()));
		auto raw_status = listener.ours();
		check(label + ": the info command sends it, and a raw listener gets its bytes as they are",
		      r.is(0) && raw.size() == 1 && raw[0].vars.size() > 3 && raw[0].vars[3] == str,
		      format("ioctl %s, ", r.str().c_str()) + describe(raw));
		std::vector<udev_event> by_udevadm, by_libudev;
		bool marked = udevadm.until_mark(format("anyform%da", n), MARK_TIMEOUT_MS, &by_udevadm) &&
			      libudev.until_mark(format("anyform%db", n), MARK_TIMEOUT_MS, &by_libudev);
		settle();
		++n;
		if (!check(label + ": both udev listeners heard through to the closing mark", marked,
			   udevadm.unread() + "; libudev " + libudev.unread()))
			continue;

		const auto want = sd_device_property(str);
		const std::string key = want ? want->first : "cam";
		const std::string seq = raw.size() == 1 ? seqnum_of(raw[0]) : "";
		const std::string env = seq.empty() ? "" : rule_env_of(seq);
		const std::string status_seq = raw_status.size() == 1 ? seqnum_of(raw_status[0]) : "";
		const std::string status_env = status_seq.empty() ? "" : rule_env_of(status_seq);
		bool udevadm_status = split_status(&by_udevadm, status);
		bool libudev_status = split_status(&by_libudev, status);
		note(format(
			"info %s: the raw listener got %s; udev's RUN %s; udevadm monitor heard %s; libudev heard %s",
			quote(str.substr(0, 60)).c_str(),
			raw.size() == 1 && raw[0].vars.size() > 3 ? quote(raw[0].vars[3].substr(0, 60)).c_str()
								  : "nothing",
			env.empty() ? "did not run" : "ran", heard_as(by_udevadm, key).c_str(),
			heard_as(by_libudev, key).c_str()));

		check(label + ": udev goes on: the status written next reaches its rules, udevadm monitor and libudev",
		      w.is(static_cast<long>(status.size())) && udevadm_status && libudev_status &&
			      status_env.find(status + "\n") != std::string::npos,
		      format("write %s, udevadm %d, libudev %d, rule env %s", w.str().c_str(), udevadm_status,
			     libudev_status, quote(status_env.substr(0, 200)).c_str()));

		if (!want) {
			check(label + ": udev drops the whole uevent (not a key-value pair): no rule runs, no "
				      "listener hears it",
			      env.empty() && by_udevadm.empty() && by_libudev.empty(),
			      format("rule env %s, udevadm %s, libudev %s", quote(env.substr(0, 200)).c_str(),
				     heard_as(by_udevadm, key).c_str(), heard_as(by_libudev, key).c_str()));
			continue;
		}
		// The libudev listener and the recorder write values escaped;
		// udevadm monitor prints them as they are (no newline is left).
		const std::string prop = want->first + "=" + want->second;
		const std::vector<std::string> env_lines = split_lines(env);
		bool rule_ok = contains(env_lines, escaped_value(prop)) && contains(env_lines, "ACTION=change");
		bool udevadm_ok =
			by_udevadm.size() == 1 && by_udevadm[0].has(prop) && by_udevadm[0].has("ACTION=change");
		bool libudev_ok = by_libudev.size() == 1 && by_libudev[0].has(escaped_value(prop)) &&
				  by_libudev[0].has("ACTION=change");
		check(label + ": udev's rules, udevadm monitor and libudev get " + quote(prop.substr(0, 40)) +
			      ", and ACTION stays change",
		      rule_ok && udevadm_ok && libudev_ok,
		      format("rule %d, udevadm %d, libudev %d; rule env %s; udevadm %s; libudev %s", rule_ok,
			     udevadm_ok, libudev_ok, quote(env.substr(0, 300)).c_str(),
			     heard_as(by_udevadm, key).c_str(), heard_as(by_libudev, key).c_str()));
	}
}

void test_root()
{
	kmsg log;
	uevent_listener listener;
	check("setup: uevent listener bound to the kernel's group", listener.ok(), std::strerror(errno));
	if (!check("udev: the device is bound and its node is there after the re-trigger",
		   both_loaded() && bound() && exists(DEVICE_NODE)))
		return;
	test_root_permissions(listener);

	int fd = ::open(DEVICE_NODE, O_RDWR | O_CLOEXEC);
	{
		udev_monitor monitor;
		if (check("libudev: udevadm monitor --udev --property listens", fd >= 0 && monitor.listening(),
			  format("fd %d, ", fd) + monitor.unread())) {
			test_libudev(monitor, fd);
			test_spoofs(monitor, fd, listener, log);
			test_reserved_keys(monitor, fd, listener);
			udev_monitor libudev({LIBUDEV_LISTENER});
			if (check("libudev: a listener on Debian's libudev.so.1 listens", libudev.listening(),
				  libudev.unread()))
				test_any_form(monitor, libudev, fd, listener);
		}
	}
	::close(fd);
	test_kmod();
}

// busybox mdev -d on a plain tmpfs /dev (nodes made by mdev alone, as
// Android keeps /dev): an info ACTION=remove must not cost the node.
void test_mdev_tmpfs(const std::string &mdev_log)
{
	std::string mounts = read_file("/proc/mounts");
	auto dev = lines_with(mounts, {" /dev "});
	check("mdev: /dev is a plain tmpfs", !dev.empty() && dev.back().rfind("tmpfs /dev tmpfs ", 0) == 0, join(dev));
	check("mdev: it made /dev/sensorevent root:sensorevent 0660", node_as_ruled(),
	      node_state() + ", expected " + wanted_node_state());

	std::size_t log_at = read_file(mdev_log).size();
	int fd = ::open(DEVICE_NODE, O_RDWR | O_CLOEXEC);
	result r = ioctl_info(fd, "ACTION=remove");
	::close(fd);
	// mdev -v logs each uevent with its SEQNUM, in order: once it logged a
	// later add of /dev/zero, it is done with whatever the ioctl sent.
	write_sysfs("/sys/class/mem/zero/uevent", "add");
	std::string seqnum = read_file("/sys/kernel/uevent_seqnum");
	seqnum = "SEQNUM:" + seqnum.substr(0, seqnum.find('\n')) + " ";
	bool caught_up = false;
	for (int i = 0; i < 6000 && !caught_up; ++i) {
		caught_up = read_file(mdev_log).find(seqnum, log_at) != std::string::npos;
		if (!caught_up)
			::usleep(50 * 1000);
	}
	bool kept = exists(DEVICE_NODE);
	auto said = lines_with(log_since(mdev_log, &log_at), {"sensorevent", "remove", "unlink"});
	note(format("mdev on a tmpfs /dev, info \"ACTION=remove\": ioctl %s; /dev/sensorevent %s; mdev said %s",
		    r.str().c_str(), kept ? "kept" : "deleted", said.empty() ? "nothing of it" : join(said).c_str()));
	check("mdev: info ACTION=remove is refused and the node stays",
	      r.fails_with(REFUSED_KEY_ERRNO) && caught_up && kept,
	      format("ioctl %s, mdev caught up %d, node %s", r.str().c_str(), caught_up, kept ? "kept" : "deleted"));
}

} // namespace

int main(int argc, char **argv)
{
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	std::string mode = argc > 1 ? argv[1] : "";
	std::string log = argc > 2 ? argv[2] : "";
	if (mode == "initramfs" && !log.empty()) {
		test_initramfs(log);
	} else if (mode == "root") {
		test_root();
	} else if (mode == "rule-env") {
		record_rule_env();
		return 0;
	} else if (mode == "mdev-tmpfs" && !log.empty()) {
		test_mdev_tmpfs(log);
	} else {
		std::fprintf(stderr, "usage: %s initramfs UDEVD_LOG | root | mdev-tmpfs MDEV_LOG\n", argv[0]);
		return 2;
	}
	std::printf("%d passed, %d failed\n", g_ledger.passed(), g_ledger.failed());
	return g_ledger.failed() == 0 ? 0 : 1;
}
