#!/bin/bash
# Runs in the group that systemd made for it (a scope or a service): reads
# CACHE MiB of page cache into that group, then runs ramsweep there, and
# prints what the caller's checks need on one line:
#
#   RESULT cache_before cache_after free inactive seconds exit oom_kills drops
#
# LIMIT is the group's limit (MiB) that ramsweep is expected to press toward.
# ramsweep's standard error goes to LOG.
#   in_group.sh LIMIT CACHE LOG
limit=$1 cache=$2 log=$3
. /opt/vmtest/lib.sh
group=$CGROOT$(sed -n 's/^0::\(.*\)/\1/p' /proc/self/cgroup)
dd if=$SPARSE of=/dev/null bs=1M count="$cache" 2>/dev/null
before=$(group_cache_mib "$group")
free=$(group_free_mib "$group" "$limit")
inactive=$(group_stat_mib "$group" inactive_file)
drops_before=$(vmstat_value drop_pagecache)
start=$(uptime_cs)
ramsweep 2>"$log"
rc=$?
seconds=$(awk -v cs=$(($(uptime_cs) - start)) 'BEGIN {printf "%.2f", cs / 100}')
echo "RESULT $before $(group_cache_mib "$group") $free $inactive $seconds $rc $(group_oom_kills "$group") $(($(vmstat_value drop_pagecache) - drops_before))"
