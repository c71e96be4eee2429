#!/usr/bin/env bash
# The desktop window's start-up and memory under a virtual display: for each
# run, the executable copied into a fresh folder with a fresh home starts
# under xvfb-run and dbus-run-session; the time from its start until the
# window shows more than its background colour (the page's first paint, seen
# by screenshots every ~50 ms), then, 3 s later, the resident memory of the
# application and the proportional memory (PSS) of it with its web view's
# processes. Prints each run and the medians.
#
# usage: bench/desktop_window.sh [executable (build-release/morvanex)] [runs (10)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$root/build-release/morvanex}")
runs=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/driver.sh" <<'SH'
set -u
start=$(date +%s%N)
./morvanex >/dev/null 2>&1 &
P=$!
W=
for i in $(seq 1000); do
  W=$(xdotool search --onlyvisible --name '^Morvanex$' 2>/dev/null | head -1)
  [ -n "$W" ] && break
  sleep 0.02
done
mapped=$(( ($(date +%s%N) - start) / 1000000 ))
for i in $(seq 1000); do
  n=$(import -window "$W" png:- 2>/dev/null | convert png:- -format %k info: 2>/dev/null || echo 0)
  [ "$n" -gt 1 ] && break
done
paint=$(( ($(date +%s%N) - start) / 1000000 ))
sleep 3
pss() { awk '/^Pss:/ {print $2}' /proc/$1/smaps_rollup 2>/dev/null || echo 0; }
tree() { echo $1; for c in $(pgrep -P $1); do tree $c; done; }
rss=$(awk '/^VmRSS:/ {print $2}' /proc/$P/status)
total=0
for p in $(tree $P); do total=$((total + $(pss $p))); done
echo "$mapped $paint $rss $total"
kill -TERM $P
wait $P
SH

results=()
for i in $(seq "$runs"); do
  dir="$work/run$i"
  mkdir -p "$dir/home"
  cp "$exe" "$dir/morvanex"
  sandbox=
  bwrap --unshare-all --dev-bind / / true 2>/dev/null || sandbox="WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"
  line=$(cd "$dir" && env HOME="$dir/home" MORVANEX_INSTANCE_NAME="morvanex-bench-$$" \
           MORVANEX_BASE_URL=https://127.0.0.1:9/ $sandbox \
           timeout 120 xvfb-run -a -s '-screen 0 1024x768x24' dbus-run-session -- sh "$work/driver.sh" 2>/dev/null | tail -1)
  echo "run $i: mapped ${line%% *} ms; $(echo "$line" | awk '{printf "first paint %d ms, application RSS %.1f MiB, PSS with web view %.1f MiB", $2, $3/1024, $4/1024}')"
  results+=("$line")
done
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
col() { printf '%s\n' "${results[@]}" | awk -v c="$1" '{print $c}' | median; }
echo "median of $runs: window mapped $(col 1) ms, first paint $(col 2) ms," \
  "application RSS $(awk -v k="$(col 3)" 'BEGIN {printf "%.1f", k/1024}') MiB," \
  "PSS with web view $(awk -v k="$(col 4)" 'BEGIN {printf "%.1f", k/1024}') MiB"
