#!/bin/sh
# Usage: pack-device-tests.sh ARCHIVE VERSION PROGRAM...
# Packs the device tests: ARCHIVE (a .tar.gz) holds one folder named after
# it with the runner (tests/device/run_tests.sh), its README, VERSION and
# the given static programs in bin/.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
ARCHIVE=$1
VERSION=$2
shift 2

name=$(basename "$ARCHIVE" .tar.gz)
# Guests of several kernels pack it side by side: each in its own folder,
# the archive renamed into place.
mkdir -p "$(dirname "$ARCHIVE")"
stage=$(mktemp -d "$(dirname "$ARCHIVE")/device-tests.XXXXXX")
mkdir -p "$stage/$name/bin"
install -m 755 "$ROOT/tests/device/run_tests.sh" "$stage/$name/run_tests.sh"
install -m 644 "$ROOT/tests/device/README" "$stage/$name/README"
echo "$VERSION" >"$stage/$name/VERSION"
for program in "$@"; do
	install -m 755 "$program" "$stage/$name/bin/"
done
# The same bytes for the same inputs: fixed owner, order and times.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$stage" -cf - "$name" | gzip -9n >"$stage/archive"
mv -f "$stage/archive" "$ARCHIVE"
rm -rf "$stage"
echo "device-tests: $ARCHIVE ($(wc -c <"$ARCHIVE") bytes)"
tar -tvzf "$ARCHIVE" | sed 's/^/  /'
