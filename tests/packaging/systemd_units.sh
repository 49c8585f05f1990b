#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and has systemd check the units
# there: the service's ExecStart names that prefix's binary, which exists, and
# the manual page named in Documentation= is found. The service runs ramsweep
# through `ramsweep-plan --run`, so that each run leaves in the journal what it
# evicted. systemd-analyze reports a
# misspelt key only as a message and still exits 0, so any message fails.
# Exit 77 (skipped) where systemd-analyze is missing.
# Usage: systemd_units.sh <build dir>
set -euo pipefail
build_dir=$1

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (it comes with systemd)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/usr" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
units=("$work/usr/lib/systemd/system/ramsweep.service" "$work/usr/lib/systemd/system/ramsweep.timer")
exec_start=$(sed -n 's/^ExecStart=//p' "${units[0]}")
if [ "$exec_start" != "$work/usr/bin/ramsweep-plan --run" ]; then
  echo "ramsweep.service: ExecStart=$exec_start, expected $work/usr/bin/ramsweep-plan --run"
  exit 1
fi
status=0
messages=$(MANPATH="$work/usr/share/man" systemd-analyze verify "${units[@]}" 2>&1) || status=$?
echo "systemd-analyze verify ramsweep.service ramsweep.timer: exit $status"
[ -z "$messages" ] || printf '%s\n' "$messages"
[ "$status" -eq 0 ] && [ -z "$messages" ]
