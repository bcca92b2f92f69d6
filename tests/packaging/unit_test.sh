#!/usr/bin/env bash
# The systemd unit: systemd-analyze accepts it, its exposure score is 1.5
# or lower, a refused key is not restarted, a crash loop ends with the unit
# failed, the descriptor limit is raised and the clock is set first. The
# unit is checked against the agent of this tree, since /usr/bin/peerexit
# need not exist where the tests run.
#   unit_test.sh UNIT_FILE AGENT_BINARY EXIT_STATUS_HEADER
set -euo pipefail
unit=$1
agent=$2
exit_header=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

sed "s|/usr/bin/peerexit|$agent|" "$unit" > "$dir/peerexit.service"

# The manual page is checked by the package test; here the unit alone.
if ! out=$(systemd-analyze verify --man=no "$dir/peerexit.service" 2>&1); then
  echo "systemd-analyze verify failed:"
  echo "$out"
  exit 1
fi
# Verify may still warn without failing; a warning about our unit is a fault.
if grep -F "peerexit.service" <<<"$out"; then
  echo "systemd-analyze verify warns about the unit"
  exit 1
fi

report=$(systemd-analyze security --offline=true "$dir/peerexit.service" 2>&1)
score=$(sed -n 's/.*Overall exposure level for peerexit.service: \([0-9.]*\).*/\1/p' <<<"$report")
if [ -z "$score" ]; then
  echo "no exposure score in:"
  echo "$report"
  exit 1
fi
echo "exposure score: $score"
if ! awk -v s="$score" 'BEGIN { exit !(s <= 1.5) }'; then
  echo "$report" | grep -F "✗" || true
  echo "exposure $score is above 1.5"
  exit 1
fi

# The values of KEY in [SECTION], one per line (lists split at spaces).
setting() {
  awk -v sect="[$1]" -v key="$2" '
    /^\[/ { in_sect = ($0 == sect); next }
    in_sect && index($0, key "=") == 1 {
      n = split(substr($0, length(key) + 2), v, " ")
      for (i = 1; i <= n; i++) print v[i]
    }' "$unit"
}
faults=0
fault() {
  echo "$1"
  faults=$((faults + 1))
}

# The status the agent ends with when the servers refuse its key.
refused=$(sed -n 's/.*kExitKeyRefused = \([0-9]*\);.*/\1/p' "$exit_header")
[ -n "$refused" ] || fault "no kExitKeyRefused in $exit_header"
[ "$(setting Service Restart)" = on-failure ] || fault "Restart= is not on-failure"
setting Service RestartPreventExitStatus | grep -qx "$refused" ||
  fault "RestartPreventExitStatus= lacks $refused (a refused key)"
# Restarts come RestartSec= apart: the start limit must see more than one
# burst of them within its interval, or a crash loop never ends.
interval=$(setting Unit StartLimitIntervalSec)
burst=$(setting Unit StartLimitBurst)
[ -n "$interval" ] && [ "$interval" != 0 ] && [ "$interval" != infinity ] ||
  fault "no StartLimitIntervalSec= in [Unit]"
[ -n "$burst" ] && [ "$burst" -gt 0 ] || fault "no StartLimitBurst= in [Unit]"
if [ -n "$interval" ] && [ -n "$burst" ]; then
  to_s() { systemd-analyze timespan "$1" | sed -n 's/.*μs: *\([0-9]*\)$/\1/p'; }
  span_us=$(to_s "$interval")
  restart_us=$(to_s "$(setting Service RestartSec)")
  if [ -z "$span_us" ] || [ -z "$restart_us" ] || [ $((burst * restart_us)) -ge "$span_us" ]; then
    fault "StartLimitBurst=$burst restarts $(setting Service RestartSec) apart do not fit in $interval"
  fi
fi
nofile=$(setting Service LimitNOFILE)
[ -n "$nofile" ] && [ "${nofile%%:*}" -ge 65536 ] || fault "LimitNOFILE= is not at least 65536"
setting Unit After | grep -qx time-sync.target || fault "not After=time-sync.target"
if setting Unit Wants | grep -qx time-sync.target; then fault "time-sync.target is pulled in"; fi
[ "$faults" = 0 ] || exit 1
