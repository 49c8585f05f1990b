#!/usr/bin/env bash
# What a busybox guest needs of one of Debian's kernel packages, never
# installed on the host: OUT/vmlinuz, OUT/release (the kernel's release) and
# OUT/modules.cpio.gz, the named modules (tests/vm/modules_cpio.sh).
#
#   tests/vm/kernel.sh DEB OUT MODULE...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
deb=$1
out=$2
shift 2
unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
vmlinuz="$(ls "$unpacked"/boot/vmlinuz-* | head -n1)"
release="${vmlinuz##*/vmlinuz-}"
# /lib/modules, or /usr/lib/modules where the suite has merged /usr (trixie).
base="$unpacked"
[ -d "$base/lib/modules/$release" ] || base="$unpacked/usr"
# The package ships no modules.dep: depmod writes it into the unpacked tree.
[ -f "$base/lib/modules/$release/modules.dep" ] || depmod -b "$base" "$release"
mkdir -p "$out"
cp "$vmlinuz" "$out/vmlinuz"
echo "$release" >"$out/release"
"$here/modules_cpio.sh" "$base/lib/modules/$release" "$out/modules.cpio.gz" "$@"
