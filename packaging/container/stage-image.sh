#!/usr/bin/env bash
# Lays out the tree a container image of ramsweep holds: the installed files
# (binary, plug-in, manual page, licence) and every shared library they load,
# with the dynamic loader, at the paths the host resolves them to. Nothing
# else: no shell, no package manager. Extra programs given after the output
# folder are staged with their libraries as well (the image test adds a shell
# and dd to fill a cache inside).
# Usage: stage-image.sh <build dir> <output folder> [extra program...]
# The output folder gets rootfs/ and the Containerfile beside it, ready for
# `podman build <output folder>`.
set -euo pipefail
build_dir=$1
out=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

umask 022
rm -rf "$out/rootfs"
mkdir -p "$out/rootfs"
root=$(cd "$out/rootfs" && pwd)
DESTDIR=$root cmake --install "$build_dir" --prefix /usr --strip >/dev/null
# What a container needs no copy of: it has no systemd and no man.
rm -rf "$root/usr/lib/systemd" "$root/usr/lib/tmpfiles.d"

programs=("$root/usr/bin/ramsweep" "$root"/usr/lib/ramsweep/PrivateFrameworks/CoreProfile.framework/CoreProfile)
for extra in "$@"; do
  target=$root/usr/bin/$(basename "$extra")
  cp -L "$extra" "$target"
  programs+=("$target")
done

# ldd names each library where the host's loader finds it, the loader itself
# by its absolute path; copy each (symlinks resolved) to that same path.
for program in "${programs[@]}"; do
  ldd "$program" | awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }'
done | sort -u | while read -r library; do
  mkdir -p "$root$(dirname "$library")"
  cp -L "$library" "$root$library"
done

# The purge lock of a user other than root lives in /run/lock, else /tmp:
# both world-writable and sticky, as on a host.
mkdir -p "$root/tmp" "$root/run/lock"
chmod 1777 "$root/tmp" "$root/run/lock"

cp "$here/Containerfile" "$out/Containerfile"
echo "$out"
