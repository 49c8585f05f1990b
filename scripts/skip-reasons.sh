#!/usr/bin/env bash
# Prints every test that the last ctest run in a build directory skipped, with
# the reason its GTEST_SKIP() (or a script's "SKIP:" line) gave, from <build>/Testing/Temporary/LastTest.log:
# ctest itself says only "Skipped", which hides why a real-kernel test did not run.
#
#   scripts/skip-reasons.sh build/default
set -euo pipefail

log="${1:?usage: $0 <build directory>}/Testing/Temporary/LastTest.log"
if [ ! -r "$log" ]; then
  echo "skip-reasons: no $log (no ctest run there yet)" >&2
  exit 0
fi

awk '
  # "12/187 Test: Suite.Name  # GetParam() = X"
  /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); sub(/  # .*/, ""); test = $0; next }
  # gtest: "file.cpp:57: Skipped", the reason on the following lines, then "[  SKIPPED ] Name (n ms)".
  /: Skipped$/ { collecting = 1; reason = ""; next }
  collecting && /^\[  SKIPPED \] / {
    collecting = 0
    sub(/[ \t\n]+$/, "", reason)
    printf "  %s: %s\n", test, (reason == "" ? "(no reason given)" : reason)
    count++
    next
  }
  collecting { reason = (reason == "" ? $0 : reason " / " $0); next }
  # The packaging scripts (tests/packaging/*.sh): one "SKIP: reason" line, exit 77.
  /^SKIP: / { printf "  %s: %s\n", test, substr($0, 7); count++; next }
  END { printf "%d test(s) skipped\n", count + 0 }
' "$log"
