# The Kubernetes Job of docs/kubernetes.md, played by podman in the systemd
# guest (sourced by checks.sh): its image built the way the doc says, its pod
# template run as a pod, and a second pod whose cache must stay.

# The workload image's base: sh, dd, cat and sleep with the libraries they
# load, and the C++ runtime that every Debian-based image carries (apt needs
# it), laid out in DIR/rootfs; the workload's two steps beside them.
# load-dataset writes a data set of MIB (default 448: 7/8 of the pod's 512Mi,
# as the doc's 3.5 GiB is of its 4Gi) to the container's own file system and
# syncs it, so that it sits in the container's cache, clean (the pod's /tmp
# is a tmpfs, which a purge cannot evict). benchmark says how much cache the
# container has when it starts.
stage_workload() {
    root=$1/rootfs
    rm -rf "$1"
    mkdir -p "$root/tmp" "$root/dev" "$root/data"
    chmod 1777 "$root/tmp" "$root/data"
    for program in /bin/sh /bin/dd /bin/cat /bin/sleep \
        /usr/lib/x86_64-linux-gnu/libstdc++.so.6 /usr/lib/x86_64-linux-gnu/libgcc_s.so.1; do
        cp -L --parents "$program" "$root/"
        ldd "$program" | awk '/=> \// {print $3} /^\t\/[^ ]+ \(/ {print $1}'
    done | sort -u | while read -r library; do
        cp -L --parents "$library" "$root/"
    done
    cat >"$root/load-dataset" <<'EOF'
#!/bin/sh
dd if=/dev/zero of=/data/dataset bs=1M count="${1:-448}" conv=fsync 2>/dev/null &&
    echo "dataset of ${1:-448} MiB written"
EOF
    cat >"$root/benchmark" <<'EOF'
#!/bin/sh
cache=0
while read -r key value; do
    case $key in active_file | inactive_file) cache=$((cache + value)) ;; esac
done </sys/fs/cgroup/memory.stat
echo "benchmark starts with $((cache / 1048576)) MiB of cache"
EOF
    chmod 755 "$root/load-dataset" "$root/benchmark"
    {
        echo "FROM scratch"
        echo "COPY rootfs/ /"
        grep '^COPY --from=registry.example/ramsweep:0.1.0 ' /opt/vmtest/kubernetes.md
    } >"$1/Containerfile"
}

# The doc's Job as a pod: the template's spec under a Pod's header, the 4Gi
# limit as 512Mi (the guest has 2 GiB).
job_pod_yaml() {
    awk '/^```yaml$/ {inside = 1; next} /^```$/ {inside = 0} inside' /opt/vmtest/kubernetes.md >/tmp/job.yaml
    grep -q '^kind: Job$' /tmp/job.yaml || return 1
    {
        printf 'apiVersion: v1\nkind: Pod\nmetadata:\n  name: cold-cache-benchmark\n'
        awk '/^  template:$/ {inside = 1; next} inside && /^    / {print substr($0, 5); next} inside {exit}' /tmp/job.yaml
    } | sed 's/4Gi/512Mi/g'
}

NEIGHBOUR_YAML='apiVersion: v1
kind: Pod
metadata:
  name: neighbour
spec:
  restartPolicy: Never
  containers:
    - name: cache
      image: registry.example/benchmark-with-ramsweep:1
      command: ["sh", "-c", "./load-dataset 200 && exec sleep 600"]
      resources:
        limits: { memory: 256Mi }'

# container_group NAME: the cgroup folder of a running container's process.
container_group() {
    pid=$(podman inspect -f '{{.State.Pid}}' "$1" 2>/dev/null)
    [ -n "$pid" ] && [ "$pid" != 0 ] || return 1
    echo "$CGROOT$(sed -n 's/^0:://p' "/proc/$pid/cgroup")"
}

# report_mib LABEL: the first size on the --run report's LABEL line, in MiB.
report_mib() {
    set -- $(sed -n "s/^$1  *\([0-9.]*\) \([MG]iB\).*/\1 \2/p" /tmp/kube.out | head -n1)
    [ $# = 2 ] && mib_of "$1" "$2"
}

kube_job() {
    begin "$1" "podman kube play: the Job's pod template (512Mi) beside a pod with 200 MiB of cache (256Mi)" || return 0
    stage_workload /var/tmp/workload
    job_pod_yaml >/tmp/pod.yaml || fault "no Job in docs/kubernetes.md"
    echo "$NEIGHBOUR_YAML" >/tmp/neighbour.yaml
    play=(timeout 240 podman kube play --network none)
    if ! timeout 240 podman build -q -t registry.example/ramsweep:0.1.0 /opt/vmtest/image/plain >/tmp/ramsweep.err 2>&1 ||
        ! timeout 240 podman build -q -t registry.example/benchmark-with-ramsweep:1 /var/tmp/workload >>/tmp/ramsweep.err 2>&1; then
        fault "podman build: $(tail -n 3 /tmp/ramsweep.err | tr '\n' '/')"
    elif ! sync || ! echo 3 >/proc/sys/vm/drop_caches; then
        fault "the guest's caches could not be dropped"
    elif ! "${play[@]}" /tmp/neighbour.yaml >/tmp/ramsweep.err 2>&1; then
        fault "podman kube play of the neighbour: $(tail -n 3 /tmp/ramsweep.err | tr '\n' '/')"
    else
        waited=0
        until podman logs neighbour-cache 2>/dev/null | grep -q '^dataset'; do
            [ $waited -ge 120 ] && { fault "the neighbour did not read its data set"; break; }
            sleep 1
            waited=$((waited + 1))
        done
        neighbour=$(container_group neighbour-cache) || fault "the neighbour's group is not found"
        neighbour_before=$(group_cache_mib "$neighbour")
        start=$(uptime_cs)
        if ! "${play[@]}" /tmp/pod.yaml >/tmp/ramsweep.err 2>&1; then
            fault "podman kube play of the Job's pod: $(tail -n 3 /tmp/ramsweep.err | tr '\n' '/')"
        else
            status=$(timeout 300 podman wait cold-cache-benchmark-benchmark)
            seconds=$(awk -v cs=$(($(uptime_cs) - start)) 'BEGIN {printf "%.2f", cs / 100}')
            podman logs cold-cache-benchmark-benchmark >/tmp/kube.out 2>&1
            sed 's/^/KUBE| /' /tmp/kube.out
            [ "$status" = 0 ] || fault "the benchmark's container ended with status ${status:-none}"
            [ "$(podman inspect -f '{{.State.OOMKilled}}' cold-cache-benchmark-benchmark)" = false ] ||
                fault "the benchmark's container was OOM-killed"
            rc=$(sed -n 's/^exit status  *\([0-9]*\)$/\1/p' /tmp/kube.out)
            expect_exit 0
            grep -q '^noticeable  *yes' /tmp/kube.out || fault "the report does not call the run noticeable"
            share=$(sed -n 's/^evicted .*(\([0-9]*\) % of the group.s cache)$/\1/p' /tmp/kube.out)
            # Sized as the doc says, all of the inactive cache goes.
            [ "${share:-0}" -ge 90 ] || fault "evicted ${share:-no} % of the pod's cache"
            cache_before=$(report_mib 'cache (group)')
            cache_after=$(sed -n 's/^benchmark starts with \([0-9]*\) MiB of cache$/\1/p' /tmp/kube.out)
            neighbour_after=$(group_cache_mib "$neighbour")
            [ "$neighbour_after" -ge $((neighbour_before - 8)) ] ||
                fault "the neighbour's cache went from $neighbour_before to $neighbour_after MiB"
            expect_no_group_kill "$neighbour"
            rule="evicted ${share:-?} % of the pod's cache; the neighbour's $neighbour_before->$neighbour_after MiB"
        fi
    fi
    podman kube down /tmp/pod.yaml >/dev/null 2>&1
    podman kube down /tmp/neighbour.yaml >/dev/null 2>&1
    rm -rf /var/tmp/workload
    finish
}
