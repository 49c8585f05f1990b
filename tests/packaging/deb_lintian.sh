#!/usr/bin/env bash
# Builds the Debian package from a built tree and holds it to Debian's rules:
# the files a user and a packager expect are where they belong, and lintian
# finds no error. Exit 77 (skipped) where lintian or dpkg-deb is missing.
# Usage: deb_lintian.sh <build dir>
set -euo pipefail
build_dir=$1

for tool in dpkg-deb lintian; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build_dir/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
deb=$(echo "$work"/ramsweep_*.deb)
dpkg-deb -x "$deb" "$work/root"

failed=0
expect_file() {
  if [ ! -f "$work/root/$1" ]; then
    echo "FAIL: the package lacks /$1"
    failed=1
  fi
}
expect_file usr/bin/ramsweep
expect_file usr/bin/ramsweep-plan
expect_file usr/lib/ramsweep/PrivateFrameworks/CoreProfile.framework/CoreProfile
expect_file usr/share/man/man1/ramsweep.1.gz
expect_file usr/share/man/man1/ramsweep-plan.1.gz
expect_file usr/share/doc/ramsweep/copyright
expect_file usr/share/doc/ramsweep/changelog.gz
expect_file usr/share/doc/ramsweep/README.md
expect_file usr/lib/systemd/system/ramsweep.service
expect_file usr/lib/systemd/system/ramsweep.timer
expect_file usr/lib/tmpfiles.d/ramsweep.conf
if [ -e "$work/root/usr/sbin" ]; then
  echo "FAIL: the package still installs into /usr/sbin"
  failed=1
fi
if ! grep -qx 'ExecStart=/usr/bin/ramsweep-plan --run' "$work/root/usr/lib/systemd/system/ramsweep.service" 2>/dev/null; then
  echo "FAIL: the packaged service does not run /usr/bin/ramsweep through /usr/bin/ramsweep-plan --run"
  failed=1
fi
if dpkg-deb -f "$deb" Maintainer | grep -q localhost; then
  echo "FAIL: the maintainer address is on localhost"
  failed=1
fi

# Root is refused by lintian's own check only as a warning on stderr.
echo "lintian $(lintian --version | cut -d' ' -f2) on $(basename "$deb"):"
lintian --fail-on error --display-info "$deb" 2> >(grep -v 'running with root privileges' >&2) || failed=1
exit "$failed"
