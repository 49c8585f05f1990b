#!/usr/bin/env bash
# Installs a built tree, then takes the installation away with the build
# tree's uninstall.cmake, in scratch prefixes: every installed file must go,
# and every folder the install created; a folder that was there before, and
# another program's file in it, must stay. Three cases: a prefix that already
# holds another program's unit; a prefix that does not exist yet; and the
# same installed twice over before the uninstall.
# Usage: uninstall.sh <build dir>
set -euo pipefail
build_dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
logs=$work/logs
mkdir "$logs"

install_into() {
  cmake --install "$build_dir" --prefix "$1" >"$logs/install.log" 2>&1 || {
    cat "$logs/install.log"
    exit 1
  }
  [ -x "$1/bin/ramsweep" ] && [ -f "$1/lib/tmpfiles.d/ramsweep.conf" ] || {
    echo "the install put no ramsweep or no tmpfiles.d entry into $1"
    exit 1
  }
}
uninstall() {
  cmake -P "$build_dir/uninstall.cmake" >"$logs/uninstall.log" 2>&1 || {
    cat "$logs/uninstall.log"
    exit 1
  }
}
expect_left() {  # expect_left <case> <folder> <what find lists below it>
  local left
  left=$( (cd "$2" && find . -mindepth 1 | sort | tr '\n' ' ') )
  echo "$1: left in $2: ${left:-nothing}"
  [ "$left" = "$3" ] || {
    echo "expected: ${3:-nothing}"
    cat "$logs/uninstall.log"
    exit 1
  }
}

prefix=$work/existing/usr/local
mkdir -p "$prefix/lib/systemd/system"
echo '[Unit]' >"$prefix/lib/systemd/system/other.service"
install_into "$prefix"
uninstall
expect_left "beside another unit" "$prefix" "./lib ./lib/systemd ./lib/systemd/system ./lib/systemd/system/other.service "

install_into "$work/new/usr/local"
uninstall
expect_left "into a new prefix" "$work" "./existing ./existing/usr ./existing/usr/local ./existing/usr/local/lib ./existing/usr/local/lib/systemd ./existing/usr/local/lib/systemd/system ./existing/usr/local/lib/systemd/system/other.service ./logs ./logs/install.log ./logs/uninstall.log "

rm -r "$work/existing"
install_into "$work/twice"
install_into "$work/twice"
uninstall
expect_left "installed twice" "$work" "./logs ./logs/install.log ./logs/uninstall.log "
