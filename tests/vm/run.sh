#!/usr/bin/env bash
# Runs ramsweep on Debian's stock kernel in QEMU guests, where a host-wide
# purge, the real drop_caches, cgroup v2, swap and NUMA can be tried without
# touching this machine.
#
#   tests/vm/run.sh BUILD_DIR [BOOT...]      as root; BOOT: v2 v1 numa (default: all)
#
# VMTEST_ONLY=name,name runs only those scenarios of each boot.
#
# BUILD_DIR is a built tree (build/default): its stage/ is what the guest
# runs. Each boot prints one line per scenario; this script repeats them and
# fails, with the guest's console log, when a scenario fails or a guest does
# not finish. Everything it makes is under BUILD_DIR/vm/ (the kernel package
# is unpacked there once and reused; it is never installed on the host).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [v2|v1|numa ...]" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
shift
boots=("$@")
((${#boots[@]})) || boots=(v2 v1 numa)

if [ "$(id -u)" -ne 0 ]; then
  echo "$0: run as root (the guest's files must be owned by root for the plug-in check)" >&2
  exit 2
fi
for tool in qemu-system-x86_64 cpio gzip ldd ldconfig depmod dpkg-deb apt-get g++ mkfs.ext4 unshare; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
done
busybox=/bin/busybox
[ -x "$busybox" ] && "$busybox" --list | grep -x mke2fs >/dev/null || { echo "$0: busybox-static is missing" >&2; exit 2; }
stage="$build/stage"
[ -x "$stage/bin/ramsweep" ] || { echo "$0: $stage/bin/ramsweep is not built" >&2; exit 2; }
loader_test="$build/tests/linux/loader/loader_stage/bin/ramsweep_loader_test"
[ -x "$loader_test" ] || { echo "$0: $loader_test is not built" >&2; exit 2; }

work="$build/vm"
mkdir -p "$work"

# --- Debian's stock kernel: the image package linux-image-amd64 depends on.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}'
}
package="$(kernel_package)"
if [ -z "$package" ]; then
  apt-get update -qq
  package="$(kernel_package)"
fi
[ -n "$package" ] || { echo "$0: apt knows no linux-image-amd64" >&2; exit 2; }
kernel_dir="$work/kernel/$package"
if [ ! -f "$kernel_dir/.unpacked" ]; then
  rm -rf "$kernel_dir"
  mkdir -p "$kernel_dir/deb"
  (cd "$kernel_dir/deb" && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  deb="$(ls "$kernel_dir"/deb/*.deb)"
  dpkg-deb -x "$deb" "$kernel_dir/root"
  rm -f "$deb"
  touch "$kernel_dir/.unpacked"
fi
kernel_release="${package#linux-image-}"
vmlinuz="$kernel_dir/root/boot/vmlinuz-$kernel_release"
modules_dir="$kernel_dir/root/lib/modules/$kernel_release"
[ -f "$vmlinuz" ] || { echo "$0: no $vmlinuz in $package" >&2; exit 2; }
# The package ships no modules.dep: depmod writes it into the unpacked tree.
[ -f "$modules_dir/modules.dep" ] || depmod -b "$kernel_dir/root" "$kernel_release"

# --- The guest's own helper, static: the guest has no C++ runtime for it.
holder="$work/vm_holder"
if [ ! -x "$holder" ] || [ "$here/guest_holder.cpp" -nt "$holder" ]; then
  g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -o "$holder" "$here/guest_holder.cpp"
fi

# --- The initramfs.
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

# The kernel's own modules: brd and ext4 for a RAM disk whose page cache is
# real, zram for swap; each with what modules.dep says it needs, in load order.
: >"$root/lib/modules/load-order"
declare -A loaded=()
add_module() {
  local module="$1" line dependency
  [ -n "${loaded[$module]:-}" ] && return
  line="$(grep -E "(^|/)$module\.ko(\.xz)?:" "$modules_dir/modules.dep" | head -n1)"
  [ -n "$line" ] || { echo "$0: module $module not in $package" >&2; exit 2; }
  for dependency in ${line#*:}; do
    dependency="$(basename "$dependency")"
    add_module "${dependency%%.ko*}"
  done
  local path="${line%%:*}"
  if [[ "$path" == *.xz ]]; then
    xz -dc "$modules_dir/$path" >"$root/lib/modules/$module.ko"
  else
    cp "$modules_dir/$path" "$root/lib/modules/$module.ko"
  fi
  echo "$module" >>"$root/lib/modules/load-order"
  loaded[$module]=1
}
# ext4 asks the crypto layer for crc32c (a soft dependency modules.dep omits).
for module in brd crc32c_generic ext4 zram; do
  add_module "$module"
done

cp "$here/guest/init" "$root/init"
cp "$here"/guest/*.sh "$root/opt/vm/"
chmod 0755 "$root/init"
echo "root:x:0:0:root:/:/bin/sh" >"$root/etc/passwd"
echo "nobody:x:65534:65534:nobody:/:/bin/false" >>"$root/etc/passwd"
echo "BUILD_DIR=$build" >"$root/opt/vm/build.env"
# The plug-in is loaded only from folders that nobody but root can write.
chmod -R go-w "$root"
chmod 1777 "$root/tmp"
initrd="$work/initrd.gz"
(cd "$root" && find . -print0 | cpio --null -o -H newc -R 0:0 --quiet | gzip -1 >"$initrd")

# --- The boots.
declare -A boot_args=(
  [v2]="-m 2G -smp 2"
  [v1]="-m 2G -smp 2"
  [numa]="-m 2G -smp 8 -numa node,nodeid=0,cpus=0-1,memdev=m0 -numa node,nodeid=1,cpus=2-3,memdev=m1
          -numa node,nodeid=2,cpus=4-5,memdev=m2 -numa node,nodeid=3,cpus=6-7,memdev=m3
          -object memory-backend-ram,id=m0,size=512M -object memory-backend-ram,id=m1,size=512M
          -object memory-backend-ram,id=m2,size=512M -object memory-backend-ram,id=m3,size=512M"
)
declare -A boot_limit_s=([v2]=780 [v1]=360 [numa]=360)

failed=0
summary=()
for boot in "${boots[@]}"; do
  [ -n "${boot_args[$boot]:-}" ] || { echo "$0: unknown boot $boot" >&2; exit 2; }
  log="$work/console-$boot.log"
  started=$SECONDS
  echo "=== vm: boot $boot (kernel $kernel_release)"
  # shellcheck disable=SC2086
  timeout --kill-after=10 "${boot_limit_s[$boot]}" qemu-system-x86_64 -accel tcg -cpu max ${boot_args[$boot]} \
    -nographic -no-reboot -kernel "$vmlinuz" -initrd "$initrd" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 vmtest.boot=$boot${VMTEST_ONLY:+ vmtest.only=$VMTEST_ONLY}" </dev/null >"$log" 2>&1 || true
  tr -d '\r' <"$log" >"$log.txt"
  grep '^VMTEST ' "$log.txt" | sed 's/^VMTEST /  /' || true
  boot_failed=0
  if ! grep -q "^VMTEST-END $boot" "$log.txt"; then
    echo "  the guest did not finish (limit ${boot_limit_s[$boot]} s)"
    boot_failed=1
  fi
  if grep '^VMTEST ' "$log.txt" | grep -v ' | ok | ' >/dev/null; then
    boot_failed=1
  fi
  if ((boot_failed)); then
    echo "--- console log of boot $boot ($log)"
    cat "$log.txt"
    echo "--- end of console log"
    failed=1
  fi
  summary+=("boot $boot: $((SECONDS - started)) s, $(grep -c '^VMTEST ' "$log.txt" || true) scenarios, $(grep '^VMTEST ' "$log.txt" | grep -c ' | ok | ' || true) ok")
done
printf '%s\n' "${summary[@]}"
# The same lines as a table, for docs/reliability.md and review notes.
{
  echo "| scenario | layout | result | cache before -> after (demand rule) | time in the guest | OOM kills | exit |"
  echo "|---|---|---|---|---|---|---|"
  for boot in "${boots[@]}"; do
    grep '^VMTEST ' "$work/console-$boot.log.txt" | sed 's/^VMTEST /| /; s/$/ |/; s/| kills /| /; s/| exit /| /'
  done
} >"$work/results.md"
echo "table: $work/results.md"
passed=0 total=0
for boot in "${boots[@]}"; do
  total=$((total + $(grep -c '^VMTEST ' "$work/console-$boot.log.txt" || true)))
  passed=$((passed + $(grep '^VMTEST ' "$work/console-$boot.log.txt" | grep -c ' | ok | ' || true)))
  # A boot that did not finish counts as one failure more.
  grep -q "^VMTEST-END $boot" "$work/console-$boot.log.txt" || total=$((total + 1))
done
echo "vm: $passed passed, $((total - passed)) failed"
exit "$failed"
