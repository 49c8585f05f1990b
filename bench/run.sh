#!/usr/bin/env bash
# The ramsweep benchmark. Run as root, from anywhere:
#
#   sudo bench/run.sh [--runs N] [--scenario NAME] [--settle SECONDS] [--series warm|cold|both]
#                     [--contestants LETTERS] [--container-mib MIB]
#
# NAME is one of:
#   container  a 4 GiB memory cgroup holding 3.5 GiB of page cache; every
#              contestant runs inside it (the default); --container-mib sets
#              another limit, with a cache of 7/8 of it
#   scaling    the container with 0.5, 1, 2 and 3.5 GiB of cache, ramsweep on
#              1 CPU and on 2
#   mapping    the arena's mapping policies side by side, in the container
#   micro      the arena's Google Benchmark micro-benchmarks, in a 2 GiB cgroup
#   host       3.5 GiB of cache on the host and every contestant on the host:
#              a purge of the WHOLE MACHINE, run it on a machine of your own
#   all        all of the above, host last
#   report     no runs: the tables and the plots again, from the CSVs in results/
#
# Contestants, run in turn A B C F P S, A B C F P S, ... (--runs times, 5 by default):
#   A  ramsweep, the built binary
#   B  drop the cache: in a cgroup scenario `sync` and then the cache file's
#      pages dropped (POSIX_FADV_DONTNEED, the kernel's per-page work of
#      drop_caches, aimed at the bench's own file, so that the rest of the
#      machine keeps its cache); on the host, sync; echo 3 > drop_caches
#   C  naive_purge: the same demand, one thread, malloc + memset, then free
#   F  touch_probe: the floor, the same demand mapped with MADV_HUGEPAGE and
#      touched by one thread per CPU (as many as ramsweep's workers) one byte
#      per 4 KiB page, then unmapped
#   P  purge_phases: ramsweep's own steps with a stopwatch on the arena's release
#      (container only)
#   S  touch_probe --net lazy-free: the safe floor, F with the net ramsweep
#      carries: each thread marks every 2 MiB stretch it has finished lazily
#      freeable (MADV_FREE) right behind itself
# --contestants runs only some of them in the container or host scenario (e.g. AFS).
#
# Every contestant starts from the same memory state, in two series reported
# apart (--series both, the default, runs them interleaved in each iteration):
#   warm  drop the cache, read the cache file into the cache of the cgroup (or
#         of the host), then a warm-up touch of the demand ramsweep would make
#         right before the contestant: every contestant draws memory that the
#         VM's host has just handed back (fast to touch).
#   cold  drop the cache, read the cache file, then wait --settle seconds (4 by
#         default), the time the guest kernel takes to report freed memory to
#         the VM's host. How much of it the host has really taken back varies
#         from run to run (memory it took back is several times slower to
#         touch): this series is noisy, read its spread.
# Ratios are taken within one iteration of one series, and the tables show
# medians with their spread. A run that starts without its cache (another
# program dropped the caches meanwhile) is repeated. Outside the host scenario
# the caches are dropped for the bench's file only, and every contestant runs
# in a private mount namespace where a stand-in file covers
# /proc/sys/vm/drop_caches: nothing here drops the rest of the machine's cache.
#
# Results go to bench/results/: runs-<scenario>.csv (one row per run, the
# series in the scenario column: container-warm, container-cold, with the
# 1-minute load average when the run started),
# timeline-<scenario>-<series>-<contestant>.csv (free memory and page cache
# every 10 ms during the last iteration), timeline.png (warm) and
# timeline-cold.png, summary.md (the tables).
set -euo pipefail

RUNS=5
SCENARIO=container
SETTLE_SECONDS=4
SERIES=both
CONTESTANTS=""
CONTAINER_MIB=4096
while [[ $# -gt 0 ]]; do
    case "$1" in
        --runs) RUNS=$2; shift 2 ;;
        --scenario) SCENARIO=$2; shift 2 ;;
        --settle) SETTLE_SECONDS=$2; shift 2 ;;
        --series) SERIES=$2; shift 2 ;;
        --contestants) CONTESTANTS=$2; shift 2 ;;
        --container-mib) CONTAINER_MIB=$2; shift 2 ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
        *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
case "$SCENARIO" in
    container|scaling|mapping|micro|host|all|report) ;;
    *) echo "run.sh: unknown scenario $SCENARIO" >&2; exit 2 ;;
esac
case "$SERIES" in
    warm|cold|both) ;;
    *) echo "run.sh: unknown series $SERIES" >&2; exit 2 ;;
esac
if [[ $(id -u) -ne 0 ]]; then
    echo "run.sh: run as root (drop_caches and memory cgroups need it)" >&2
    exit 1
fi

BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
SOURCE_DIR=$(dirname "$BENCH_DIR")
BUILD_DIR=$SOURCE_DIR/build/bench
RESULTS_DIR=$BENCH_DIR/results
CACHE_FILE=/var/tmp/ramsweep-bench/cache.bin
# 3.5 GiB, or 7/8 of a larger container limit (--container-mib)
CACHE_FILE_MIB=$((CONTAINER_MIB * 7 / 8 > 3584 ? CONTAINER_MIB * 7 / 8 : 3584))
CONTAINER_LIMIT_BYTES=$((CONTAINER_MIB * 1024 * 1024))
# The scaling and mapping scenarios' group: the whole cache file fits.
FULL_CACHE_LIMIT_BYTES=$((4 * 1024 * 1024 * 1024))
# The cache read into the container: 3.5 GiB of 4 GiB by default, at most the whole file.
CONTAINER_CACHE_MIB=$((CONTAINER_MIB * 7 / 8 < CACHE_FILE_MIB ? CONTAINER_MIB * 7 / 8 : CACHE_FILE_MIB))
MICRO_LIMIT_BYTES=$((2 * 1024 * 1024 * 1024))

RAMSWEEP=$BUILD_DIR/stage/bin/ramsweep
RUNNER=$BUILD_DIR/bench/bench_runner
# A file bind-mounted over /proc/sys/vm/drop_caches for every contestant outside
# the host scenario: should ramsweep ever fall through to its disk-buffer
# plug-in, the plug-in writes here instead of dropping the machine's caches.
DROP_CACHES_STAND_IN=/var/tmp/ramsweep-bench/drop_caches

log() { printf '[bench %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

# --- build and tools --------------------------------------------------------

build() {
    log "building the bench preset"
    (cd "$SOURCE_DIR" && cmake --preset bench >/dev/null && cmake --build --preset bench)
}

ensure_gnuplot() {
    if ! command -v gnuplot >/dev/null; then
        log "installing gnuplot-nox"
        apt-get install -y gnuplot-nox >/dev/null || { apt-get update >/dev/null && apt-get install -y gnuplot-nox >/dev/null; }
    fi
}

ensure_cache_file() {
    local wantBytes=$((CACHE_FILE_MIB * 1024 * 1024))
    if [[ -f $CACHE_FILE && $(stat -c %s "$CACHE_FILE") -eq $wantBytes ]]; then
        return
    fi
    log "writing $CACHE_FILE ($CACHE_FILE_MIB MiB of random data)"
    mkdir -p "$(dirname "$CACHE_FILE")"
    head -c "${CACHE_FILE_MIB}M" /dev/urandom >"$CACHE_FILE.tmp"
    sync
    mv "$CACHE_FILE.tmp" "$CACHE_FILE"
}

ensure_drop_caches_stand_in() {
    mkdir -p "$(dirname "$DROP_CACHES_STAND_IN")"
    : >"$DROP_CACHES_STAND_IN"
    chmod 0200 "$DROP_CACHES_STAND_IN"
}

# --- the memory cgroup -------------------------------------------------------

# The directory of this script's own memory cgroup: v1 where a memory hierarchy
# is mounted, else v2 (the "0::" line) where its memory controller is on.
own_memory_cgroup() {
    local path
    path=$(awk -F: '$2 == "memory" { print $3 }' /proc/self/cgroup)
    if [[ -n $path && -d /sys/fs/cgroup/memory ]]; then
        echo "/sys/fs/cgroup/memory${path%/}"
        return
    fi
    path=$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)
    local v2Root
    v2Root=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
    if [[ -n $v2Root ]] && grep -qw memory "$v2Root/cgroup.controllers" 2>/dev/null; then
        echo "$v2Root${path%/}"
        return
    fi
    echo "run.sh: no memory cgroup controller found" >&2
    return 1
}

CGROUPS_MADE=()

# make_cgroup NAME LIMIT_BYTES: sets CGROUP_DIR to the new group's directory.
make_cgroup() {
    local dir
    dir=$(own_memory_cgroup)/$1
    mkdir -p "$dir"
    if [[ -f $dir/memory.limit_in_bytes ]]; then
        echo "$2" >"$dir/memory.limit_in_bytes"
    else
        echo "+memory" >"$(dirname "$dir")/cgroup.subtree_control" 2>/dev/null || true
        echo "$2" >"$dir/memory.max"
    fi
    CGROUPS_MADE+=("$dir")
    CGROUP_DIR=$dir
}

remove_cgroups() {
    local dir
    for dir in "${CGROUPS_MADE[@]}"; do
        [[ -d $dir ]] || continue
        if [[ -f $dir/memory.oom_control ]] && grep -q '^oom_kill [1-9]' "$dir/memory.oom_control"; then
            log "WARNING: the OOM killer ran inside $dir"
        fi
        # The pages still charged here move to the parent on removal.
        rmdir "$dir" 2>/dev/null || log "could not remove $dir"
    done
}
trap remove_cgroups EXIT

# run_in CGROUP_DIR COMMAND...: the command as a member of the group.
run_in() {
    local dir=$1
    shift
    sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$dir" "$@"
}

# --- one run ----------------------------------------------------------------

# drop_cache CGROUP_DIR_OR_EMPTY: in a cgroup, the cache file's pages only,
# wherever they are charged; on the host, all of the host's page cache.
drop_cache() {
    sync
    if [[ -n $1 ]]; then
        dd if="$CACHE_FILE" iflag=nocache count=0 status=none
    else
        echo 3 >/proc/sys/vm/drop_caches
    fi
}

# demand_now CGROUP_DIR_OR_EMPTY: the bytes ramsweep would demand there now.
demand_now() {
    if [[ -n $1 ]]; then
        run_in "$1" "$BUILD_DIR/bench/print_demand" | sed -n 's/^demand_bytes=//p'
    else
        "$BUILD_DIR/bench/print_demand" | sed -n 's/^demand_bytes=//p'
    fi
}

WARMUP_CGROUP=""

# warm_up CGROUP_DIR_OR_EMPTY: touches, and gives back, as much memory as the
# contestant is about to take, outside the contestant's cgroup (in one of its
# own, so that the cgroup's cache stays), so the contestant draws pages the
# VM's host has just handed back. Sets DEMAND to that size.
warm_up() {
    DEMAND=$(demand_now "$1")
    [[ -n $DEMAND ]] || { log "warm-up: no demand"; return; }
    if [[ -n $1 ]]; then
        run_in "$WARMUP_CGROUP" "$BUILD_DIR/bench/touch_probe" --bytes "$DEMAND" --threads 2 >/dev/null
    else
        "$BUILD_DIR/bench/touch_probe" --bytes "$DEMAND" --threads 2 >/dev/null
    fi
}

# prepare CGROUP_DIR_OR_EMPTY CACHE_MIB SERIES: the same starting state before every run.
prepare() {
    drop_cache "$1"
    if [[ -n $1 ]]; then
        run_in "$1" dd if="$CACHE_FILE" of=/dev/null bs=1M count="$2" status=none
    else
        dd if="$CACHE_FILE" of=/dev/null bs=1M count="$2" status=none
    fi
    DEMAND=""
    if [[ $3 == warm ]]; then
        warm_up "$1"
    else
        sleep "$SETTLE_SECONDS"
    fi
}

CSV_HEADER=scenario,contestant,iteration,cache_mib,cpus,load1,wall_s,cache_before_bytes,cache_after_bytes,free_after_bytes,maxrss_kib,minflt,majflt,exit_status,demand_bytes,release_s,child_output

start_csv() {
    echo "$CSV_HEADER" >"$RESULTS_DIR/runs-$1.csv"
}

# run_one CSV_NAME ROW_SCENARIO CONTESTANT ITERATION CGROUP_DIR CACHE_MIB CPUS SAMPLES_FILE COMMAND...
run_one() {
    local csvName=$1 scenario=$2 contestant=$3 iteration=$4 cgroup=$5 cacheMiB=$6 cpus=$7 samples=$8
    shift 8
    local load1
    load1=$(cut -d' ' -f1 /proc/loadavg)
    local args=(--csv "$RESULTS_DIR/runs-$csvName.csv"
                --row-prefix "$scenario,$contestant,$iteration,$cacheMiB,${cpus:-all},$load1")
    [[ -n $cgroup ]] && args+=(--cgroup "$cgroup")
    [[ -n $samples ]] && args+=(--samples "$samples")
    if [[ $contestant == A || $contestant == B ]]; then
        # These print nothing: note the demand ramsweep is about to see (the
        # warm-up measured it a moment ago).
        [[ -n $DEMAND ]] || DEMAND=$(demand_now "$cgroup")
        args+=(--demand-bytes "$DEMAND")
    fi
    local command=("$@")
    if [[ -n $cgroup ]]; then
        # A private mount namespace whose /proc/sys/vm/drop_caches is the stand-in.
        command=(unshare --mount --propagation private
                 sh -c 'mount --bind "$0" /proc/sys/vm/drop_caches && exec "$@"' "$DROP_CACHES_STAND_IN" "$@")
    fi
    local status=0
    "$RUNNER" "${args[@]}" -- "${command[@]}" >/dev/null || status=$?
    [[ $status -eq 0 ]] || log "$scenario $contestant run $iteration ended with status $status"
    local csv=$RESULTS_DIR/runs-$csvName.csv
    local cacheBefore
    cacheBefore=$(tail -n 1 "$csv" | cut -d, -f8)
    # Other programs on this machine may drop the caches too (a test of the
    # disk-buffer purge does): a run that did not start with the cache it was
    # given measures nothing, so it is dropped and done again.
    if ((cacheBefore < cacheMiB * 1024 * 1024 * 9 / 10)); then
        log "$scenario $contestant run $iteration started with only $((cacheBefore >> 20)) MiB of cache: again"
        sed -i '$d' "$csv"
        return 1
    fi
    tail -n 1 "$csv" | cut -d, -f1,2,3,6,7 | sed 's/^/    /' >&2
}

# measure CSV_NAME SERIES CONTESTANT ITERATION CGROUP_DIR CACHE_MIB CPUS SAMPLES_FILE COMMAND...:
# the starting state of the series, then the run; up to 3 times when somebody
# disturbed it. The rows name the scenario CSV_NAME-SERIES.
measure() {
    local csvName=$1 series=$2
    shift 2
    local attempt
    for attempt in 1 2 3; do
        prepare "$3" "$4" "$series"
        run_one "$csvName" "$csvName-$series" "$@" && return 0
    done
    log "$csvName-$series $1 run $2: gave up after 3 disturbed attempts"
}

# The series of each iteration, in turn: which one runs first alternates, so
# that neither always follows the other.
series_of_iteration() {
    case "$SERIES" in
        both) if (($1 % 2 == 1)); then echo "warm cold"; else echo "cold warm"; fi ;;
        *) echo "$SERIES" ;;
    esac
}

# contest SCENARIO CGROUP_DIR_OR_EMPTY CONTESTANTS CACHE_MIB
contest() {
    local scenario=$1 cgroup=$2 contestants=$3 cacheMiB=$4
    start_csv "$scenario"
    local dropCache=(sh -c 'sync; echo 3 > /proc/sys/vm/drop_caches')
    [[ -n $cgroup ]] && dropCache=(sh -c 'sync; exec dd if="$0" iflag=nocache count=0 status=none' "$CACHE_FILE")
    local iteration series contestant samples
    for ((iteration = 1; iteration <= RUNS; iteration++)); do
        log "$scenario: iteration $iteration of $RUNS, load $(cut -d' ' -f1-3 /proc/loadavg)"
        for series in $(series_of_iteration "$iteration"); do
            for contestant in $(echo "$contestants" | grep -o .); do
                samples=""
                ((iteration == RUNS)) && samples=$RESULTS_DIR/timeline-$scenario-$series-$contestant.csv
                local run=("$scenario" "$series" "$contestant" "$iteration" "$cgroup" "$cacheMiB" "" "$samples")
                case "$contestant" in
                    A) measure "${run[@]}" "$RAMSWEEP" ;;
                    B) measure "${run[@]}" "${dropCache[@]}" ;;
                    C) measure "${run[@]}" "$BUILD_DIR/bench/naive_purge" ;;
                    F) measure "${run[@]}" "$BUILD_DIR/bench/touch_probe" --policy huge --threads "$(nproc)" ;;
                    P) measure "${run[@]}" "$BUILD_DIR/bench/purge_phases" ;;
                    S) measure "${run[@]}" "$BUILD_DIR/bench/touch_probe" --policy huge --threads "$(nproc)" --net lazy-free ;;
                esac
            done
        done
    done
}

# make_warmup_cgroup: the group the warm-up touches in, beside the contestants'
# (the demand never exceeds their limit; the page tables need a little more).
make_warmup_cgroup() {
    make_cgroup "ramsweep-bench-warmup-$$" $((CONTAINER_LIMIT_BYTES + 256 * 1024 * 1024))
    WARMUP_CGROUP=$CGROUP_DIR
}

# --- scenarios ----------------------------------------------------------------

scenario_container() {
    local cgroup
    make_warmup_cgroup
    make_cgroup "ramsweep-bench-$$" "$CONTAINER_LIMIT_BYTES"
    cgroup=$CGROUP_DIR
    contest container "$cgroup" "${CONTESTANTS:-ABCFPS}" "$CONTAINER_CACHE_MIB"
}

scenario_host() {
    log "host: every run of A, C and F presses on ALL of this machine's free memory"
    contest host "" "${CONTESTANTS:-ABCFS}" "$CACHE_FILE_MIB"
}

scenario_scaling() {
    local cgroup iteration cacheMiB cpus
    make_cgroup "ramsweep-bench-scaling-$$" "$FULL_CACHE_LIMIT_BYTES"
    cgroup=$CGROUP_DIR
    start_csv scaling
    for ((iteration = 1; iteration <= RUNS; iteration++)); do
        log "scaling: iteration $iteration of $RUNS"
        for cacheMiB in 512 1024 2048 "$CACHE_FILE_MIB"; do
            # A CPU list without a comma, so that it fits one CSV field.
            for cpus in 0 0-1; do
                measure scaling cold A "$iteration" "$cgroup" "$cacheMiB" "$cpus" "" taskset -c "$cpus" "$RAMSWEEP"
            done
        done
    done
}

scenario_mapping() {
    local cgroup iteration policy
    make_cgroup "ramsweep-bench-mapping-$$" "$FULL_CACHE_LIMIT_BYTES"
    cgroup=$CGROUP_DIR
    start_csv mapping
    for ((iteration = 1; iteration <= RUNS; iteration++)); do
        log "mapping: iteration $iteration of $RUNS"
        for policy in 4k huge populate populate-huge; do
            measure mapping cold "$policy" "$iteration" "$cgroup" "$CACHE_FILE_MIB" "" "" \
                "$BUILD_DIR/bench/touch_probe" --policy "$policy" --threads 2
        done
    done
}

scenario_micro() {
    local cgroup
    make_cgroup "ramsweep-bench-micro-$$" "$MICRO_LIMIT_BYTES"
    cgroup=$CGROUP_DIR
    log "micro: arena_bench in a 2 GiB cgroup"
    run_in "$cgroup" "$BUILD_DIR/bench/arena_bench" --benchmark_min_time=0.2 | tee "$RESULTS_DIR/arena_bench.txt"
}

# --- report -------------------------------------------------------------------

plot_timelines() {
    local scenario=$1 png=$2
    ls "$RESULTS_DIR"/timeline-"$scenario"-*.csv >/dev/null 2>&1 || return 0
    gnuplot -e "resultsDir='$RESULTS_DIR'; scenario='$scenario'; output='$png'" "$BENCH_DIR/timeline.gp"
}

report() {
    local files=() file
    for file in "$RESULTS_DIR"/runs-container.csv "$RESULTS_DIR"/runs-host.csv \
                "$RESULTS_DIR"/runs-scaling.csv "$RESULTS_DIR"/runs-mapping.csv; do
        if [[ -f $file && $(wc -l <"$file") -gt 1 ]]; then files+=("$file"); fi
    done
    ((${#files[@]} > 0)) || return 0
    {
        echo "## Results"
        echo
        echo "Machine: $(nproc) CPUs, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)," \
             "kernel $(uname -r), THP $(grep -o '\[[a-z]*\]' /sys/kernel/mm/transparent_hugepage/enabled)," \
             "$(date -u +%Y-%m-%d)."
        echo
        "$BUILD_DIR/bench/bench_report" "${files[@]}"
    } >"$RESULTS_DIR/summary.md"
    plot_timelines container-warm "$RESULTS_DIR/timeline.png"
    plot_timelines container-cold "$RESULTS_DIR/timeline-cold.png"
    plot_timelines host-warm "$RESULTS_DIR/timeline-host.png"
    plot_timelines host-cold "$RESULTS_DIR/timeline-host-cold.png"
    log "tables in $RESULTS_DIR/summary.md"
    cat "$RESULTS_DIR/summary.md"
}

# --- main -------------------------------------------------------------------------

mkdir -p "$RESULTS_DIR"
build
ensure_gnuplot
[[ $SCENARIO == report ]] || { ensure_cache_file; ensure_drop_caches_stand_in; }
case "$SCENARIO" in
    container) scenario_container ;;
    scaling) scenario_scaling ;;
    mapping) scenario_mapping ;;
    micro) scenario_micro ;;
    host) scenario_host ;;
    all) scenario_container; scenario_scaling; scenario_mapping; scenario_micro; scenario_host ;;
    report) ;;
esac
remove_cgroups
CGROUPS_MADE=()
report
