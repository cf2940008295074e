// SPDX-License-Identifier: GPL-2.0
// sensorevent-ctl's failure lines: one line each, with the cause and the
// remedy, for every error the node and the driver give.
#include "tools/ctl/messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Builds a command through the real parser, so a row's words give the same text as on the command
// line. It uses EXPECT, since a fatal ASSERT cannot be used in a function that returns a value.
ctl::command cmd_for(std::vector<std::string> args)
{
	auto r = ctl::parse(args);
	EXPECT_TRUE(r.ok) << r.error;
	return r.cmd;
}

// The line is already made when the row is built, so the test body only compares two strings. A
// crash in a message function would therefore show while the table is set up, not inside the row's
// own test.
struct Case {
	const char *name;
	std::string line;
	std::string want;
};

class CtlMessage : public ::testing::TestWithParam<Case> {};

TEST_P(CtlMessage, IsTheOneLine)
{
	EXPECT_EQ(GetParam().line, GetParam().want);
	// Checked apart from the equality, so that a newline written into both the message and the
	// table still fails.
	EXPECT_EQ(GetParam().line.find('\n'), std::string::npos);
}

// The remedy shared by ENOENT, ENODEV and ENXIO: whether the node is missing or has nothing behind
// it, the way out is the same.
const std::string kLoad = "load it with modprobe sensorevent (the device tree needs a node with compatible = "
			  "\"tavek,sensorevent\")";

// The errno is handed in directly, so no device is needed and the text depends on the command and
// the error alone: info "x" gets the EPERM line although one character would fit. The same errno
// reads differently by command: EPERM lists the six strings for write, but gives the length limit
// for info. A set command is reported as the write it becomes, so RefusedSet expects write
// "tof_status=on". The quotes make the trailing space in RefusedWrite visible. For EINVAL the line
// names the reserved key itself, ACTION, or the prefix of a whole family, LD_... for LD_PRELOAD.
// Errors without a line of their own fall back to the system's error text.
INSTANTIATE_TEST_SUITE_P(
	Table, CtlMessage,
	::testing::Values(
		Case{"MissingNode", ctl::open_failure("/dev/sensorevent", ENOENT),
		     "sensorevent-ctl: /dev/sensorevent: no such node (ENOENT): the sensorevent module is not loaded "
		     "or "
		     "no device is bound; " +
			     kLoad},
		Case{"StaleNode", ctl::open_failure("/tmp/se", ENODEV),
		     "sensorevent-ctl: /tmp/se: no device behind the node (ENODEV): the sensorevent module is not "
		     "loaded "
		     "or no device is bound; " +
			     kLoad},
		Case{"NodeOfNoDevice", ctl::open_failure("/tmp/se", ENXIO),
		     "sensorevent-ctl: /tmp/se: no device behind the node (ENXIO): the sensorevent module is not "
		     "loaded "
		     "or no device is bound; " +
			     kLoad},
		Case{"PermissionDenied", ctl::open_failure("/dev/sensorevent", EACCES),
		     "sensorevent-ctl: /dev/sensorevent: permission denied (EACCES): the permission rule (udev, mdev "
		     "or "
		     "ueventd) gives the node mode 0660 to group sensorevent; run as a member of sensorevent or as "
		     "root"},
		Case{"OtherOpenError", ctl::open_failure("/dev/sensorevent", EROFS),
		     "sensorevent-ctl: /dev/sensorevent: cannot open (errno 30, Read-only file system); check the node "
		     "with ls -l /dev/sensorevent"},
		Case{"RefusedWrite", ctl::call_failure(cmd_for({"write", "tof_status=on "}), EPERM),
		     "sensorevent-ctl: write \"tof_status=on \": refused by the driver (EPERM): write one of "
		     "receiver_status=on, receiver_status=off, tof_status=on, tof_status=off, speaker_status=on, "
		     "speaker_status=off"},
		Case{"RefusedSet", ctl::call_failure(cmd_for({"set", "tof", "on"}), EPERM),
		     "sensorevent-ctl: write \"tof_status=on\": refused by the driver (EPERM): write one of "
		     "receiver_status=on, receiver_status=off, tof_status=on, tof_status=off, speaker_status=on, "
		     "speaker_status=off"},
		Case{"RefusedInfo", ctl::call_failure(cmd_for({"info", "x"}), EPERM),
		     "sensorevent-ctl: info \"x\": refused by the driver's formatter (EPERM); pass at most 1023 "
		     "characters"},
		Case{"ReservedKeyInfo", ctl::call_failure(cmd_for({"info", "ACTION=remove"}), EINVAL),
		     "sensorevent-ctl: info \"ACTION=remove\": refused by the driver (EINVAL): ACTION is a key of the "
		     "kernel's, a device manager's or a helper's shell; use a key of your own"},
		Case{"ReservedPrefixInfo", ctl::call_failure(cmd_for({"info", "LD_PRELOAD=/x.so"}), EINVAL),
		     "sensorevent-ctl: info \"LD_PRELOAD=/x.so\": refused by the driver (EINVAL): LD_... is a key of "
		     "the kernel's, a device manager's or a helper's shell; use a key of your own"},
		Case{"UnboundWrite", ctl::call_failure(cmd_for({"write", "tof_status=on"}), EBUSY),
		     "sensorevent-ctl: write \"tof_status=on\": no device is bound (EBUSY): the node was unbound while "
		     "open; bind it with echo sensorevent > /sys/bus/platform/drivers/sensorevent/bind, or reload with "
		     "modprobe"},
		Case{"UnboundReport", ctl::call_failure(cmd_for({"report"}), EBUSY),
		     "sensorevent-ctl: report: no device is bound (EBUSY): the node was unbound while open; bind it "
		     "with "
		     "echo sensorevent > /sys/bus/platform/drivers/sensorevent/bind, or reload with modprobe"},
		Case{"UeventNotSent", ctl::call_failure(cmd_for({"set", "speaker", "off"}), EIO),
		     "sensorevent-ctl: write \"speaker_status=off\": the uevent could not be sent (EIO); see the "
		     "kernel "
		     "log: dmesg | grep sensorevent"},
		Case{"InfoUnreadable", ctl::call_failure(cmd_for({"info", "x"}), EFAULT),
		     "sensorevent-ctl: info \"x\": the driver could not read the string whole (EFAULT); pass at most "
		     "1023 characters"},
		Case{"OtherCallError", ctl::call_failure(cmd_for({"read"}), ENOMEM),
		     "sensorevent-ctl: read: failed (ENOMEM, Cannot allocate memory); see the kernel log: dmesg | grep "
		     "sensorevent"}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
