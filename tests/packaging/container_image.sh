#!/usr/bin/env bash
# Builds the container image from a built tree and runs it under a memory
# limit with page cache inside: ramsweep must exit 0, evict most of the cache
# and leave the container's OOM-kill count at 0; and ramsweep-plan --run, which
# the image holds beside it, must report such an eviction. The image under test is the
# shipped one plus sh, dd and cat (with their libraries) to make the cache.
# Exit 77 (skipped) without root, without podman, or where no OCI runtime
# starts a container with a memory limit here (each runtime's error shown).
# Usage: container_image.sh <build dir>
set -euo pipefail
build_dir=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
limit_mib=256
cache_mib=200

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "podman needs root here to set a memory limit"
command -v podman >/dev/null || skip "podman is not installed (scripts/install-deps.sh installs it)"

work=$(mktemp -d)
tag=localhost/ramsweep-image-test:$$
trap 'podman rmi -f "$tag" "$tag-plain" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

"$here/packaging/container/stage-image.sh" "$build_dir" "$work/plain" >/dev/null
"$here/packaging/container/stage-image.sh" "$build_dir" "$work/test" /bin/sh /bin/dd /bin/cat >/dev/null
podman build -q -t "$tag-plain" "$work/plain" >/dev/null
podman build -q -t "$tag" "$work/test" >/dev/null
echo "image: $(du -sk "$work/plain/rootfs" | cut -f1) KiB of files ($(find "$work/plain/rootfs" -type f | wc -l) files)"

# crun refuses podman's default rlimits on hosts whose hard limits are lower
# ("error setting rlimit type 7"); stay within the host's hard limits.
nofile=$(( $(ulimit -Hn) < 1024 ? $(ulimit -Hn) : 1024 ))
nproc_hard=$(ulimit -Hu)
[ "$nproc_hard" = unlimited ] && nproc_hard=4096
nproc=$(( nproc_hard < 4096 ? nproc_hard : 4096 ))
limits=(--ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc"
        --memory "${limit_mib}m" --memory-swap "${limit_mib}m")

# The first runtime that starts a memory-limited container (crun refuses a
# cgroup v1 host whose cgroup2 mount still holds a controller; runc does not).
runtime=
for candidate in crun runc; do
  command -v "$candidate" >/dev/null || continue
  if error=$(podman --runtime "$candidate" run --rm "${limits[@]}" --entrypoint /usr/bin/cat "$tag" \
                /sys/fs/cgroup/memory/memory.limit_in_bytes 2>&1); then
    runtime=$candidate
    break
  fi
  echo "runtime $candidate: $error"
done
[ -n "$runtime" ] || skip "no OCI runtime starts a memory-limited container here"
echo "runtime: $runtime"
run=(podman --runtime "$runtime" run --rm "${limits[@]}")

failed=0
# The shipped image as it is: its entrypoint is ramsweep.
if ! "${run[@]}" "$tag-plain"; then
  echo "FAIL: the shipped image's ramsweep did not exit 0"
  failed=1
fi

# The cache is written to a volume and flushed, so that it is clean: a
# container's overlay root is mounted with fsync=volatile, which leaves
# written files dirty, and ramsweep rightly does not count dirty pages as
# memory the kernel can give back.
mkdir -m 1777 "$work/volume"
inside='
field() { while read -r key value; do [ "$key" = "$1" ] && echo "$value"; done < "$2"; }
memory=/sys/fs/cgroup/memory
dd if=/dev/zero of=/cache/file bs=1M count='$cache_mib' conv=fsync 2>/dev/null
echo "before $(field inactive_file $memory/memory.stat)"
/usr/bin/ramsweep
echo "exit $?"
echo "after $(field inactive_file $memory/memory.stat)"
echo "peak $(cat $memory/memory.max_usage_in_bytes)"
echo "oom_kill $(field oom_kill $memory/memory.oom_control)"'
start=$EPOCHREALTIME
report=$("${run[@]}" -v "$work/volume:/cache" --entrypoint /usr/bin/sh "$tag" -c "$inside") || {
  echo "FAIL: the container ended with status $?"
  failed=1
}
seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
value() { awk -v key="$1" '$1 == key { print $2 }' <<<"$report"; }
before=$(value before)
after=$(value after)
mib() { echo $(( ${1:-0} / 1048576 )); }
echo "in a ${limit_mib} MiB container: inactive file cache $(mib "$before") MiB before, $(mib "$after") MiB after;" \
     "peak usage $(mib "$(value peak)") MiB; ramsweep exit $(value exit); OOM kills $(value oom_kill);" \
     "whole container run ${seconds} s"
[ "$(value exit)" = 0 ] || { echo "FAIL: ramsweep did not exit 0"; failed=1; }
[ "$(value oom_kill)" = 0 ] || { echo "FAIL: the kernel OOM-killed in the container"; failed=1; }
if [ -z "$before" ] || [ -z "$after" ] || [ "$before" -lt $((cache_mib * 1048576 * 9 / 10)) ] ||
   [ "$after" -gt $((before / 4)) ]; then
  echo "FAIL: the cache was not evicted (or never made)"
  failed=1
fi
# The README's example: the same cache, then ramsweep-plan --run, which runs
# the ramsweep beside it and reports what went.
inside_plan='dd if=/dev/zero of=/cache/plan bs=1M count='$cache_mib' conv=fsync 2>/dev/null && exec /usr/bin/ramsweep-plan --run --json'
plan_report=$("${run[@]}" -v "$work/volume:/cache" --entrypoint /usr/bin/sh "$tag" -c "$inside_plan") || {
  echo "FAIL: ramsweep-plan --run in the container ended with status $?: $plan_report"
  failed=1
}
member() { grep -o "\"$1\":[^,}]*" <<<"$plan_report" | head -n 1 | cut -d: -f2; }
echo "ramsweep-plan --run in the container: way $(member way_taken), evicted $(member evicted_bytes) bytes" \
     "($(member evicted_share) of the cache), noticeable $(member noticeable), exit $(member exit_status)"
[ "$(member exit_status)" = 0 ] && [ "$(member noticeable)" = true ] || {
  echo "FAIL: ramsweep-plan --run did not report a noticeable eviction with exit 0: $plan_report"
  failed=1
}
exit "$failed"
