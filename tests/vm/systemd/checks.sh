#!/bin/bash
# The systemd guest's checks, run at boot by vmtest.service once the machine
# is up: ramsweep as its package installs it, run the ways a user of a
# systemd distribution runs it. One line per check (lib.sh's format), then
# the machine powers off.
export PATH=/opt/vmtest/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
boot=systemd-$(. /etc/os-release && echo "$VERSION_CODENAME")
VMTEST_ONLY=$(sed -n 's/.*vmtest\.only=\([^ ]*\).*/\1/p' /proc/cmdline)
# lib.sh is busybox's; this is what its usleep does.
usleep() { sleep "$(awk -v us="$1" 'BEGIN {print us / 1000000}')"; }
mkdir -p /mnt/disk
. /opt/vmtest/lib.sh
. /opt/vmtest/kube_play.sh
. /opt/vmtest/stopped_purge.sh
. /opt/vmtest/whole_group_kills.sh
chmod 644 $SPARSE
RAMSWEEP=/usr/bin/ramsweep
TESTER=tester
TESTER_ENV="XDG_RUNTIME_DIR=/run/user/1000 DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"
# systemd resets the terminal as it opens it for this unit: the line starts after that.
echo
echo "VMTEST-BEGIN $boot: $(uname -r), $(nproc) CPUs, $(awk '/MemTotal/ {print int($2/1024)}' /proc/meminfo) MiB," \
  "systemd $(systemctl --version | awk 'NR == 1 {print $2}'), $(stat -fc %T /sys/fs/cgroup), up $(cut -d' ' -f1 /proc/uptime) s"

as_tester() { runuser -u $TESTER -- env $TESTER_ENV "$@"; }
unit_value() { systemctl show -p "$2" --value "$1"; }
finished_runs() { journalctl -q -o cat -u ramsweep.service | grep -c '^Finished ramsweep.service'; }
journal_cursor() { journalctl -q -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p'; }
# unit_log CURSOR: ramsweep's own lines in the unit's journal since CURSOR
# (its line format, whether ramsweep-plan --run's report quotes them after
# "log" or they come straight; systemd's lines about the unit are left out).
unit_log() {
    journalctl --sync
    journalctl -q -o cat --after-cursor="$1" -u ramsweep.service |
        sed -E 's/^log +//' | grep -E '^[0-9-]+ [0-9:.]+ ramsweep\[' || true
}
# unit_reports CURSOR: the lines of ramsweep-plan --run's reports in the
# unit's journal since CURSOR, one run's report after another.
unit_reports() {
    journalctl --sync
    journalctl -q -o cat --after-cursor="$1" -u ramsweep.service |
        sed -n '/^ramsweep-plan --run: one run of /,/^exit status /p'
}
# mib_of "345.0 MiB" or "1.2 GiB": whole MiB.
mib_of() { awk -v n="$1" -v unit="$2" 'BEGIN {printf "%d\n", unit == "GiB" ? n * 1024 : n}'; }

# The package, installed the way a user installs it.
package_install() {
    begin "$1" "apt install ./ramsweep_*.deb" || return 0
    start=$(uptime_cs)
    apt-get install -y -q /opt/vmtest/ramsweep_*.deb >/tmp/ramsweep.err 2>&1
    rc=$?
    seconds=$(awk -v cs=$(($(uptime_cs) - start)) 'BEGIN {printf "%.2f", cs / 100}')
    expect_exit 0
    systemctl daemon-reload
    [ -x $RAMSWEEP ] || fault "no $RAMSWEEP"
    [ "$(unit_value ramsweep.service LoadState)" = loaded ] || fault "ramsweep.service is not loaded"
    [ "$(unit_value ramsweep.timer UnitFileState)" = disabled ] || fault "ramsweep.timer is $(unit_value ramsweep.timer UnitFileState), not disabled"
    finish
}

# ramsweep.service run by systemd, host-wide (no limit) beside a holder of
# most of the memory, or by its timer. The journal holds the run's report
# (ramsweep-plan --run) with ramsweep's log lines; by "journal" the timer
# fires it and the report is held to what the check measured outside.
# sandboxed_run NAME HOW(start|timer|journal)
sandboxed_run() {
    local layout="system.slice/ramsweep.service, no limit, by $2"
    [ "$2" = journal ] && layout="ramsweep.timer's run, its report in the journal"
    begin "$1" "$layout" || return 0
    fill_cache $CGROOT 400
    # 60 MiB left free: the demand rule's F+I band, as in the v2 table.
    start_holder $CGROOT $(($(host_free_mib) - 60))
    before=$(host_cache_mib)
    free=$(host_free_mib)
    inactive=$(host_inactive_mib)
    slice_kills=$(group_oom_kills $CGROOT/system.slice)
    runs=$(finished_runs)
    invocation=$(unit_value ramsweep.service InvocationID)
    cursor=$(journal_cursor)
    drops_before=$(vmstat_value drop_pagecache)
    lazyfree_before=$(vmstat_value pglazyfree)
    start=$(uptime_cs)
    if [ "$2" = start ]; then
        systemctl start ramsweep.service || fault "systemctl start failed"
    else
        mkdir -p /run/systemd/system/ramsweep.timer.d
        printf '[Timer]\nOnCalendar=\nOnActiveSec=1s\nRandomizedDelaySec=0\nAccuracySec=1s\n' \
            >/run/systemd/system/ramsweep.timer.d/now.conf
        systemctl daemon-reload
        systemctl enable --now ramsweep.timer 2>/dev/null || fault "systemctl enable --now ramsweep.timer failed"
        waited=0
        while [ "$(unit_value ramsweep.service InvocationID)" = "$invocation" ] ||
            [ "$(unit_value ramsweep.service ActiveState)" = activating ]; do
            [ $waited -ge 120 ] && { fault "the timer did not start ramsweep.service in 120 s"; break; }
            sleep 1
            waited=$((waited + 1))
        done
        [ "$(unit_value ramsweep.timer LastTriggerUSec)" != n/a ] || fault "the timer never triggered"
        systemctl disable --now ramsweep.timer 2>/dev/null
        rm -r /run/systemd/system/ramsweep.timer.d
        systemctl daemon-reload
    fi
    seconds=$(awk -v cs=$(($(uptime_cs) - start)) 'BEGIN {printf "%.2f", cs / 100}')
    drops=$(($(vmstat_value drop_pagecache) - drops_before))
    rc=$(unit_value ramsweep.service ExecMainStatus)
    expect_exit 0
    [ "$(unit_value ramsweep.service Result)" = success ] || fault "result $(unit_value ramsweep.service Result)"
    unit_log "$cursor" >/tmp/ramsweep.err
    expect_log
    [ "$(finished_runs)" -gt "$runs" ] || fault "no 'Finished ramsweep.service' in the journal"
    [ "$(group_oom_kills $CGROOT/system.slice)" = "$slice_kills" ] || fault "OOM kills in system.slice"
    after=$(host_cache_mib)
    # The unit's system call filter must leave the purge its lazily freeable
    # net: pages it advised show in pglazyfree.
    lazyfree=$(( ($(vmstat_value pglazyfree) - lazyfree_before) / 256 ))
    [ $lazyfree -gt 0 ] || fault "no page was advised lazily freeable: the run pressed without its net"
    # The cache is in other groups than the run: the kernel's reclaim takes
    # back some of the run's own lazily freeable pages in place of part of
    # it (55 to 63 % of the share went in the runs measured), so 40 % is asked.
    expect_eviction "$before" "$after" "$free" "$inactive" 40
    rule="$rule; holder $holder_mib MiB; $lazyfree MiB advised lazily freeable; $(direct_compactions) direct compactions"
    unit_reports "$cursor" >/tmp/report
    reports=$(grep -c '^ramsweep-plan --run: one run of /usr/bin/ramsweep$' /tmp/report)
    [ "$reports" = 1 ] || fault "$reports reports of ramsweep-plan --run in the unit's journal, not 1"
    [ "$2" = journal ] && expect_journal_report $((before - after))
    finish
}

# The report in /tmp/report against the eviction measured outside (MiB): it
# says what went and how much of the cache that was, that a user notices,
# which way took it, and ramsweep's exit status.
expect_journal_report() {
    set -- "$1" $(sed -n 's/^evicted  *\([0-9.]*\) \([MG]iB\) (\([0-9]*\) % of the host.s cache)$/\1 \2 \3/p' /tmp/report)
    if [ $# -lt 4 ]; then
        fault "no 'evicted' line in the journal's report: $(tr '\n' '/' </tmp/report | head -c 400)"
        return 0
    fi
    reported=$(mib_of "$2" "$3")
    # The report reads the cache a moment after the check's own readings.
    [ $((reported - $1)) -le 32 ] && [ $(($1 - reported)) -le 32 ] ||
        fault "the journal says $reported MiB evicted, the check measured $1"
    grep -q '^noticeable  *yes' /tmp/report || fault "the journal's report does not call the run noticeable"
    grep -q '^way taken  *pressure purge, evicted ' /tmp/report || fault "the journal's report names another way"
    grep -qx 'exit status     0' /tmp/report || fault "the journal's report has no exit status 0"
    rule="$rule; journal: evicted $2 $3 ($4 %)"
    journalctl -q -o cat -u ramsweep.service -n 22 | sed 's/^/JOURNAL| /'
}

# The pressure purge made to fail (a junk /proc/meminfo bound into the
# unit's namespace by a drop-in): with no limit anywhere, the disk-buffer way
# drops the machine's clean caches through the unit's one writable tunable.
sandboxed_disk_buffer() {
    begin "$1" "system.slice/ramsweep.service, no limit, pressure purge failing" || return 0
    fill_cache $CGROOT 400
    echo "not a meminfo" >/run/junk-meminfo
    mkdir -p /run/systemd/system/ramsweep.service.d
    printf '[Service]\nBindReadOnlyPaths=/run/junk-meminfo:/proc/meminfo\n' \
        >/run/systemd/system/ramsweep.service.d/junk.conf
    systemctl daemon-reload
    plugin_expected=1
    before=$(host_cache_mib)
    cursor=$(journal_cursor)
    drops_before=$(vmstat_value drop_pagecache)
    start=$(uptime_cs)
    systemctl start ramsweep.service || fault "systemctl start failed"
    seconds=$(awk -v cs=$(($(uptime_cs) - start)) 'BEGIN {printf "%.2f", cs / 100}')
    drops=$(($(vmstat_value drop_pagecache) - drops_before))
    rc=$(unit_value ramsweep.service ExecMainStatus)
    rm -r /run/systemd/system/ramsweep.service.d
    systemctl daemon-reload
    expect_exit 0
    unit_log "$cursor" >/tmp/ramsweep.err
    expect_log '\[GetPhysMemoryInfo\] get host statics fail: [0-9]+$'
    grep -q 'get host statics fail' /tmp/ramsweep.err || fault "the first way did not fail: the disk-buffer way was not reached"
    [ "$drops" -ge 1 ] || fault "drop_caches was not written"
    cache_before=$before
    cache_after=$(host_cache_mib)
    [ "$cache_after" -le $((cache_before / 10)) ] || fault "the caches were not dropped"
    rule="dropped host-wide"
    finish
}

# A group systemd makes on the spot, with cache in it: in_group.sh reads
# the cache and runs ramsweep inside; its RESULT line feeds the usual checks.
# in_unit NAME LAYOUT LIMIT CACHE SLOW_S COMMAND...
in_unit() {
    begin "$1" "$2" || return 0
    limit=$3 cache=$4 slow=$5
    shift 5
    rm -f /tmp/unit.err
    "$@" /opt/vmtest/in_group.sh "$limit" "$cache" /tmp/unit.err >/tmp/unit.out 2>&1
    status=$?
    cp /tmp/unit.err /tmp/ramsweep.err 2>/dev/null || cp /tmp/unit.out /tmp/ramsweep.err
    set -- $(grep '^RESULT ' /tmp/unit.out)
    if [ "$1" != RESULT ]; then
        fault "no result (status $status): $(head -c 300 /tmp/unit.out | tr '\n' '/')"
    else
        seconds=$6 rc=$7 drops=$9
        expect_exit 0
        expect_log
        [ "$8" = 0 ] || fault "$8 OOM kills in the unit's group"
        expect_eviction "$2" "$3" "$4" "$5"
        awk -v s="$seconds" -v slow="$slow" 'BEGIN {exit !(s > slow)}' && fault "took $seconds s"
    fi
    finish
}

# The user's own manager, whose subtree systemd delegates to the user.
wait_for_user_manager() {
    waited=0
    until [ -S /run/user/1000/bus ] && [ "$(systemctl is-active user@1000.service)" = active ]; do
        [ $waited -ge 60 ] && return 1
        sleep 1
        waited=$((waited + 1))
    done
}

# In a container: a clean cache on a volume (a container's overlay root
# keeps written files dirty), then ramsweep, then the group's counters.
CONTAINER_SCRIPT='
field() { while read -r key value; do [ "$key" = "$1" ] && echo "$value"; done < "$2"; }
g=/sys/fs/cgroup
dd if=/dev/zero of=/cache/file bs=1M count=200 conv=fsync 2>/dev/null
echo "current $(cat $g/memory.current)"
echo "before $(( $(field inactive_file $g/memory.stat) + $(field active_file $g/memory.stat) ))"
echo "inactive $(field inactive_file $g/memory.stat)"
echo "max $(cat $g/memory.max)"
/usr/bin/ramsweep 2>/cache/err
echo "exit $?"
echo "after $(( $(field inactive_file $g/memory.stat) + $(field active_file $g/memory.stat) ))"
echo "oom_kill $(field oom_kill $g/memory.events)"
cat /cache/err >&2'

# run_container_script PODMAN_RUN...: the test image runs the script above
# with a fresh volume on /cache (PODMAN_RUN is the podman command up to its
# options); sets status, seconds, rc and value KEY (a figure of its output,
# in MiB), and checks the exit and the log.
run_container_script() {
    volume=$(mktemp -d /var/tmp/volume.XXXX)
    chmod 1777 "$volume"
    start=$(uptime_cs)
    "$@" -v "$volume:/cache" --entrypoint /usr/bin/sh ramsweep-test -c "$CONTAINER_SCRIPT" \
        >/tmp/container.out 2>/tmp/ramsweep.err
    status=$?
    seconds=$(awk -v cs=$(($(uptime_cs) - start)) 'BEGIN {printf "%.2f", cs / 100}')
    rm -rf "$volume"
    value() { awk -v key="$1" '$1 == key {print int($2 / 1048576)}' /tmp/container.out; }
    rc=$(awk '$1 == "exit" {print $2}' /tmp/container.out)
    [ $status = 0 ] || fault "the container ended with status $status"
    expect_exit 0
    expect_log
}

# The container image, built in the guest from the tree staged on the
# harness's disk: the shipped one, run as it is, and the same with sh, dd and
# cat beside ramsweep, which runs the script above.
# container NAME LAYOUT USER(root|tester) PODMAN_OPTIONS...
container() {
    begin "$1" "$2" || return 0
    who=$3
    shift 3
    # A hung podman ends as a fault of its own, not as the boot's time limit.
    run=(timeout 240 podman)
    [ $who = tester ] && run=(timeout 240 runuser -u $TESTER -- env $TESTER_ENV podman)
    if [ $who = tester ] && ! wait_for_user_manager; then
        fault "the user's manager did not start"
    elif ! "${run[@]}" build -q -t ramsweep /opt/vmtest/image/plain >/tmp/ramsweep.err 2>&1 ||
        ! "${run[@]}" build -q -t ramsweep-test /opt/vmtest/image/test >>/tmp/ramsweep.err 2>&1; then
        fault "podman build: $(tail -n 3 /tmp/ramsweep.err | tr '\n' '/')"
    else
        # The shipped image as it is: its entrypoint is ramsweep.
        "${run[@]}" run --rm --runtime crun --network none "$@" ramsweep 2>/tmp/ramsweep.err
        rc=$?
        expect_exit 0
        expect_log
        run_container_script "${run[@]}" run --rm --runtime crun --network none "$@"
        [ "$(awk '$1 == "oom_kill" {print $2}' /tmp/container.out)" = 0 ] || fault "OOM kills in the container"
        [ "$(value max)" = 256 ] || fault "memory.max in the container: $(value max) MiB"
        free=$((256 - $(value current) - 8))
        [ $free -lt 0 ] && free=0
        expect_eviction "$(value before)" "$(value after)" "$free" "$(value inactive)"
    fi
    finish
}

# The README's commands as a user types them after installing the package:
# the first run in a systemd scope and in a cgroup of its own, the group
# sized for a benchmark's data, and the cron line. Each report must say a
# user notices the eviction; the cron line's report must reach its file and
# its success leave no exit status in the journal. The reports are echoed
# with a "README|" prefix for the docs.
readme_examples() {
    begin "$1" "the README's first run, benchmark group, own cgroup and cron line" || return 0
    start=$(uptime_cs)
    (
        echo "== first run, systemd"
        truncate -s 1G /var/tmp/ramsweep-try
        systemd-run --scope -p MemoryMax=1200M sh -c \
            'cat /var/tmp/ramsweep-try >/dev/null && exec ramsweep-plan --run'
        rm /var/tmp/ramsweep-try
        echo "== first run, own cgroup"
        truncate -s 1G /var/tmp/ramsweep-try
        mkdir /sys/fs/cgroup/ramsweep-try
        echo 1200M >/sys/fs/cgroup/ramsweep-try/memory.max
        sh -c 'echo $$ > /sys/fs/cgroup/ramsweep-try/cgroup.procs &&
               cat /var/tmp/ramsweep-try >/dev/null && exec ramsweep-plan --run'
        rmdir /sys/fs/cgroup/ramsweep-try
        rm /var/tmp/ramsweep-try
        echo "== benchmark group"
        mkdir /var/tmp/bench-data
        for part in 1 2 3; do truncate -s 200M /var/tmp/bench-data/part$part; done
        data=/var/tmp/bench-data
        limit=$(( $(du -sm --apparent-size "$data" | cut -f1) * 9 / 8 + 32 ))M
        systemd-run --scope -p MemoryMax=$limit sh -c \
            "find '$data' -type f -exec cat {} + >/dev/null && exec ramsweep-plan --run"
        rm -r /var/tmp/bench-data
    ) >/tmp/readme.out 2>&1
    cursor=$(journal_cursor)
    # The cron line as cron runs it: by sh, from the README's own text.
    /bin/sh -c '/usr/bin/ramsweep-plan --run >/var/log/ramsweep.log 2>&1 || logger -t ramsweep "ramsweep-plan --run: exit status $?"'
    seconds=$(awk -v cs=$(($(uptime_cs) - start)) 'BEGIN {printf "%.2f", cs / 100}')
    sed 's/^/README| /' /tmp/readme.out
    for part in "first run, systemd" "first run, own cgroup" "benchmark group"; do
        sed -n "/^== $part\$/,/^== /p" /tmp/readme.out >/tmp/readme.part
        grep -q '^noticeable  *yes' /tmp/readme.part ||
            fault "$part: no noticeable eviction: $(grep -E '^(evicted|exit status|log) ' /tmp/readme.part | tr '\n' '/')"
        grep -qx 'exit status     0' /tmp/readme.part || fault "$part: no exit status 0"
    done
    sed 's/^/README| cron: /' /var/log/ramsweep.log
    grep -q '^evicted ' /var/log/ramsweep.log || fault "the cron line's report is not in /var/log/ramsweep.log"
    grep -qx 'exit status     0' /var/log/ramsweep.log || fault "the cron line's run did not exit 0"
    journalctl --sync
    if journalctl -q -o cat -t ramsweep --after-cursor="$cursor" | grep -q 'exit status'; then
        fault "the cron line logged a failed run's exit status after a run that exited 0"
    fi
    rc=0
    rule="$(grep -c '^evicted ' /tmp/readme.out) reports; cron: $(sed -n 's/^evicted  *//p' /var/log/ramsweep.log)"
    rm -f /var/log/ramsweep.log
    finish
}

run_scenarios() {
    scenario package_install package-install
    scenario sandboxed_run service-start start
    scenario sandboxed_run timer-fired timer
    scenario sandboxed_run timer-journal journal
    scenario sandboxed_disk_buffer service-pressure-failing
    scenario in_unit scope-memorymax "systemd-run --scope -p MemoryMax=512M" 512 460 30 \
        systemd-run --quiet --scope -p MemoryMax=512M
    scenario in_unit service-high-below-max "service, MemoryHigh=512M MemoryMax=1G" 512 440 30 \
        systemd-run --quiet --wait --pipe -p MemoryHigh=512M -p MemoryMax=1G
    if wait_for_user_manager; then
        scenario in_unit user-scope "user's delegated subtree: systemd-run --user --scope -p MemoryMax=512M" 512 460 30 \
            as_tester systemd-run --quiet --user --scope -p MemoryMax=512M
    else
        echo "VMTEST user-scope | - | FAIL: the user's manager did not start | - | - | - | -"
    fi
    scenario readme_examples readme-examples
    scenario container podman-crun-rootful "podman, crun, rootful, --memory 256m" root --memory 256m --memory-swap 256m
    scenario container podman-crun-rootless "podman, crun, rootless, --memory 256m" tester --memory 256m --memory-swap 256m
    scenario container podman-crun-read-only "podman, crun, --read-only, --memory 256m" root --read-only --memory 256m --memory-swap 256m
    # What Kubernetes, a slice's limit and systemd-oomd do around a run:
    # trixie's podman and systemd are the ones most of our users have.
    if [ $boot = systemd-trixie ]; then
        scenario podman_hidden_slice podman-hidden-slice-limit
        scenario stopped_purge_oom_group stopped-purge-oom-group
        scenario oomd_slice oomd-scoped scoped
        scenario oomd_slice oomd-host-wide host-wide
        scenario kube_job kube-play-job
    fi
}
run_scenarios
echo "VMTEST-END $boot"
systemctl poweroff --no-block
