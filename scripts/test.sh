#!/usr/bin/env bash
# Builds ramsweep three ways and runs the whole test suite in each: a plain
# build, AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer. Then
# a packager's build (Release, Debian's flags) with its tests and .deb,
# memcheck over the unit tests, a bounded fuzzing run of the parsers, and the
# scenarios that need a whole machine, in QEMU guests (tests/vm/run.sh).
# Tests that need root or a memory cgroup skip with a reason when they can't run;
# after each preset, scripts/skip-reasons.sh lists them with that reason.
set -euo pipefail
cd "$(dirname "$0")/.."

for preset in default asan tsan; do
  echo "=== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "=== $preset: test"
  # The plain build runs two tests at once, as a developer's ctest -j2 would:
  # a test that only holds up alone (one that needs the CPU while another
  # presses memory) shows here. Tests that must run alone say so themselves
  # (RUN_SERIAL, RESOURCE_LOCK).
  parallel=1
  [ "$preset" = default ] && parallel=2
  status=0
  ctest --preset "$preset" --parallel "$parallel" || status=$?
  echo "=== $preset: skipped tests and why"
  scripts/skip-reasons.sh "build/$preset"
  [ "$status" -eq 0 ] || exit "$status"
done

echo "=== debian: Release with Debian's build flags, tests, package"
scripts/debian-build.sh build/debian

echo "=== memcheck: unit tests"
valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
  build/default/tests/unit/unit_tests --gtest_brief=1

if [ -x fuzz/run.sh ]; then
  echo "=== fuzz: parsers"
  fuzz/run.sh
fi

echo "=== vm: Debian's stock kernels in QEMU guests (cgroup v2, v1, NUMA; 5.10, 6.1, 6.12) and two Debian systems"
if [ "$(id -u)" -eq 0 ]; then
  # The busybox guests run the plain build's stage; the systemd guests install
  # the packager's .deb with apt, as a user does.
  tests/vm/run.sh build/default v2 v1 numa v2-5.10 v2-6.1-lru-gen v2-6.12 v2-6.12-no-lru-gen
  tests/vm/run.sh build/debian systemd-bookworm systemd-trixie
else
  echo "skipped: the guests' files must be owned by root (run as root)"
fi
