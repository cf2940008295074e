#!/bin/sh
# The target tests, then the whole kernel log for the host to read.
echo "guest: running the target tests"
/bin/sensorevent-test /modules /bin/sensorevent-test32
echo "guest: tests exited with status $?"
echo "--- guest kernel log ---"
dmesg
echo "--- end of guest kernel log ---"
