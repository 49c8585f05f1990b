#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build ramsweep and run its tests.
# With "run": only what building ramsweep itself takes (the "run" preset).
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config    # the build
)
[ "${1:-}" = run ] || packages+=(
  ccache                                  # scripts/test.sh compiles through it
  libgtest-dev libgmock-dev               # unit, Linux-layer and end-to-end tests
  libbenchmark-dev                        # bench/ micro-benchmarks
  clang libclang-rt-14-dev                # libFuzzer for the parser fuzzers
  valgrind                                # memcheck over the tests and the binary
  util-linux procps                       # unshare, taskset, ps for the tests
  man-db                                  # man -l for the manual page
  lintian                                 # the .deb held to Debian's rules
  podman runc                             # the container image test (crun refuses this cgroup layout)
  qemu-system-x86 busybox-static cpio     # tests/vm: the guest, its userland, its initramfs
  kmod xz-utils e2fsprogs binutils        # tests/vm: depmod, .ko.xz, mkfs.ext4, objcopy
  mmdebstrap debian-archive-keyring       # tests/vm: the systemd guests' root file systems
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
