#!/usr/bin/env bash
# The Debian package: built by CPack from this tree, it holds exactly the
# expected files, its binary is stripped and answers -h with the usage
# listing, and lintian reports no errors.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Into a directory of our own, so a package built by hand is not touched.
(cd "$build" && cpack -G DEB -B "$dir/out" >"$dir/cpack.log" 2>&1) || { cat "$dir/cpack.log"; exit 1; }
deb=$(ls "$dir"/out/peerexit_*.deb)
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
expected=$(printf '%s\n' \
  ./etc/default/peerexit \
  ./lib/systemd/system/peerexit.service \
  ./usr/bin/peerexit \
  ./usr/share/doc/peerexit/changelog.gz \
  ./usr/share/doc/peerexit/copyright \
  ./usr/share/man/man1/peerexit.1.gz | sort)
if [ "$files" != "$expected" ]; then
  echo "files in the package:"; echo "$files"
  echo "expected:"; echo "$expected"
  exit 1
fi
echo "$files"

dpkg-deb -I "$deb" conffiles | grep -qx /etc/default/peerexit || { echo "/etc/default/peerexit is no conffile"; exit 1; }

# Opened at run time (QUIC's on the first QUIC connection, libsystemd
# under a service manager), so named by hand.
for lib in libngtcp2-crypto-gnutls2 libsystemd0; do
  dpkg-deb -f "$deb" Depends | grep -qw "$lib" || { echo "no dependency on $lib"; exit 1; }
done

dpkg-deb -x "$deb" "$dir/root"
bin="$dir/root/usr/bin/peerexit"
if readelf -S "$bin" | grep -qE '\.symtab|\.debug_'; then
  echo "the packaged binary is not stripped"
  exit 1
fi
status=0
usage=$("$bin" -h 2>&1) || status=$?
if [ "$status" -ne 0 ] || ! grep -q "^Usage of $bin:" <<<"$usage" || ! grep -q -- "-timeout-dns duration" <<<"$usage"; then
  echo "the packaged binary's -h: status $status"
  echo "$usage"
  exit 1
fi
echo "packaged binary: $(stat -c %s "$bin") bytes, -h prints the usage listing"

man -l "$dir/root/usr/share/man/man1/peerexit.1.gz" 2>&1 >/dev/null | tee "$dir/man.log"
[ ! -s "$dir/man.log" ] || { echo "the manual page does not render cleanly"; exit 1; }

# Errors fail; warnings and notes are shown for whoever reads the log.
lintian --tag-display-limit 0 "$deb" | tee "$dir/lintian.log" || true
if grep -q '^E:' "$dir/lintian.log"; then
  echo "lintian reports errors"
  exit 1
fi
