#!/usr/bin/env bash
# Builds ramsweep three ways and runs the whole test suite in each: a plain
# build, AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer. Then
# memcheck over the unit tests and a bounded fuzzing run of the parsers.
# Tests that need root or a memory cgroup skip with a reason when they can't run.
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
  if [ "$preset" = default ]; then
    ctest --preset "$preset" --parallel 2
  else
    ctest --preset "$preset"
  fi
done

echo "=== memcheck: unit tests"
valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
  build/default/tests/unit/unit_tests --gtest_brief=1

if [ -x fuzz/run.sh ]; then
  echo "=== fuzz: parsers"
  fuzz/run.sh
fi
