// SPDX-License-Identifier: GPL-2.0
// The deployment tests: run inside the QEMU guest booted by
// platform/linux/guest/modes/coldplug.sh, where nothing but the device
// manager (busybox mdev) has loaded a module. They check what the boot
// left (both modules, the node with its permission rule), who may open
// the node, each sensorevent-ctl subcommand against the real driver,
// busybox's modprobe by name and by alias, and hotplug through the
// platform device's uevent file.
//
// Usage: sensorevent-deploy-test
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <grp.h>
#include <map>
#include <regex>
#include <sstream>

#include "deployment.h"
#include "guest.h"
#include "tools/ctl/command_line.h"
#include "tools/ctl/messages.h"
#include "tools/ctl/monitor.h"

using namespace guest;

namespace {

ledger g_ledger;

constexpr const char *CTL = "/bin/sensorevent-ctl";
constexpr const char *DRIVER_DIR = "/sys/bus/platform/drivers/sensorevent";

bool check(const std::string &name, bool ok, const std::string &why = "")
{
	return g_ledger.check(name, ok, why);
}

run_result modprobe(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {"/bin/modprobe"};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv);
}

run_result ctl_run(const std::vector<std::string> &args, const identity *as = nullptr)
{
	std::vector<std::string> argv = {CTL};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, as);
}

ctl::command command_of(const std::vector<std::string> &args)
{
	return ctl::parse(args).cmd;
}

void test_coldplug(kmsg &log)
{
	check("coldplug: both modules were loaded with no explicit load", both_loaded(),
	      format("libc_sec_dlkm %d, sensorevent %d", loaded("libc_sec_dlkm"), loaded("sensorevent")));
	check("coldplug: sensorevent holds libc_sec_dlkm", exists("/sys/module/libc_sec_dlkm/holders/sensorevent"));
	check("coldplug: the device-tree node's platform device is bound", bound());
	check("coldplug: /dev/sensorevent is root's, mode 0660, group sensorevent", node_as_ruled(),
	      node_state() + ", expected " + wanted_node_state());

	// The path it took: the device manager ran modprobe with the platform
	// device's MODALIAS.
	std::string mdev_log = read_file("/dev/mdev.log");
	std::string alias = modalias();
	check("coldplug: the platform device's MODALIAS is the of: alias",
	      alias == "of:NsensoreventT(null)Ctavek,sensorevent", quote(alias));
	check("coldplug: mdev ran its $MODALIAS rule, modprobe \"$MODALIAS\"",
	      mdev_log.find("running: modprobe \"$MODALIAS\"") != std::string::npos,
	      "mdev.log " + quote(mdev_log.substr(0, 1500)));

	log.rewind();
	auto lines = log.lines();
	std::string why = expect_lines(lines, {"sensorevent_probe: sensor event probe enter",
					       "sensorevent_probe: sensor event probe success",
					       "sensorevent_init: sensor event driver register succeed"});
	check("coldplug: one load, one probe", why.empty(), why);
	check("coldplug: no symbol went unresolved", !contains_prefix(lines, "sensorevent: Unknown symbol"),
	      join(lines));
}

void test_permissions(uevent_listener &listener)
{
	identity member, stranger;
	if (!check("permission: the guest has the users the rule is tested with",
		   user_identity(MEMBER, &member) && user_identity(STRANGER, &stranger) && group_id(NODE_GROUP) > 0))
		return;
	check("permission: halwriter is in group sensorevent and not root",
	      member.uid != 0 && std::find(member.groups.begin(), member.groups.end(), group_id(NODE_GROUP)) !=
					 member.groups.end());

	// A member writes a status through the node, as the HAL would.
	listener.drain();
	result w = write_as(member, "tof_status=on");
	std::string why = w.is(13) ? one_event_with(listener.ours(200), "tof_status=on") : "write gave " + w.str();
	check("permission: a member of sensorevent (uid 1000) writes a status and it is broadcast", why.empty(), why);

	// Anyone else: refused by the node's mode, before the driver sees it.
	for (int flags : {O_WRONLY, O_RDONLY}) {
		int err = open_errno_as(stranger, flags);
		check(format("permission: nobody, outside the group, cannot open it %s",
			     flags == O_WRONLY ? "to write" : "to read"),
		      err == EACCES, format("open gave %s", err == 0 ? "a file" : std::strerror(err)));
	}

	run_result r = ctl_run({"set", "tof", "off"}, &stranger);
	check("ctl: EACCES names the permission rule",
	      r.status == 1 && r.out.empty() && r.err == ctl::open_failure(DEVICE_NODE, EACCES) + "\n", describe(r));
	r = ctl_run({"set", "tof", "off"}, &member);
	check("ctl: a member of sensorevent runs set", r.status == 0, describe(r));
	listener.drain();
}

void test_ctl(uevent_listener &listener)
{
	run_result r = ctl_run({"--help"});
	check("ctl: --help prints the usage, exit 0", r.status == 0 && r.out == ctl::usage() && r.err.empty(),
	      describe(r));
	r = ctl_run({});
	check("ctl: no words print the usage on stderr, exit 2", r.status == 2 && r.err == ctl::usage(), describe(r));
	r = ctl_run({"set", "tof", "maybe"});
	check("ctl: a command line that is no command: one line, exit 2",
	      r.status == 2 && r.err == "sensorevent-ctl: " + ctl::parse({"set", "tof", "maybe"}).error + "\n",
	      describe(r));

	listener.drain();
	r = ctl_run({"write", "tof_status=on"});
	std::string why = r.status == 0 && r.out == "write(\"tof_status=on\") -> 13\n"
				  ? one_event_with(listener.ours(200), "tof_status=on")
				  : describe(r);
	check("ctl: write sends the string", why.empty(), why);

	r = ctl_run({"write", "tof_status=on "});
	check("ctl: a refused write lists the six strings, exit 1",
	      r.status == 1 && r.out.empty() &&
		      r.err == ctl::call_failure(command_of({"write", "tof_status=on "}), EPERM) + "\n",
	      describe(r));
	check("ctl: the refused write sent nothing", listener.ours(100).empty());

	// set, for each component and state.
	for (const char *component : {"receiver", "tof", "speaker"}) {
		for (const char *state : {"on", "off"}) {
			std::string status = std::string(component) + "_status=" + state;
			r = ctl_run({"set", component, state});
			why = r.status == 0 && r.out == format("write(\"%s\") -> %zu\n", status.c_str(), status.size())
				      ? one_event_with(listener.ours(200), status)
				      : describe(r);
			check(format("ctl: set %s %s sends %s", component, state, status.c_str()), why.empty(), why);
		}
	}
	r = ctl_run({"read"});
	check("ctl: read prints the last string", r.status == 0 && r.out == "read() -> 18\n  \"speaker_status=off\"\n",
	      describe(r));
	r = ctl_run({"read"});
	check("ctl: read again prints nothing", r.status == 0 && r.out == "read() -> 0\n  \"\"\n", describe(r));
	// Another caller's string reaches the terminal with its control
	// characters escaped, as the kernel log shows them.
	r = ctl_run({"info", "cam=ok\n\x1b[2J\x7f"});
	run_result rr = ctl_run({"read"});
	check("ctl: read shows a newline, an escape and DEL escaped",
	      r.status == 0 && rr.status == 0 && rr.out == "read() -> 12\n  \"cam=ok\\n\\e[2J\\x7f\"\n",
	      describe(r) + "; " + describe(rr));
	// The backslash, CSI as a C1 control in UTF-8 and as a lone byte, and
	// a byte that is no UTF-8 beside the UTF-8 of U+00E9: each in a form
	// of its own, here and in monitor's JSON.
	const std::string mixed = "cam=\\e\xc2\x9b\x9b\xe9\xc3\xa9";
	r = ctl_run({"info", mixed});
	rr = ctl_run({"read"});
	check("ctl: read shows a backslash, C1 controls and bytes that are no UTF-8 escaped",
	      r.status == 0 && rr.status == 0 &&
		      rr.out == "read() -> 12\n  \"cam=\\\\e\\xc2\\x9b\\x9b\\xe9\xc3\xa9\"\n",
	      describe(r) + "; " + describe(rr));
	{
		child m = start({CTL, "monitor", "1", "--json"});
		char c;
		while (::read(m.err, &c, 1) == 1 && c != '\n') {
		}
		r = ctl_run({"info", mixed});
		run_result mr = finish(m);
		check("ctl: monitor --json keeps a lone byte apart from a character: \\udcNN",
		      mr.status == 0 &&
			      mr.out.find("\"key\":\"cam\",\"value\":\"\\\\e\\u009b\\udc9b\\udce9\xc3\xa9\"}") !=
				      std::string::npos,
		      describe(mr));
	}
	listener.drain();

	r = ctl_run({"report"});
	why = r.status == 0 && r.out == "ioctl(SENSOREVENT_REPORT_EVENT) -> 0\n"
		      ? one_event_with(listener.ours(200), "sensorevent_report=true")
		      : describe(r);
	check("ctl: report broadcasts sensorevent_report=true", why.empty(), why);

	r = ctl_run({"info", "camera_calibration=done"});
	why = r.status == 0 && r.out == "ioctl(SENSOREVENT_INFO_EVENT, \"camera_calibration=done\") -> 0\n"
		      ? one_event_with(listener.ours(200), "camera_calibration=done")
		      : describe(r);
	check("ctl: info broadcasts the string", why.empty(), why);

	// monitor, as text and as JSON, hearing a status that set sends.
	for (bool json : {false, true}) {
		std::vector<std::string> argv = {CTL, "monitor", "1"};
		if (json)
			argv.push_back("--json");
		child m = start(argv);
		// The first line says it listens: on stdout, or stderr with --json.
		char c;
		std::string first;
		int fd = json ? m.err : m.out;
		while (::read(fd, &c, 1) == 1 && c != '\n')
			first += c;
		r = ctl_run({"set", "receiver", "on"});
		run_result mr = finish(m);
		mr.out = (json ? "" : first + "\n") + mr.out;
		if (json) {
			const std::string want_tail = ",\"action\":\"change\",\"devpath\":\"/devices/virtual/misc/"
						      "sensorevent\",\"key\":\"receiver_status\",\"value\":\"on\"}\n";
			// The guest's clock: real time where the kernel has the RTC
			// driver, the epoch where it has none (the allnoconfig kernels).
			static const std::regex iso_time(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z".*)");
			bool ok = mr.status == 0 && std::regex_match(mr.out.substr(0, mr.out.find('\n')), iso_time) &&
				  mr.out.size() > want_tail.size() &&
				  mr.out.compare(mr.out.size() - want_tail.size(), want_tail.size(), want_tail) == 0 &&
				  std::count(mr.out.begin(), mr.out.end(), '\n') == 1;
			check("ctl: monitor --json prints one object with time, action, devpath, key, value", ok,
			      describe(mr) + " first " + quote(first));
		} else {
			bool ok = mr.status == 0 &&
				  mr.out.rfind("monitor: listening for uevents of /devices/virtual/misc/sensorevent\n"
					       "uevent change@/devices/virtual/misc/sensorevent\n",
					       0) == 0 &&
				  mr.out.find("\n  receiver_status=on\n") != std::string::npos;
			check("ctl: monitor prints the uevent and its variables", ok, describe(mr));
		}
		listener.drain();
	}

	// --device: a node of the same device elsewhere, and one that is not.
	struct stat st;
	::unlink("/tmp/sensorevent-copy");
	bool made = ::stat(DEVICE_NODE, &st) == 0 && ::mknod("/tmp/sensorevent-copy", S_IFCHR | 0600, st.st_rdev) == 0;
	r = ctl_run({"--device", "/tmp/sensorevent-copy", "set", "tof", "on"});
	why = made && r.status == 0 ? one_event_with(listener.ours(200), "tof_status=on") : describe(r);
	check("ctl: --device PATH talks through another node of the device", why.empty(), why);
	child m = start({CTL, "--device", "/tmp/sensorevent-copy", "monitor", "1", "--json"});
	std::string first;
	char c;
	while (::read(m.err, &c, 1) == 1 && c != '\n')
		first += c;
	r = ctl_run({"set", "tof", "off"});
	run_result mr = finish(m);
	check("ctl: monitor --device PATH follows that node's device",
	      first == "monitor: listening for uevents of /devices/virtual/misc/sensorevent" && mr.status == 0 &&
		      mr.out.find("\"key\":\"tof_status\",\"value\":\"off\"}") != std::string::npos,
	      describe(mr) + " first " + quote(first));
	listener.drain();
	r = ctl_run({"--device", "/tmp/no-such-node", "monitor", "1"});
	check("ctl: monitor --device of a missing node says so",
	      r.status == 1 && r.err == ctl::open_failure("/tmp/no-such-node", ENOENT) + "\n", describe(r));
	r = ctl_run({"--device", "/tmp/no-such-node", "report"});
	check("ctl: a missing node says the module is not loaded or no device is bound",
	      r.status == 1 && r.err == ctl::open_failure("/tmp/no-such-node", ENOENT) + "\n", describe(r));
}

void test_modprobe(kmsg &log)
{
	// Refused while a file is open: the file operations hold the module.
	int fd = ::open(DEVICE_NODE, O_RDWR | O_CLOEXEC);
	run_result r = modprobe({"-r", "sensorevent"});
	check("modprobe -r: refused while a file is open", fd >= 0 && r.status != 0 && both_loaded(), describe(r));
	::close(fd);

	log.mark();
	r = modprobe({"-r", "sensorevent"});
	auto lines = log.lines();
	check("modprobe -r: removes sensorevent and then libc_sec_dlkm", r.status == 0 && none_loaded(), describe(r));
	std::string why = expect_lines(lines, {"sensorevent_remove: sensor event free", "sensorevent_remove: exit"});
	check("modprobe -r: remove ran for the bound device", why.empty(), why);
	check("modprobe -r: /dev/sensorevent is gone", !exists(DEVICE_NODE));

	r = ctl_run({"set", "tof", "on"});
	check("ctl: with no module loaded, says so and how to load it",
	      r.status == 1 && r.err == ctl::open_failure(DEVICE_NODE, ENOENT) + "\n", describe(r));

	log.mark();
	r = modprobe({"sensorevent"});
	lines = log.lines();
	check("modprobe sensorevent: loads libc_sec_dlkm first, then sensorevent",
	      r.status == 0 && both_loaded() && exists("/sys/module/libc_sec_dlkm/holders/sensorevent") &&
		      !contains_prefix(lines, "sensorevent: Unknown symbol"),
	      describe(r) + " log " + join(lines));
	why = expect_lines(lines, {"sensorevent_probe: sensor event probe enter",
				   "sensorevent_probe: sensor event probe success",
				   "sensorevent_init: sensor event driver register succeed"});
	check("modprobe sensorevent: the device is bound", why.empty() && bound(), why);
	check("modprobe sensorevent: mdev gives the new node its rule", eventually(node_as_ruled),
	      node_state() + ", expected " + wanted_node_state());

	// A node left over from a device that went: no device behind it.
	struct stat st;
	::unlink("/tmp/sensorevent-stale");
	bool made = ::stat(DEVICE_NODE, &st) == 0 && ::mknod("/tmp/sensorevent-stale", S_IFCHR | 0600, st.st_rdev) == 0;
	result u = write_sysfs(std::string(DRIVER_DIR) + "/unbind", "sensorevent");
	r = ctl_run({"--device", "/tmp/sensorevent-stale", "report"});
	check("ctl: a node with no device bound behind it says so",
	      made && u.is(11) && r.status == 1 && r.err == ctl::open_failure("/tmp/sensorevent-stale", ENODEV) + "\n",
	      describe(r) + ", unbind " + u.str());
	u = write_sysfs(std::string(DRIVER_DIR) + "/bind", "sensorevent");
	check("bind: through sysfs again", u.is(11) && bound(), u.str());
	::unlink("/tmp/sensorevent-stale");

	// By alias, as the device manager asks for it.
	r = modprobe({"-r", "sensorevent"});
	std::string alias = modalias();
	run_result by_alias = modprobe({alias});
	check("modprobe by the platform device's alias loads both",
	      r.status == 0 && by_alias.status == 0 && both_loaded() && bound(),
	      describe(r) + "; " + describe(by_alias));
	r = modprobe({"-r", "sensorevent"});
	check("modprobe -r: both gone again", r.status == 0 && none_loaded(), describe(r));
}

void test_hotplug(uevent_listener &listener)
{
	result r = write_sysfs(std::string(PLATFORM_DEVICE) + "/uevent", "add");
	check("hotplug: an add event through the platform device's uevent file", r.is(3), r.str());
	check("hotplug: the device manager loads both modules again",
	      eventually([] { return both_loaded() && bound(); }),
	      format("libc_sec_dlkm %d, sensorevent %d, bound %d", loaded("libc_sec_dlkm"), loaded("sensorevent"),
		     bound()));
	check("hotplug: the node comes back root:sensorevent 0660", eventually(node_as_ruled),
	      node_state() + ", expected " + wanted_node_state());

	identity member;
	listener.drain();
	run_result w = user_identity(MEMBER, &member) ? ctl_run({"set", "speaker", "on"}, &member) : run_result{};
	std::string why = w.status == 0 ? one_event_with(listener.ours(200), "speaker_status=on") : describe(w);
	check("hotplug: a member of sensorevent writes through the new node", why.empty(), why);
}

// Lines a running program writes to one of its pipes, read as they come,
// while its other pipe is drained so that it never blocks on a full one.
class line_reader final {
  public:
	line_reader(int watched, int drained) : fd_(watched), other_(drained) {}

	// The next line that starts with prefix (others are kept in seen());
	// "" when none came within timeout_ms.
	std::string next_starting(const std::string &prefix, int timeout_ms)
	{
		for (int waited = 0; waited <= timeout_ms;) {
			std::size_t end;
			while ((end = text_.find('\n')) != std::string::npos) {
				std::string line = text_.substr(0, end);
				text_.erase(0, end + 1);
				seen_.push_back(line);
				if (line.rfind(prefix, 0) == 0)
					return line;
			}
			pollfd pfd[2] = {{fd_, POLLIN, 0}, {other_, POLLIN, 0}};
			if (::poll(pfd, 2, 100) <= 0) {
				waited += 100;
				continue;
			}
			char buf[4096];
			if (pfd[1].revents & POLLIN) {
				ssize_t n = ::read(other_, buf, sizeof(buf));
				if (n > 0)
					other_text_.append(buf, static_cast<std::size_t>(n));
			}
			if (pfd[0].revents & (POLLIN | POLLHUP)) {
				ssize_t n = ::read(fd_, buf, sizeof(buf));
				if (n <= 0)
					return "";
				text_.append(buf, static_cast<std::size_t>(n));
			}
		}
		return "";
	}

	[[nodiscard]] const std::vector<std::string> &seen() const { return seen_; }
	[[nodiscard]] const std::string &other() const { return other_text_; }

  private:
	int fd_, other_;
	std::string text_, other_text_;
	std::vector<std::string> seen_;
};

// The slowest kernels (debug, kcsan) take seconds per event and per exec.
constexpr int MONITOR_WAIT_MS = 120 * 1000;

// A uevent of our device as the kernel would word it, sent by this process
// from a netlink socket of its own (port != 0): to the uevent group (root
// has CAP_NET_ADMIN, which that needs), or straight to one listener's port.
bool send_forged(const std::string &var, std::uint32_t to_port)
{
	int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
	sockaddr_nl self = {};
	self.nl_family = AF_NETLINK;
	if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(self)) != 0) {
		::close(fd);
		return false;
	}
	std::string msg = std::string("change@") + DEVPATH + '\0' + "ACTION=change" + '\0' + "DEVPATH=" + DEVPATH +
			  '\0' + "SUBSYSTEM=misc" + '\0' + var + '\0' + "SEQNUM=1" + '\0';
	sockaddr_nl to = {};
	to.nl_family = AF_NETLINK;
	to.nl_pid = to_port;
	to.nl_groups = to_port == 0 ? 1 : 0;
	bool sent = ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
		    static_cast<ssize_t>(msg.size());
	::close(fd);
	return sent;
}

// The drops the kernel counted on a uevent socket, from /proc/net/netlink
// (columns sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode); -1 when
// the socket is not there.
long netlink_drops(pid_t port)
{
	std::istringstream lines(read_file("/proc/net/netlink"));
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream cols(line);
		std::string sk, eth, pid, groups, rmem, wmem, dump, locks, drops;
		if (cols >> sk >> eth >> pid >> groups >> rmem >> wmem >> dump >> locks >> drops &&
		    eth == std::to_string(NETLINK_KOBJECT_UEVENT) && pid == std::to_string(port))
			return std::strtol(drops.c_str(), nullptr, 10);
	}
	return -1;
}

long sysctl_value(const std::string &path)
{
	return std::strtol(read_file(path).c_str(), nullptr, 10);
}

void stop_child(child &m)
{
	::kill(m.pid, SIGCONT);
	::kill(m.pid, SIGTERM);
	finish(m);
}

// monitor as a listener: it shows only the kernel's messages, a signal
// with a handler (SIGUSR1, its tally) does not end it, and an overrun is
// said and survived.
void test_ctl_monitor(uevent_listener &listener)
{
	listener.drain();
	child m = start({CTL, "monitor", "1", "--json"});
	line_reader err(m.err, m.out);
	bool listening = !err.next_starting("monitor: listening", MONITOR_WAIT_MS).empty();
	bool forged_group = send_forged("tof_status=forged", 0);
	bool forged_unicast = send_forged("tof_status=unicast", static_cast<std::uint32_t>(m.pid));
	auto heard = listener.ours(200);
	check("ctl monitor: a process's forged uevent reaches the uevent group (the test sends what monitor must "
	      "refuse)",
	      listening && forged_group && forged_unicast && one_event_with(heard, "tof_status=forged").empty(),
	      format("listening %d, sent %d %d, ", listening, forged_group, forged_unicast) + describe(heard));
	ctl::monitor_tally want_tally;
	want_tally.foreign = 2;
	const std::string want_line = ctl::monitor_tally_line(want_tally, 2L * ctl::MONITOR_RECEIVE_BUFFER);
	// It may not have taken both messages when the first signal comes:
	// ask again until it has, each signal a line.
	std::string tally;
	for (int asked = 0; asked < 50 && tally != want_line; ++asked) {
		::kill(m.pid, SIGUSR1);
		tally = err.next_starting("monitor: ", MONITOR_WAIT_MS);
		if (tally.empty())
			break;
		if (tally != want_line)
			::usleep(100 * 1000);
	}
	// SO_RCVBUFFORCE for root: the kernel keeps twice what is asked.
	check("ctl monitor: SIGUSR1 prints its tally: two messages not from the kernel ignored, the large buffer",
	      tally == want_line, quote(tally) + ", expected " + quote(want_line));
	run_result r = ctl_run({"set", "tof", "on"});
	run_result mr = finish(m);
	mr.out = err.other() + mr.out;
	check("ctl monitor: after the forged messages and the signal, it shows the kernel's event and exits 0",
	      r.status == 0 && mr.status == 0 &&
		      mr.out.find("\"key\":\"tof_status\",\"value\":\"on\"}") != std::string::npos &&
		      mr.out.find("forged") == std::string::npos && mr.out.find("unicast") == std::string::npos &&
		      std::count(mr.out.begin(), mr.out.end(), '\n') == 1,
	      describe(mr));
	listener.drain();

	// An overrun: the monitor stopped (SIGSTOP) while statuses are written
	// until the kernel counts a drop on its socket. Run as the group's
	// member, without CAP_NET_ADMIN: its buffer is what net.core.rmem_max
	// allows, doubled.
	identity member;
	if (!check("ctl monitor: the guest has the member it runs as", user_identity(MEMBER, &member)))
		return;
	m = start({CTL, "monitor", "--json"}, &member);
	line_reader err2(m.err, m.out);
	listening = !err2.next_starting("monitor: listening", MONITOR_WAIT_MS).empty();
	::kill(m.pid, SIGSTOP);
	int fd = ::open(DEVICE_NODE, O_WRONLY | O_CLOEXEC);
	long written = 0;
	const std::string status = "receiver_status=off";
	while (fd >= 0 && written < 100000 && netlink_drops(m.pid) == 0) {
		for (int i = 0; i < 50; ++i)
			written += ::write(fd, status.data(), status.size()) == static_cast<ssize_t>(status.size());
	}
	long drops = netlink_drops(m.pid);
	listener.drain();
	::kill(m.pid, SIGCONT);
	std::string overrun = err2.next_starting("sensorevent-ctl: monitor:", MONITOR_WAIT_MS);
	long buffer = 2 * sysctl_value("/proc/sys/net/core/rmem_max");
	check("ctl monitor: an overrun says, in one line on stderr, that the socket overran and events were lost",
	      listening && drops > 0 && overrun == ctl::monitor_overrun(buffer),
	      format("listening %d, %ld written, %ld dropped, line %s, stderr %s", listening, written, drops,
		     quote(overrun).c_str(), quote(join(err2.seen())).c_str()));
	// What was queued comes first. While the queue is still more than half
	// full the kernel drops what comes (netlink's congestion), so the
	// status is written again until the monitor shows it.
	const std::string after = "speaker_status=on";
	line_reader out_after(m.out, m.err);
	std::string line;
	bool found = false;
	int writes = 0;
	for (int waited = 0; waited < MONITOR_WAIT_MS && !found && fd >= 0; waited += 200) {
		writes += ::write(fd, after.data(), after.size()) == static_cast<ssize_t>(after.size());
		for (std::string l; !found && !(l = out_after.next_starting("{\"time\"", 200)).empty();) {
			line = l;
			found = l.find("\"key\":\"speaker_status\",\"value\":\"on\"}") != std::string::npos;
		}
	}
	::close(fd);
	check("ctl monitor: after the overrun it goes on and shows a status written after it", found,
	      format("%d written, last line %s", writes, quote(line).c_str()));
	stop_child(m);
	listener.drain();
}

void test_kernel_health(kmsg &log)
{
	log.rewind();
	auto bad = kernel_reports(log.lines(),
				  {"Oops", "BUG:", "WARNING:", "Unable to handle", "Internal error", "Call trace:"});
	check("kernel log: no oops, BUG or WARNING during the deployment tests", bad.empty(), join(bad));
}

} // namespace

int main()
{
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	kmsg log;
	uevent_listener listener;
	check("setup: uevent listener bound to the kernel's group", listener.ok(), std::strerror(errno));

	test_coldplug(log);
	if (!both_loaded() || !bound() || !exists(DEVICE_NODE)) {
		check("coldplug: the rest can run", false, "nothing bound after boot");
	} else {
		test_permissions(listener);
		test_ctl(listener);
		test_ctl_monitor(listener);
		test_modprobe(log);
		test_hotplug(listener);
	}
	test_kernel_health(log);

	std::printf("%d passed, %d failed\n", g_ledger.passed(), g_ledger.failed());
	return g_ledger.failed() == 0 ? 0 : 1;
}
