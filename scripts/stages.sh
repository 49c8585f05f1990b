# Sourced by scripts/test.sh: `stage NAME` starts a timed stage and ends the
# one before; when the command exits, passing or not, it prints every stage
# with its wall time, the stage it stopped in marked as failed, and the load
# average at the start and at the end (the times mean little without it).
stage_rows=()
stage_name=
stage_started=0
stages_load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"

stage_minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

stage_end() { # RESULT
  [ -n "$stage_name" ] || return 0
  stage_rows+=("| $stage_name | $(stage_minutes $((SECONDS - stage_started))) | $1 |")
  stage_name=
}

stage() { # NAME
  stage_end ok
  stage_name=$1
  stage_started=$SECONDS
  echo "=== $1"
}

stage_table() {
  local status=$?
  if [ "$status" -eq 0 ]; then stage_end ok; else stage_end "failed (exit $status)"; fi
  echo "=== stages"
  echo "| stage | wall time (m:ss) | result |"
  echo "|---|---|---|"
  printf '%s\n' "${stage_rows[@]}"
  echo "| all | $(stage_minutes "$SECONDS") | load average $stages_load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end |"
  return "$status"
}
trap stage_table EXIT
