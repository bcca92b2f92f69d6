#!/usr/bin/env bash
# The systemd unit: systemd-analyze accepts it, and its exposure score is
# 2.0 or lower. The unit is checked against the agent of this tree, since
# /usr/bin/peerexit need not exist where the tests run.
#   unit_test.sh UNIT_FILE AGENT_BINARY
set -euo pipefail
unit=$1
agent=$2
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
if ! awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
  echo "$report" | grep -F "✗" || true
  echo "exposure $score is above 2.0"
  exit 1
fi
