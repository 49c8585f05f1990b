#!/usr/bin/env bash
# Runs ramsweep on Debian's stock kernels in QEMU guests, where a host-wide
# purge, the real drop_caches, cgroup v2, swap, NUMA, systemd as PID 1 and
# containers can be tried without touching this machine.
#
#   tests/vm/run.sh BUILD_DIR [BOOT...]      as root (default: every boot)
#
# BOOT is one of:
#   v2 v1 numa            busybox as init, cgroups made by hand, bookworm's 6.1
#   v2-5.10               the v2 table on bullseye's 5.10
#   v2-6.1-lru-gen        ... on bookworm's 6.1 with the multi-generational LRU on
#   v2-6.12               ... on trixie's 6.12 (the multi-generational LRU on, its default)
#   v2-6.12-no-lru-gen    ... on trixie's 6.12 with it off
#   v2-7.3                ... on trixie-backports' 7.3
#   many-7.3              a few scenarios (the net, a sibling's cache, host-wide)
#                           on 7.3 with 16 virtual CPUs: alone, on a machine of
#                           8 CPUs or more (under TCG each virtual CPU wants one)
#   many64-7.3            the net's smallest case with 64 virtual CPUs (by hand)
#   systemd-bookworm      a Debian system: systemd as PID 1, the .deb installed
#   systemd-trixie          by apt, the service, the timer, scopes, podman with crun
#
# VMTEST_ONLY=name,name runs only those scenarios of each boot.
# VMTEST_JOBS=N boots N guests at a time (default: one per CPU, at most 4).
#
# BUILD_DIR is a built tree (build/default): its stage/ is what the busybox
# guests run; the systemd guests install BUILD_DIR/ramsweep_*.deb (made with
# cpack there when missing or older than the build) and build the container
# image from its install.
# Each boot prints one line per scenario; this script repeats them and
# fails, with the guest's console log, when a scenario fails or a guest does
# not finish. A guest whose kernel oopses or panics stops at once (panic=-1
# oops=panic, and QEMU does not reboot it) and is booted once more; every
# boot has a hard time limit. What a run makes is under BUILD_DIR/vm/; the
# guests' kernels (unpacked from Debian's packages, never installed on the
# host), their modules and the systemd guests' root file systems are kept in
# a cache outside the build tree (RAMSWEEP_TEST_CACHE/vm, by default
# /var/cache/ramsweep-tests/vm), keyed by their recipes and package versions
# and checked by hash before each use (tests/vm/cache.sh), and each is made
# once per run whatever the number of boots that use it.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
all_boots=(v2 v1 numa v2-5.10 v2-6.1-lru-gen v2-6.12 v2-6.12-no-lru-gen v2-7.3 many-7.3 systemd-bookworm systemd-trixie)
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [${all_boots[*]} ...]" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
shift
boots=("$@")
((${#boots[@]})) || boots=("${all_boots[@]}")

# Per boot: the table of scenarios the guest runs (busybox boots) or
# "systemd", the Debian suite whose kernel it boots, what it adds to the
# kernel's command line, QEMU's machine, and the time limit of one boot.
declare -A boot_table=(
  [v2]=v2 [v1]=v1 [numa]=numa [v2-5.10]=v2 [v2-6.1-lru-gen]=v2 [v2-6.12]=v2 [v2-6.12-no-lru-gen]=v2
  [v2-7.3]=v2 [many-7.3]=many [many64-7.3]=many [systemd-bookworm]=systemd [systemd-trixie]=systemd
)
declare -A boot_suite=(
  [v2]=bookworm [v1]=bookworm [numa]=bookworm [v2-5.10]=bullseye [v2-6.1-lru-gen]=bookworm
  [v2-6.12]=trixie [v2-6.12-no-lru-gen]=trixie [v2-7.3]=trixie-backports [many-7.3]=trixie-backports
  [many64-7.3]=trixie-backports [systemd-bookworm]=bookworm [systemd-trixie]=trixie
)
declare -A boot_cmdline=([v2-6.1-lru-gen]="vmtest.lru_gen=y" [v2-6.12-no-lru-gen]="vmtest.lru_gen=n"
  [many64-7.3]="vmtest.only=many-stopped-purge-oom-group")
declare -A boot_machine=([many-7.3]="-m 2G -smp 16" [many64-7.3]="-m 2G -smp 64")
numa_machine="-m 2G -smp 8 -numa node,nodeid=0,cpus=0-1,memdev=m0 -numa node,nodeid=1,cpus=2-3,memdev=m1
  -numa node,nodeid=2,cpus=4-5,memdev=m2 -numa node,nodeid=3,cpus=6-7,memdev=m3
  -object memory-backend-ram,id=m0,size=512M -object memory-backend-ram,id=m1,size=512M
  -object memory-backend-ram,id=m2,size=512M -object memory-backend-ram,id=m3,size=512M"
declare -A table_limit_s=([v2]=780 [v1]=360 [numa]=360 [many]=900 [systemd]=1200)

busybox_boots=0 systemd_boots=0
for boot in "${boots[@]}"; do
  [ -n "${boot_table[$boot]:-}" ] || { echo "$0: unknown boot $boot (known: ${all_boots[*]})" >&2; exit 2; }
  if [ "${boot_table[$boot]}" = systemd ]; then systemd_boots=1; else busybox_boots=1; fi
done

if [ "$(id -u)" -ne 0 ]; then
  echo "$0: run as root (the guest's files must be owned by root for the plug-in check)" >&2
  exit 2
fi
tools=(qemu-system-x86_64 cpio gzip ldd ldconfig depmod dpkg-deb apt-get g++ mkfs.ext4 unshare flock sha256sum)
((systemd_boots)) && tools+=(mmdebstrap cmake cpack)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
done
busybox=/bin/busybox
[ -x "$busybox" ] && "$busybox" --list | grep -x mke2fs >/dev/null || { echo "$0: busybox-static is missing" >&2; exit 2; }
stage="$build/stage"
[ -x "$stage/bin/ramsweep" ] || { echo "$0: $stage/bin/ramsweep is not built" >&2; exit 2; }
loader_test="$build/tests/linux/loader/loader_stage/bin/ramsweep_loader_test"
((busybox_boots)) && { [ -x "$loader_test" ] || { echo "$0: $loader_test is not built" >&2; exit 2; }; }

work="$build/vm"
mkdir -p "$work"
# shellcheck source=tests/vm/cache.sh
. "$here/cache.sh"

# --- Debian's mirror, one suite at a time, with a source list and package
# lists of that suite's own, kept in the cache. The lists are brought up to
# date at most once an hour: once per run of the test command, which runs
# this script twice.
suite_apt() { # SUITE COMMAND ARGS...: apt-get or apt-cache for that suite alone
  local suite=$1 command=$2 dir="$vm_cache/apt/$1"
  shift 2
  "$command" -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o Dir::State::Status=/dev/null \
    -o Dir::Cache::pkgcache="$dir/cache/pkgcache.bin" -o Dir::Cache::srcpkgcache="$dir/cache/srcpkgcache.bin" \
    -o APT::Architecture=amd64 "$@"
}
declare -A lists_checked=()
update_lists() { # SUITE [force]
  local dir="$vm_cache/apt/$1"
  [ -n "${lists_checked[$1]:-}" ] && [ "${2:-}" != force ] && return 0
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  echo "deb http://deb.debian.org/debian $1 main" >"$dir/sources.list.new"
  mv "$dir/sources.list.new" "$dir/sources.list"
  if [ "${2:-}" = force ] || [ -z "$(find "$dir/updated" -mmin -60 2>/dev/null)" ]; then
    # Another run may be updating the same lists: one at a time.
    (flock 9 && suite_apt "$1" apt-get update -qq) 9>"$dir/lock" ||
      echo "  $1's package lists could not be brought up to date: using the ones in the cache"
    touch "$dir/updated"
  fi
  lists_checked[$1]=1
}
package_version() { # SUITE PACKAGE
  suite_apt "$1" apt-cache show --no-all-versions "$2" 2>/dev/null | awk '/^Version: / {print $2; exit}'
}

# --- Debian's stock kernels: the package linux-image-amd64 depends on in a
# suite, its vmlinuz and the modules the busybox guests load, one cache
# entry per package version (tests/vm/kernel.sh).
busybox_modules=(brd '?crc32c_generic' ext4 zram)
kernel_package() {
  { suite_apt "$1" apt-cache depends linux-image-amd64 2>/dev/null || true; } | awk '/Depends: linux-image-/ {print $2; exit}'
}
# The image package, and from 7.x on the packages it is split into.
kernel_parts() { # SUITE PACKAGE
  echo "$2"
  { suite_apt "$1" apt-cache depends "$2" 2>/dev/null || true; } |
    awk '/Depends: linux-(binary|modules)-/ {print $2}'
}
build_kernel_entry() { # OUT SUITE PACKAGE
  local out=$1 download modules
  download="$(mktemp -d)"
  modules=$(IFS=,; echo "${busybox_modules[*]}")
  # shellcheck disable=SC2046
  (cd "$download" && suite_apt "$2" apt-get download -qq $(kernel_parts "$2" "$3") 2>/dev/null) &&
    "$here/kernel.sh" "$out" "$modules" "$download"/*.deb
  local status=$?
  rm -rf "$download"
  return $status
}
declare -A kernel_entries=()
# kernel_entry SUITE: sets kernel_dir to the suite's kernel entry (once per run).
kernel_entry() {
  local suite=$1 package version attempt found=0
  if [ -n "${kernel_entries[$suite]:-}" ]; then
    kernel_dir=${kernel_entries[$suite]}
    return
  fi
  for attempt in 1 2; do
    # The mirror keeps only a suite's newest kernel: lists older than it
    # name a package it no longer has.
    [ $attempt = 1 ] && update_lists "$suite" || update_lists "$suite" force
    package="$(kernel_package "$suite")"
    version="$(package_version "$suite" "$package")"
    [ -n "$package" ] && [ -n "$version" ] || continue
    cache_entry "kernel-$package" "$(recipe_hash "$here/kernel.sh" "$here/modules_cpio.sh")
$package $version
modules ${busybox_modules[*]}" build_kernel_entry "$suite" "$package" && { found=1; break; }
  done
  ((found)) ||
    { echo "$0: no kernel of $suite from the mirror (package '${package:-}')" >&2; exit 2; }
  kernel_dir=$cache_path
  kernel_entries[$suite]=$kernel_dir
}

# --- The guest's own helper, static: the guest has no C++ runtime for it.
holder="$work/vm_holder"
if [ ! -x "$holder" ] || [ "$here/guest_holder.cpp" -nt "$holder" ]; then
  # Through ccache when the test command set it up (scripts/ccache-env.sh).
  ${CMAKE_CXX_COMPILER_LAUNCHER:-} g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -o "$holder" "$here/guest_holder.cpp"
fi

# --- The busybox guests' initramfs: everything but the kernel's modules,
# which each boot adds as an archive of its own (the kernel unpacks one
# archive after the other).
build_busybox_initrd() {
root="$work/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,mnt,etc,lib/modules,lib/x86_64-linux-gnu,lib64,usr/bin,usr/sbin,opt/vm}

# Copies an ELF file to the same path in the guest, with the shared libraries
# and the loader it needs, all without debug info (the guest needs no symbols).
copy_elf() {
  local source="$1" target="$root${2:-$1}" library
  mkdir -p "$(dirname "$target")"
  objcopy --strip-debug "$source" "$target"
  chmod "$(stat -c %a "$source")" "$target"
  for library in $(ldd "$source" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'); do
    [ -e "$root$library" ] || { mkdir -p "$root$(dirname "$library")"; cp -L "$library" "$root$library"; }
  done
}

cp "$busybox" "$root/bin/busybox"
cp "$holder" "$root/usr/bin/vm_holder"
copy_elf /usr/bin/unshare          # busybox's unshare has no cgroup namespace
copy_elf "$(command -v mkfs.ext4)" /usr/sbin/mkfs.ext4
# The staged install, as it is laid out after `cmake --install`.
while IFS= read -r -d '' file; do
  relative="${file#"$stage"/}"
  if [ "$(head -c4 "$file" | tail -c3)" = ELF ]; then
    copy_elf "$file" "/opt/ramsweep/$relative"
  else
    mkdir -p "$root/opt/ramsweep/$(dirname "$relative")"
    cp -p "$file" "$root/opt/ramsweep/$relative"
  fi
done < <(find "$stage" -type f -print0)
# The loader tests that drop caches for real: at their build-tree paths,
# since the binary knows its plug-ins by absolute path.
copy_elf "$loader_test"
for plugin in "$build"/tests/linux/loader/test_plugins/*.so; do
  copy_elf "$plugin"
done
mkdir -p "$root$build/stage"
cp -a "$root/opt/ramsweep/." "$root$build/stage/"
ldconfig -r "$root" 2>/dev/null || true

cp "$here/guest/init" "$root/init"
cp "$here"/guest/*.sh "$root/opt/vm/"
chmod 0755 "$root/init"
echo "root:x:0:0:root:/:/bin/sh" >"$root/etc/passwd"
echo "nobody:x:65534:65534:nobody:/:/bin/false" >>"$root/etc/passwd"
echo "BUILD_DIR=$build" >"$root/opt/vm/build.env"
# The plug-in is loaded only from folders that nobody but root can write.
chmod -R go-w "$root"
chmod 1777 "$root/tmp"
busybox_initrd="$work/initrd-busybox.gz"
(cd "$root" && find . -print0 | cpio --null -o -H newc -R 0:0 --quiet | gzip -1 >"$busybox_initrd")
}
((busybox_boots)) && build_busybox_initrd

# --- The systemd guests: the suite's root file system and kernel, booted
# through an initramfs of busybox and the modules that reach the root disk,
# and a second disk with what a boot installs and runs: the package, the
# staged container image, the checks.
systemd_deb=
prepare_systemd_payload() {
  systemd_deb="$(ls "$build"/ramsweep_*.deb 2>/dev/null | head -n1 || true)"
  # A package older than the build would test yesterday's ramsweep.
  if [ -z "$systemd_deb" ] || [ "$stage/bin/ramsweep" -nt "$systemd_deb" ]; then
    rm -f "$build"/ramsweep_*.deb
    (cd "$build" && cpack -G DEB >/dev/null)
    systemd_deb="$(ls "$build"/ramsweep_*.deb | head -n1)"
  fi
  local payload="$work/payload"
  rm -rf "$payload"
  mkdir -p "$payload/bin"
  cp "$systemd_deb" "$payload/"
  cp "$holder" "$payload/bin/vm_holder"
  cp "$here"/systemd/*.sh "$here/guest/lib.sh" "$here/guest/stopped_purge.sh" "$here/../../docs/kubernetes.md" "$payload/"
  "$here/../../packaging/container/stage-image.sh" "$build" "$payload/image/plain" >/dev/null
  "$here/../../packaging/container/stage-image.sh" "$build" "$payload/image/test" /bin/sh /bin/dd /bin/cat >/dev/null
  rm -f "$work/payload.raw"
  mkfs.ext4 -q -F -L vmtest -d "$payload" "$work/payload.raw" "$(( $(du -sm "$payload" | cut -f1) + 32 ))M"
}
# The suite's root file system (tests/vm/systemd/rootfs.sh) as a cache entry:
# image.raw, the kernel installed in it (vmlinuz, release) and the modules
# that reach the root disk (modules.cpio.gz), and packages, the versions in
# it. Its key holds the versions the mirror's lists give for everything the
# recipe installs.
systemd_modules=(virtio_pci virtio_blk crc32c_generic ext4)
build_rootfs_entry() { # OUT SUITE
  local out=$1 release
  nice -n 5 "$here/systemd/rootfs.sh" "$2" "$out/build" || return 1
  mv "$out/build/image.raw" "$out/image.raw"
  cp "$(ls "$out"/build/root/boot/vmlinuz-* | head -n1)" "$out/vmlinuz"
  release="$(ls "$out"/build/root/boot/vmlinuz-* | head -n1)"
  release="${release##*/vmlinuz-}"
  echo "$release" >"$out/release"
  "$here/modules_cpio.sh" "$out/build/root/lib/modules/$release" "$out/modules.cpio.gz" "${systemd_modules[@]}" || return 1
  dpkg-query --admindir="$out/build/root/var/lib/dpkg" -W >"$out/packages"
  rm -rf "$out/build"
}
declare -A rootfs_entries=()
rootfs_entry() { # SUITE: sets rootfs to the suite's entry (once per run)
  local suite=$1 versions
  if [ -z "${rootfs_entries[$suite]:-}" ]; then
    update_lists "$suite"
    # What apt would install on an empty system: the suite's essential
    # packages and apt (mmdebstrap's minbase), every package of the recipe,
    # what they depend on, with versions.
    versions="$(suite_apt "$suite" apt-get --simulate --quiet=2 --no-install-recommends install apt \
      $(/usr/lib/apt/apt-helper cat-file "$vm_cache/apt/$suite"/lists/*_Packages* |
        awk '/^Package: / {name = $2} /^Essential: yes/ {print name}' | LC_ALL=C sort -u) \
      $("$here/systemd/rootfs.sh" --packages) 2>/dev/null |
      awk '$1 == "Inst" {print $2, substr($3, 2)}' | LC_ALL=C sort)"
    [ -n "$versions" ] || { echo "$0: $suite's lists do not resolve the root file system's packages" >&2; exit 2; }
    cache_entry "rootfs-$suite" "$(recipe_hash "$here/systemd/rootfs.sh" "$here/modules_cpio.sh")
$suite
$(dpkg-query -W mmdebstrap)
modules ${systemd_modules[*]}
$versions" build_rootfs_entry "$suite" ||
      { echo "$0: the root file system of $suite could not be built" >&2; exit 2; }
    rootfs_entries[$suite]=$cache_path
  fi
  rootfs=${rootfs_entries[$suite]}
}
# prepare_systemd_boot SUITE: sets rootfs, vmlinuz and systemd_initrd.
prepare_systemd_boot() {
  rootfs_entry "$1"
  vmlinuz="$rootfs/vmlinuz"
  local tree
  tree="$(mktemp -d)"
  chmod 755 "$tree"  # its "." becomes the guest's /, which every user must be able to search
  mkdir -p "$tree"/{bin,dev,proc,sys,newroot}
  cp "$busybox" "$tree/bin/busybox"
  cp "$here/systemd/init" "$tree/init"
  chmod 0755 "$tree/init"
  systemd_initrd="$work/initrd-systemd-$1.gz"
  (cd "$tree" && find . -print0 | cpio --null -o -H newc -R 0:0 --quiet | gzip -1 >"$systemd_initrd")
  rm -rf "$tree"
  cat "$rootfs/modules.cpio.gz" >>"$systemd_initrd"
}
((systemd_boots)) && prepare_systemd_payload

# --- What each boot needs, made once before the first boot: the suite's
# kernel or root file system from the cache, the boot's initrd.
declare -A boot_kernel=() boot_initrd=() boot_rootfs=()
prepared=$SECONDS
for boot in "${boots[@]}"; do
  if [ "${boot_table[$boot]}" = systemd ]; then
    echo "=== vm: $boot: root file system, kernel, initrd"
    prepare_systemd_boot "${boot_suite[$boot]}"
    boot_kernel[$boot]=$vmlinuz
    boot_initrd[$boot]=$systemd_initrd
    boot_rootfs[$boot]=$rootfs
  else
    if [ -z "${kernel_entries[${boot_suite[$boot]}]:-}" ]; then
      echo "=== vm: ${boot_suite[$boot]}'s kernel"
    fi
    kernel_entry "${boot_suite[$boot]}"
    boot_kernel[$boot]="$kernel_dir/vmlinuz"
    boot_initrd[$boot]="$work/initrd-$boot.gz"
    cat "$busybox_initrd" "$kernel_dir/modules.cpio.gz" >"${boot_initrd[$boot]}"
  fi
done
echo "vm: ready to boot in $((SECONDS - prepared)) s"

# --- The boots.
# run_boot BOOT LOG: one boot under its time limit; its console in LOG.txt,
# QEMU's wall and CPU seconds in LOG.time.
run_boot() {
  local boot=$1 log=$2 table=${boot_table[$1]} machine="-m 2G -smp 2" drives=() append
  append="console=ttyS0 quiet loglevel=3 panic=-1 oops=panic ${boot_cmdline[$boot]:-}"
  if [ "$table" = systemd ]; then
    # The root image stays as it is in the cache: the guest's writes go to a
    # temporary overlay that QEMU drops at exit.
    drives=(-drive "file=${boot_rootfs[$boot]}/image.raw,format=raw,if=virtio,snapshot=on"
            -drive "file=$work/payload.raw,format=raw,if=virtio,readonly=on")
    append+=" systemd.show_status=false systemd.firstboot=off${VMTEST_ONLY:+ vmtest.only=$VMTEST_ONLY}"
  else
    [ "$table" = numa ] && machine=$numa_machine
    machine=${boot_machine[$boot]:-$machine}
    append+=" vmtest.boot=$table${VMTEST_ONLY:+ vmtest.only=$VMTEST_ONLY}"
  fi
  local TIMEFORMAT='%R %U %S'
  # shellcheck disable=SC2086
  { time timeout --kill-after=10 "${table_limit_s[$table]}" nice -n 5 qemu-system-x86_64 -accel tcg -cpu max $machine \
    -nographic -no-reboot -kernel "${boot_kernel[$boot]}" -initrd "${boot_initrd[$boot]}" "${drives[@]}" \
    -append "$append" </dev/null >"$log" 2>&1 || true; } 2>"$log.time"
  tr -d '\r' <"$log" >"$log.txt"
}
end_tag() { if [ "${boot_table[$1]}" = systemd ]; then echo "$1"; else echo "${boot_table[$1]}"; fi; }

# boot_and_report BOOT: the boot (once more after an oops or a panic), its
# lines, the console when it failed; its summary line in vm/summary-BOOT,
# and exit status 1 when it failed.
boot_and_report() {
  local boot=$1 log="$work/console-$1.log" started=$SECONDS attempt boot_failed=0 cpu=0
  for attempt in 1 2; do
    if [ $attempt = 1 ]; then echo "=== vm: boot $boot"; else echo "=== vm: boot $boot, once more"; fi
    run_boot "$boot" "$log"
    cpu=$(awk -v before="$cpu" '{printf "%d", before + $2 + $3}' "$log.time")
    grep -q "^VMTEST-END $(end_tag "$boot")" "$log.txt" && break
    grep -qE 'Kernel panic|Oops|BUG: ' "$log.txt" || break
    if [ $attempt = 1 ]; then
      echo "  the guest's kernel oopsed or panicked ($(grep -m1 -E 'Kernel panic|Oops|BUG: ' "$log.txt")): booting it once more"
      mv "$log.txt" "$log.first.txt"
    fi
  done
  grep -ao 'VMTEST-BEGIN.*' "$log.txt" | sed 's/^VMTEST-BEGIN /  /' || true
  grep '^VMTEST ' "$log.txt" | sed 's/^VMTEST /  /' || true
  if ! grep -q "^VMTEST-END $(end_tag "$boot")" "$log.txt"; then
    echo "  the guest did not finish (limit ${table_limit_s[${boot_table[$boot]}]} s)"
    boot_failed=1
  fi
  if grep '^VMTEST ' "$log.txt" | grep -v ' | ok | ' >/dev/null; then
    boot_failed=1
  fi
  if ((boot_failed)); then
    echo "--- console log of boot $boot ($log)"
    cat "$log.txt"
    echo "--- end of console log"
  fi
  echo "boot $boot: $((SECONDS - started)) s (QEMU's CPU time $cpu s), $(grep -c '^VMTEST ' "$log.txt" || true) scenarios, $(grep '^VMTEST ' "$log.txt" | grep -c ' | ok | ' || true) ok" >"$work/summary-$boot"
  return "$boot_failed"
}

# VMTEST_JOBS=N boots N guests at a time. A busybox guest keeps about one
# CPU busy (QEMU's CPU time is close to its wall time), so the default is one
# guest per CPU, at most 4; each boot's lines are printed together, in the
# order of the boots. Some boot alone: the NUMA guest, with 8 virtual CPUs
# (beside another guest its purge fell short of its share), and the systemd
# guests, which keep more than one CPU busy (bookworm alone: 293 s, QEMU's
# CPU time 396 s; beside trixie: 613 s).
jobs=${VMTEST_JOBS:-$(nproc)}
((jobs <= 4)) || jobs=4
boots_alone=(numa many-7.3 many64-7.3 systemd-bookworm systemd-trixie)
failed=0
if ((jobs > 1)); then
  running=()
  wait_for_room() { # N: until fewer than N boots run
    local pid still
    while ((${#running[@]} >= $1)); do
      wait -n || true
      still=()
      for pid in "${running[@]}"; do kill -0 "$pid" 2>/dev/null && still+=("$pid"); done
      running=("${still[@]}")
    done
  }
  for boot in "${boots[@]}"; do
    alone=0
    [[ " ${boots_alone[*]} " == *" $boot "* ]] && alone=1
    if ((alone)); then wait_for_room 1; else wait_for_room "$jobs"; fi
    echo "=== vm: boot $boot started$( ((alone)) && echo ", alone" || echo " beside the others") (its lines follow in order)"
    rm -f "$work/passed-$boot"
    { boot_and_report "$boot" && touch "$work/passed-$boot"; } >"$work/report-$boot.txt" 2>&1 &
    running+=("$!")
    ((alone)) && wait_for_room 1
  done
  wait
  for boot in "${boots[@]}"; do
    cat "$work/report-$boot.txt"
    [ -f "$work/passed-$boot" ] || failed=1
  done
else
  for boot in "${boots[@]}"; do
    boot_and_report "$boot" || failed=1
  done
fi
for boot in "${boots[@]}"; do cat "$work/summary-$boot"; done
# The same lines as a table, for docs/reliability.md and review notes.
{
  echo "| boot | kernel | scenario | layout | result | cache before -> after (demand rule) | time in the guest | OOM kills | exit |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for boot in "${boots[@]}"; do
    kernel="$(sed -n 's/.*VMTEST-BEGIN [^:]*: \([^,]*\),.*/\1/p' "$work/console-$boot.log.txt" | head -n1)"
    grep '^VMTEST ' "$work/console-$boot.log.txt" |
      sed "s/^VMTEST /| $boot | ${kernel:--} | /; s/\$/ |/; s/| kills /| /; s/| exit /| /"
  done
} >"$work/results.md"
echo "table: $work/results.md"
passed=0 total=0
for boot in "${boots[@]}"; do
  total=$((total + $(grep -c '^VMTEST ' "$work/console-$boot.log.txt" || true)))
  passed=$((passed + $(grep '^VMTEST ' "$work/console-$boot.log.txt" | grep -c ' | ok | ' || true)))
  # A boot that did not finish counts as one failure more.
  grep -q "^VMTEST-END $(end_tag "$boot")" "$work/console-$boot.log.txt" || total=$((total + 1))
done
echo "vm: $passed passed, $((total - passed)) failed"
exit "$failed"
