#!/usr/bin/env python3
# Usage: watchdog_test.py
# The guest's watchdog (platform/linux/guest/bin/sensorevent-watchdog) and
# its task lister (sensorevent-tasks) on this machine's sh, against a fake
# guest: a serial driver's proc file whose transmit counter the test moves,
# a clock file that the test advances (the watchdog's /proc/uptime), a
# trigger file for SysRq, a kernel log file and a proc folder with tasks.
# The watchdog polls every 0.05 s; the test waits for it to have looked
# several times before it changes the next thing. One PASS or FAIL line
# per check.
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BIN = os.path.join(ROOT, "platform", "linux", "guest", "bin")
WATCHDOG = os.path.join(BIN, "sensorevent-watchdog")
TASKS = os.path.join(BIN, "sensorevent-tasks")
POLL = 0.05
# Long enough for the watchdog to have polled several times.
SETTLE = 0.5

# /proc/tty/driver/ttyAMA of a virt machine, as 6.1 prints it.
SERIAL = "serinfo:1.0 driver revision:\n0: uart:PL011 rev1 mmio:0x09000000 irq:14 tx:{} rx:0 RTS|CTS|DTR|DSR|CD\n"

# Earlier dumps in the kernel log, one of another watchdog: no dump of
# this one prints them again.
EARLIER_LOG = (
    "early boot line\n"
    "guest-watchdog: dump 1-1 begins\n"
    "a line of another watchdog's dump\n"
    "guest-watchdog: dump 1-1 ends\n"
    "later line\n"
)

failed = 0


def check(name, ok, detail):
    global failed
    if ok:
        print(f"PASS watchdog {name}")
    else:
        failed += 1
        print(f"FAIL watchdog {name}: {detail}")


def make_task(proc, pid, stat, cmdline, wchan, stack):
    d = os.path.join(proc, str(pid))
    os.makedirs(d)
    for name, text in (("stat", stat), ("cmdline", cmdline), ("wchan", wchan), ("stack", stack)):
        if text is not None:
            with open(os.path.join(d, name), "w") as f:
                f.write(text)


class FakeGuest:
    def __init__(self, tmp):
        self.tmp = tmp
        self.serial = os.path.join(tmp, "ttyAMA")
        self.clock = os.path.join(tmp, "uptime")
        self.trigger = os.path.join(tmp, "sysrq-trigger")
        self.kmsg = os.path.join(tmp, "kmsg")
        self.proc = os.path.join(tmp, "proc")
        self.sent = 1000
        self.now = 100
        self.write(self.serial, SERIAL.format(self.sent))
        self.write(self.clock, f"{self.now}.42 12.00\n")
        self.write(self.trigger, "")
        self.write(self.kmsg, EARLIER_LOG)
        make_task(self.proc, 7, "7 (sh) S 1 7 0 0", "/bin/sh\0/modes/test.sh\0", "do_wait",
                  "[<0>] do_wait+0x1c/0x40\n[<0>] kernel_wait4+0x9c/0x160\n")
        self.out = open(os.path.join(tmp, "out"), "w+")
        self.env = env = dict(
            os.environ,
            SENSOREVENT_WATCHDOG_SERIAL=self.serial,
            SENSOREVENT_WATCHDOG_CLOCK=self.clock,
            SENSOREVENT_WATCHDOG_TRIGGER=self.trigger,
            SENSOREVENT_WATCHDOG_KMSG=self.kmsg,
            SENSOREVENT_WATCHDOG_DMESG="cat " + self.kmsg,
            SENSOREVENT_PROC=self.proc,
        )
        self.process = subprocess.Popen(["sh", WATCHDOG, "60", str(POLL)], stdout=self.out,
                                        stderr=subprocess.STDOUT, env=env)
        # The watchdog's own PID tags its marks.
        self.pid = self.process.pid
        time.sleep(SETTLE)

    @staticmethod
    def write(path, text):
        # Written beside and renamed: the watchdog never reads half a file.
        with open(path + ".new", "w") as f:
            f.write(text)
        os.replace(path + ".new", path)

    def print_bytes(self, n):
        self.sent += n
        self.write(self.serial, SERIAL.format(self.sent))
        time.sleep(SETTLE)

    def advance(self, seconds):
        self.now += seconds
        self.write(self.clock, f"{self.now}.42 12.00\n")
        time.sleep(SETTLE)

    def output(self):
        self.out.flush()
        with open(self.out.name) as f:
            return f.read()

    def triggers(self):
        with open(self.trigger) as f:
            return f.read()

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.out.close()


def test_watchdog():
    with tempfile.TemporaryDirectory() as tmp:
        g = FakeGuest(tmp)
        try:
            g.advance(59)
            check("waits out its bound", g.triggers() == "" and "silent" not in g.output(),
                  f"after 59 silent s: trigger {g.triggers()!r}, output {g.output()!r}")
            g.advance(1)
            out = g.output()
            check("fires at its bound", g.triggers() == "w\n",
                  f"after 60 silent s the trigger holds {g.triggers()!r}")
            check("says why", "guest-watchdog: the console has been silent for 60 s: dump 1," in out, out)
            check("copies only its own dump's records", "another watchdog" not in out, out)
            with open(g.kmsg) as f:
                log = f.read()
            check("marks the dump in the kernel log",
                  log.endswith(f"guest-watchdog: dump {g.pid}-1 begins\nguest-watchdog: dump {g.pid}-1 ends\n"), log)
            check("lists the tasks between its console marks",
                  f"guest-watchdog: dump {g.pid}-1 begins\ntask 7 (sh) state S parent 1 wchan do_wait\n"
                  "    [<0>] do_wait+0x1c/0x40\n    [<0>] kernel_wait4+0x9c/0x160\n"
                  f"guest-watchdog: dump {g.pid}-1 ends\n" in out, out)

            # Output keeps coming, 50 s at a time, for longer than the bound.
            for _ in range(3):
                g.print_bytes(40)
                g.advance(50)
            check("stays quiet while the console prints", g.triggers() == "w\n" and out == g.output(),
                  f"trigger {g.triggers()!r}, new output {g.output()[len(out):]!r}")

            # A second silence: a second dump, which copies only its own
            # section of the kernel log.
            g.advance(60)
            out2 = g.output()[len(out):]
            check("fires again after a further silence", g.triggers() == "w\n" and "dump 2," in out2,
                  f"trigger {g.triggers()!r}, output {out2!r}")
            begins = f"guest-watchdog: dump {g.pid}-2 begins\n"
            copied = out2.split(begins)[1] if begins in out2 else ""
            check("copies only the new dump's records",
                  copied.startswith(f"guest-watchdog: dump {g.pid}-2 ends\n") and "another watchdog" not in out2, out2)
        finally:
            g.stop()


def test_dump_at_once():
    """--dump: one dump now, with the caller's reason, whatever the console did."""
    with tempfile.TemporaryDirectory() as tmp:
        g = FakeGuest(tmp)
        g.stop()
        env = dict(g.env, SENSOREVENT_WATCHDOG_SERIAL=os.path.join(tmp, "none"))
        run = subprocess.Popen(["sh", WATCHDOG, "--dump", "udevd still runs"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        out = run.communicate(timeout=10)[0]
        check("dumps at once when asked",
              run.returncode == 0 and g.triggers() == "w\n"
              and out.startswith("guest-watchdog: udevd still runs: dump 1,")
              and f"guest-watchdog: dump {run.pid}-1 begins\ntask 7 (sh)" in out
              and out.endswith("guest-watchdog: end of dump 1\n"),
              f"status {run.returncode}, trigger {g.triggers()!r}, {out!r}")


def test_off():
    """Without the serial port's counter the watchdog says it is off and ends."""
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, SENSOREVENT_WATCHDOG_SERIAL=os.path.join(tmp, "none"))
        run = subprocess.run(["sh", WATCHDOG, "1", str(POLL)], env=env, capture_output=True, text=True, timeout=10)
        check("off without a counter", run.returncode == 0 and "guest-watchdog: off: no transmit counter" in run.stdout,
              f"status {run.returncode}, {run.stdout!r}")


def test_tasks():
    with tempfile.TemporaryDirectory() as tmp:
        proc = os.path.join(tmp, "proc")
        # A user task whose name has a space and parentheses, blocked (D).
        make_task(proc, 12, "12 (odd (name) x) D 1 12 0", "odd\0", "rwsem_down_read_slowpath",
                  "[<0>] rwsem_down_read_slowpath+0x1/0x2\n")
        # A kernel thread in uninterruptible sleep: listed.
        make_task(proc, 3, "3 (kworker/0:1) D 2 0 0", "", "worker_thread", "[<0>] worker_thread+0x1/0x2\n")
        # A kernel thread that idles: left out.
        make_task(proc, 4, "4 (ksoftirqd/0) S 2 0 0", "", "smpboot_thread_fn", "")
        # A user task without a readable stack (not root).
        make_task(proc, 20, "20 (udevd) S 1 20 0", "udevd\0", "ep_poll", None)
        env = dict(os.environ, SENSOREVENT_PROC=proc)
        every = subprocess.run(["sh", TASKS], env=env, capture_output=True, text=True).stdout
        expected = (
            "task 12 (odd (name) x) state D parent 1 wchan rwsem_down_read_slowpath\n"
            "    [<0>] rwsem_down_read_slowpath+0x1/0x2\n"
            "task 20 (udevd) state S parent 1 wchan ep_poll\n"
            "task 3 (kworker/0:1) state D parent 2 wchan worker_thread\n"
            "    [<0>] worker_thread+0x1/0x2\n"
        )
        # The shell's glob sorts the folders as text.
        check("lists user tasks and blocked kernel threads", every == expected, every)
        chosen = subprocess.run(["sh", TASKS, "4", "99"], env=env, capture_output=True, text=True).stdout
        check("lists the tasks named, a gone one not",
              chosen == "task 4 (ksoftirqd/0) state S parent 2 wchan smpboot_thread_fn\n", chosen)


def main():
    test_watchdog()
    test_dump_at_once()
    test_off()
    test_tasks()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
