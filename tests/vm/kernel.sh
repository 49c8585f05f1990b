#!/usr/bin/env bash
# What a busybox guest needs of one of Debian's kernels, never installed on
# the host: OUT/vmlinuz, OUT/release (the kernel's release) and
# OUT/modules.cpio.gz, the named modules (tests/vm/modules_cpio.sh). DEB is
# the kernel's image package and, from 7.x on, the packages it is split
# into (linux-binary-*: the kernel under /usr/lib/modules/RELEASE/vmlinuz,
# linux-modules-*: its modules).
#
#   tests/vm/kernel.sh OUT MODULE,MODULE,... DEB...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out=$1
IFS=, read -r -a modules <<<"$2"
shift 2
unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
for deb in "$@"; do
  dpkg-deb -x "$deb" "$unpacked"
done
shopt -s nullglob
kernels=("$unpacked"/boot/vmlinuz-* "$unpacked"/usr/lib/modules/*/vmlinuz)
shopt -u nullglob
((${#kernels[@]})) || { echo "$0: no vmlinuz in $*" >&2; exit 2; }
vmlinuz=${kernels[0]}
if [[ "$vmlinuz" == */boot/vmlinuz-* ]]; then
  release="${vmlinuz##*/vmlinuz-}"
else
  release="$(basename "$(dirname "$vmlinuz")")"
fi
# /lib/modules, or /usr/lib/modules where the suite has merged /usr (trixie).
base="$unpacked"
[ -d "$base/lib/modules/$release" ] || base="$unpacked/usr"
# The package ships no modules.dep: depmod writes it into the unpacked tree.
[ -f "$base/lib/modules/$release/modules.dep" ] || depmod -b "$base" "$release"
mkdir -p "$out"
cp "$vmlinuz" "$out/vmlinuz"
echo "$release" >"$out/release"
"$here/modules_cpio.sh" "$base/lib/modules/$release" "$out/modules.cpio.gz" "${modules[@]}"
