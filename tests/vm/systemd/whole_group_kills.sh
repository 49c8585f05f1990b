# The systemd guest's checks where a kill would take a whole group, not
# ramsweep alone (sourced by checks.sh): a limit the container cannot see,
# memory.oom.group=1 as Kubernetes sets it on every container, and
# systemd-oomd killing by pressure as Fedora and Ubuntu ship it.

# start_holder_in_slice SLICE MIB: the holder in a scope of its own in SLICE
# (a slice holds no process itself); sets holder_pid once it is ready.
start_holder_in_slice() {
    rm -f /tmp/holder.ready
    # systemd-run --scope execs the holder: $! is the holder itself.
    systemd-run --quiet --scope --slice="$1" vm_holder "$2" /tmp/holder.ready &
    wait_for_holder $! "$2"
}

# new_slice NAME SETTINGS...: a transient slice with those [Slice] lines.
new_slice() {
    slice_unit=$1
    shift
    printf '[Slice]\n' >"/run/systemd/system/$slice_unit"
    printf '%s\n' "$@" >>"/run/systemd/system/$slice_unit"
    systemctl daemon-reload
}
remove_slice() {
    systemctl stop "$1" 2>/dev/null
    rm -f "/run/systemd/system/$1"
    systemctl daemon-reload
}

# A container run without --memory in a slice with MemoryMax=512M beside a
# holder of 200 MiB, as podman puts it there (--cgroup-parent): the
# container's private cgroup namespace hides the slice's limit, so ramsweep
# sees no limit at all. It must stay within the slice's room: the limit
# reclaims a few times, not hundreds, and nothing in the slice is killed.
podman_hidden_slice() {
    begin "$1" "podman, no --memory, in a slice with MemoryMax=512M beside a 200 MiB holder" || return 0
    slice=$CGROOT/limited.slice
    new_slice limited.slice MemoryMax=512M
    if ! timeout 240 podman build -q -t ramsweep-test /opt/vmtest/image/test >/tmp/ramsweep.err 2>&1; then
        fault "podman build: $(tail -n 3 /tmp/ramsweep.err | tr '\n' '/')"
    elif start_holder_in_slice limited.slice 200; then
        reached_before=$(max_events $slice)
        run_container_script timeout 240 podman run --rm --runtime crun --network none --cgroup-parent=limited.slice
        [ "$(awk '$1 == "max" {print $2}' /tmp/container.out)" = max ] || fault "the container has a limit of its own"
        expect_no_group_kill "$slice"
        cache_before=$(value before)
        cache_after=$(value after)
        reached=$(($(max_events $slice) - reached_before))
        rule="the slice's MemoryMax reached $reached times"
        [ $reached -gt 50 ] && fault "the hidden limit reclaimed $reached times"
    fi
    finish
    remove_slice limited.slice
}

# systemd-oomd with ManagedOOMMemoryPressure=kill on the slice a purge runs
# in, at the values Fedora and Ubuntu ship for user sessions (50 % of full
# pressure for 20 s), beside a neighbour in the same slice (100 MiB of cache): a scoped purge
# (a scope with MemoryMax=512M and 460 MiB of cache) or a host-wide one (no
# limit, 400 MiB of cache, a holder leaving 60 MiB free) must make it kill
# nothing. The slice's peak full pressure (avg10) during the run is reported.
# oomd_slice NAME scoped|host-wide
oomd_slice() {
    begin "$1" "systemd-oomd: ManagedOOMMemoryPressure=kill, 50 % for 20 s, on the slice; a $2 purge beside a neighbour" || return 0
    slice=$CGROOT/pressured.slice
    mkdir -p /run/systemd/oomd.conf.d
    printf '[OOM]\nDefaultMemoryPressureDurationSec=20s\n' >/run/systemd/oomd.conf.d/duration.conf
    new_slice pressured.slice ManagedOOMMemoryPressure=kill ManagedOOMMemoryPressureLimit=50%
    systemctl restart systemd-oomd
    [ "$(unit_value systemd-oomd.service ActiveState)" = active ] || fault "systemd-oomd is not running"
    cursor=$(journal_cursor)
    rm -f /tmp/neighbour.ready
    systemd-run --quiet --unit=neighbour --slice=pressured.slice \
        sh -c "dd if=$SPARSE of=/dev/null bs=1M count=100 skip=2048 2>/dev/null; touch /tmp/neighbour.ready; exec sleep 600"
    waited=0
    until [ -e /tmp/neighbour.ready ] || [ $waited -ge 60 ]; do
        sleep 1
        waited=$((waited + 1))
    done
    [ "$2" = host-wide ] && { fill_cache $CGROOT 400; start_holder $CGROOT $(($(host_free_mib) - 60)); }
    (while :; do awk '$1 == "full" {sub("avg10=", "", $2); print $2}' $slice/memory.pressure; sleep 0.5; done) >/tmp/pressure &
    sampler=$!
    if [ "$2" = scoped ]; then
        systemd-run --quiet --scope --slice=pressured.slice -p MemoryMax=512M \
            /opt/vmtest/in_group.sh 512 460 /tmp/ramsweep.err >/tmp/unit.out 2>&1
        set -- $(grep '^RESULT ' /tmp/unit.out)
        if [ "$1" != RESULT ]; then
            fault "no result: $(head -c 300 /tmp/unit.out | tr '\n' '/')"
        else
            seconds=$6 rc=$7
            expect_eviction "$2" "$3" "$4" "$5"
        fi
    else
        before=$(host_cache_mib)
        free=$(host_free_mib)
        inactive=$(host_inactive_mib)
        start=$(uptime_cs)
        systemd-run --quiet --scope --slice=pressured.slice $RAMSWEEP 2>/tmp/ramsweep.err
        rc=$?
        seconds=$(awk -v cs=$(($(uptime_cs) - start)) 'BEGIN {printf "%.2f", cs / 100}')
        # The cache is in other groups than the run (sandboxed_run says why 40).
        expect_eviction "$before" "$(host_cache_mib)" "$free" "$inactive" 40
    fi
    # oomd kills only for pressure above its limit for the whole duration:
    # while the slice's pressure is still above it after the run, oomd is
    # given that long to act; a few seconds more for its journal either way.
    waited=0
    while [ $waited -lt 22 ] &&
        awk '$1 == "full" {sub("avg10=", "", $2); exit !($2 >= 50)}' $slice/memory.pressure; do
        sleep 1
        waited=$((waited + 1))
    done
    sleep 3
    kill $sampler
    expect_exit 0
    expect_log
    [ "$(unit_value neighbour.service ActiveState)" = active ] || fault "the neighbour is $(unit_value neighbour.service ActiveState)"
    journalctl --sync
    killed=$(journalctl -q -o cat --after-cursor="$cursor" -u systemd-oomd.service | grep -i 'kill' | head -n 3 | tr '\n' '/')
    [ -z "$killed" ] || fault "systemd-oomd: $killed"
    peak=$(sort -n /tmp/pressure | tail -n 1)
    rule="${rule:+$rule; }peak full pressure ${peak:-?} % (avg10)"
    systemctl stop neighbour.service 2>/dev/null
    finish
    remove_slice pressured.slice
    rm -r /run/systemd/oomd.conf.d
    systemctl restart systemd-oomd
}
