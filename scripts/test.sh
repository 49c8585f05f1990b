#!/usr/bin/env bash
# The test command.
#
#   scripts/test.sh          everything, as CI runs it (.ci/run)
#   scripts/test.sh quick    a contributor's check: the plain build and its
#                            whole suite (unit, Linux-layer, end-to-end, the
#                            reliability campaign, packaging)
#
# Everything: ramsweep built three ways with the whole test suite in each (a
# plain build, AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer),
# a packager's build (Release, Debian's flags) with its tests and .deb,
# memcheck over the unit tests, a bounded fuzzing run of the parsers, and the
# scenarios that need a whole machine, in QEMU guests (tests/vm/run.sh).
# Tests that need root or a memory cgroup skip with a reason when they can't
# run; after each preset, scripts/skip-reasons.sh lists them with that reason.
# At the end, passing or not, a table gives each stage's wall time.
#
# What does not change between runs is kept outside the clone, under
# RAMSWEEP_TEST_CACHE (default /var/cache/ramsweep-tests as root,
# ~/.cache/ramsweep-tests otherwise): ccache's objects (scripts/ccache-env.sh)
# and the guests' kernels and root file systems (tests/vm/cache.sh). Each is
# checked before use and rebuilt when damaged or out of date; an empty cache
# only makes the run longer.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-full}
case "$mode" in
  full | quick) ;;
  *)
    echo "usage: $0 [quick]" >&2
    exit 2
    ;;
esac

if [ -z "${RAMSWEEP_TEST_CACHE:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    RAMSWEEP_TEST_CACHE=/var/cache/ramsweep-tests
  else
    RAMSWEEP_TEST_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/ramsweep-tests"
  fi
fi
export RAMSWEEP_TEST_CACHE
test_cache=$RAMSWEEP_TEST_CACHE
# shellcheck source=scripts/stages.sh
. scripts/stages.sh
# shellcheck source=scripts/ccache-env.sh
. scripts/ccache-env.sh

# build_and_test PRESET PARALLEL [CTEST ARGS...]
build_and_test() {
  local preset=$1 parallel=$2 status=0
  shift 2
  stage "$preset: build"
  cmake --preset "$preset" >/dev/null
  # Every CPU the run may use: the presets name no job count, and the
  # build tool's own default is one job under make.
  cmake --build --preset "$preset" --parallel "$(nproc)"
  stage "$preset: test"
  ctest --preset "$preset" --parallel "$parallel" "$@" || status=$?
  echo "=== $preset: skipped tests and why"
  scripts/skip-reasons.sh "build/$preset"
  return "$status"
}

if [ "$mode" = quick ]; then
  # The plain build's whole suite (unit, Linux-layer, end-to-end, the
  # reliability campaign, packaging), two tests at a time, as the full
  # command runs it first.
  build_and_test default 2
  stage_end ok
  ccache_report
  cat <<'EOF'
quick: passed. The full command (scripts/test.sh, as CI runs it) adds: the
whole suite again under ASan+UBSan and under ThreadSanitizer; the packager's
build (Release, Debian's flags) with its tests and .deb; memcheck over the
unit tests; the parsers' fuzzers; and the QEMU guests (a host-wide purge, the
real drop_caches, cgroup v2 and v1, NUMA, the 5.10, 6.1, 6.12 and 7.3 kernels, 7.3 with 16 CPUs,
systemd as PID 1 with the .deb installed, podman).
EOF
  exit 0
fi

# The plain build runs two tests at once, as a developer's ctest -j2 would: a
# test that only holds up alone (one that needs the CPU while another presses
# memory) shows here. Tests that must run alone say so themselves
# (RUN_SERIAL, RESOURCE_LOCK).
build_and_test default 2
build_and_test asan 1
build_and_test tsan 1

stage "debian: Release with Debian's build flags, tests, package"
scripts/debian-build.sh build/debian

stage "memcheck: unit tests"
valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
  build/default/tests/unit/unit_tests --gtest_brief=1

if [ -x fuzz/run.sh ]; then
  stage "fuzz: parsers"
  fuzz/run.sh
fi
ccache_report

if [ "$(id -u)" -eq 0 ]; then
  # The busybox guests run the plain build's stage; the systemd guests install
  # the packager's .deb with apt, as a user does.
  # The many-CPU guest wants a host CPU per virtual CPU under TCG (16).
  many=()
  if [ "$(nproc)" -ge 8 ]; then many=(many-7.3); else echo "=== vm: many-7.3 skipped: 16 virtual CPUs want 8 CPUs or more here, $(nproc) found"; fi
  stage "vm: busybox guests (cgroup v2, v1, NUMA; 5.10, 6.1, 6.12, 7.3${many:+; 7.3 with 16 CPUs})"
  tests/vm/run.sh build/default v2 v1 numa v2-5.10 v2-6.1-lru-gen v2-6.12 v2-6.12-no-lru-gen v2-7.3 "${many[@]}"
  stage "vm: systemd guests (bookworm, trixie)"
  tests/vm/run.sh build/debian systemd-bookworm systemd-trixie
else
  echo "=== vm: skipped: the guests' files must be owned by root (run as root)"
fi
