#!/usr/bin/env bash
# Installs a built tree into a scratch prefix that already holds another
# program's unit, then takes the installation away with the build tree's
# uninstall.cmake: every installed file must be gone, and every folder it
# left empty (lib/ramsweep, share/doc/ramsweep, lib/tmpfiles.d) but the
# prefix's standard ones; the other program's unit and its folder must stay.
# Usage: uninstall.sh <build dir>
set -euo pipefail
build_dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/usr/local
mkdir -p "$prefix/lib/systemd/system"
echo '[Unit]' >"$prefix/lib/systemd/system/other.service"
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
[ -x "$prefix/bin/ramsweep" ] && [ -f "$prefix/lib/tmpfiles.d/ramsweep.conf" ] || {
  echo "the install put no ramsweep or no tmpfiles.d entry into $prefix"
  exit 1
}
cmake -P "$build_dir/uninstall.cmake" >"$work/uninstall.log" 2>&1 || {
  cat "$work/uninstall.log"
  exit 1
}
left=$(cd "$prefix" && find . -mindepth 1 | sort | tr '\n' ' ')
expected="./bin ./lib ./lib/systemd ./lib/systemd/system ./lib/systemd/system/other.service ./share ./share/doc ./share/man ./share/man/man1 "
echo "left in the prefix after uninstall.cmake: $left"
[ "$left" = "$expected" ] || {
  echo "expected: $expected"
  cat "$work/uninstall.log"
  exit 1
}

# Without the other program's unit, the systemd folders go as well.
rm "$prefix/lib/systemd/system/other.service"
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1
cmake -P "$build_dir/uninstall.cmake" >"$work/uninstall.log" 2>&1
left=$(cd "$prefix" && find . -mindepth 1 | sort | tr '\n' ' ')
expected="./bin ./lib ./share ./share/doc ./share/man ./share/man/man1 "
echo "and with no other unit: $left"
[ "$left" = "$expected" ] || {
  echo "expected: $expected"
  cat "$work/uninstall.log"
  exit 1
}
