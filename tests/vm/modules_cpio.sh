#!/usr/bin/env bash
# A cpio archive (gzip) of the guest's /lib/modules/: each named module that
# the kernel does not have built in, each with what modules.dep says it
# needs, and load-order, the order to load them in. A name with a leading ?
# is left out where the kernel has no such module (7.x moved crc32c into its
# library, which ext4 needs without it).
#
#   tests/vm/modules_cpio.sh MODULES_DIR OUT [?]MODULE...
set -euo pipefail
dir=$1
out=$2
shift 2
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
chmod 755 "$tree" # its "." becomes the guest's /, which every user must be able to search
mkdir -p "$tree/lib/modules"
: >"$tree/lib/modules/load-order"
declare -A loaded=()
add_module() {
  local module="$1" line dependency path
  [ -n "${loaded[$module]:-}" ] && return
  loaded[$module]=1
  grep -qsE "(^|/)$module\.ko" "$dir/modules.builtin" && return
  line="$(grep -E "(^|/)$module\.ko(\.xz)?:" "$dir/modules.dep" | head -n1)"
  [ -n "$line" ] || { echo "$0: module $module not in $dir" >&2; exit 2; }
  for dependency in ${line#*:}; do
    dependency="$(basename "$dependency")"
    add_module "${dependency%%.ko*}"
  done
  path="${line%%:*}"
  if [[ "$path" == *.xz ]]; then
    xz -dc "$dir/$path" >"$tree/lib/modules/$module.ko"
  else
    cp "$dir/$path" "$tree/lib/modules/$module.ko"
  fi
  echo "$module" >>"$tree/lib/modules/load-order"
}
for module in "$@"; do
  if [[ "$module" == \?* ]]; then
    module=${module#\?}
    grep -qE "(^|/)$module\.ko(\.xz)?:" "$dir/modules.dep" || grep -qsE "(^|/)$module\.ko" "$dir/modules.builtin" || continue
  fi
  add_module "$module"
done
(cd "$tree" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc -R 0:0 --quiet | gzip -1 -n >"$out")
