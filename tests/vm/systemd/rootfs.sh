#!/usr/bin/env bash
# Builds the root file system of a systemd guest from Debian's mirror with
# mmdebstrap, and a raw ext4 image of it, under OUT (the build tree's
# vm/rootfs-SUITE): systemd as PID 1, podman with crun, the user-namespace
# tools that rootless podman needs, and the suite's own kernel. Nothing of
# ramsweep is in it: each boot brings the package on a disk of its own and
# installs it there the way a user does.
#
#   tests/vm/systemd/rootfs.sh SUITE OUT
#   tests/vm/systemd/rootfs.sh --packages     the packages it installs, one a line
set -euo pipefail

packages=(
  systemd systemd-sysv dbus dbus-user-session libpam-systemd  # PID 1, the bus, user sessions
  podman crun conmon uidmap                                   # containers, rootful and rootless
  catatonit                                                   # the infra container of podman's pods (kube play)
  systemd-oomd                                                # the pressure killer Fedora and Ubuntu turn on
  linux-image-amd64 kmod                                      # the suite's kernel and its modules
  procps                                                      # pgrep, free
)
if [ "$1" = --packages ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
suite=$1
out=$2
rm -rf "$out"
mkdir -p "$out"

# The distribution's initramfs is never used (the harness boots through a
# small one of its own), and generating it costs most of a build: its
# generator is diverted to a no-op before the kernel is installed.
divert='chroot "$1" dpkg-divert --quiet --local --rename --add /usr/sbin/update-initramfs &&
  printf "#!/bin/sh\nexit 0\n" >"$1/usr/sbin/update-initramfs" && chmod 755 "$1/usr/sbin/update-initramfs"'

# A machine that is not booting for the first time (no prompts on the
# console), its root and the harness's disk in fstab, a user for the
# rootless and user-session checks whose manager starts at boot (lingering),
# and nothing scheduled that could run beside the checks.
customize='set -e
echo 0123456789abcdef0123456789abcdef >"$1/etc/machine-id"
echo guest >"$1/etc/hostname"
printf "/dev/vda / ext4 rw,errors=remount-ro 0 0\n/dev/vdb /opt/vmtest ext4 ro,nofail 0 0\n" >"$1/etc/fstab"
mkdir -p "$1/opt/vmtest"
chroot "$1" useradd --create-home --shell /bin/bash --uid 1000 tester
grep -q "^tester:" "$1/etc/subuid" || echo tester:100000:65536 >>"$1/etc/subuid"
grep -q "^tester:" "$1/etc/subgid" || echo tester:100000:65536 >>"$1/etc/subgid"
mkdir -p "$1/var/lib/systemd/linger" && touch "$1/var/lib/systemd/linger/tester"
for unit in serial-getty@ttyS0.service getty@tty1.service systemd-firstboot.service \
    apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer \
    systemd-tmpfiles-clean.timer podman-auto-update.timer podman-clean-transient.timer; do
  ln -sf /dev/null "$1/etc/systemd/system/$unit"
done
printf "[Unit]\nDescription=ramsweep guest checks\nRequiresMountsFor=/opt/vmtest\nAfter=multi-user.target\n\n[Service]\nType=oneshot\nExecStart=/opt/vmtest/checks.sh\nStandardOutput=tty\nStandardError=inherit\nTTYPath=/dev/ttyS0\n\n[Install]\nWantedBy=multi-user.target\n" >"$1/etc/systemd/system/vmtest.service"
ln -sf /etc/systemd/system/vmtest.service "$1/etc/systemd/system/multi-user.target.wants/vmtest.service"
rm -f "$1"/var/cache/apt/archives/*.deb'

mmdebstrap --quiet --mode=root --variant=minbase \
  --include="$(IFS=,; echo "${packages[*]}")" \
  --essential-hook="$divert" --customize-hook="$customize" \
  "$suite" "$out/root" http://deb.debian.org/debian

# Room beside the files for the checks' page cache, podman's images and
# the journal; the image file itself is sparse.
size_mib=$(( $(du -sm "$out/root" | cut -f1) + 2048 ))
mkfs.ext4 -q -F -L root -d "$out/root" "$out/image.raw" "${size_mib}M"
