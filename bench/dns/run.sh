#!/usr/bin/env bash
# Cached answers per second and latency of the mesh DNS stub against dnsmasq serving the same
# names, measured with dnsperf in one run inside a throwaway network namespace (needs root).
#
#   bash bench/dns/run.sh            # BUILD_DIR=build, 10 s per throughput run
#   DURATION=20 NAMES=5000 bash bench/dns/run.sh
#
# dnsmasq on 127.0.0.1:53 answers NAMES local host records; the stub on 127.0.0.153:53 forwards
# to it and, after one warm-up pass, answers every query from its cache. Both get the same
# query file and the same dnsperf settings: first at full speed (queries per second), then at a
# fixed rate below both maxima with every latency recorded (p50, p99, p99.9, max).
# Goal: the stub at least 1.5 times dnsmasq's rate, with a lower tail latency.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${BUILD_DIR:-build}
DURATION=${DURATION:-10}
NAMES=${NAMES:-1000}
CLIENTS=${CLIENTS:-16}
THREADS=${THREADS:-4}
OUTSTANDING=${OUTSTANDING:-200}
LAT_SECONDS=${LAT_SECONDS:-5}
STUB_WORKERS=${STUB_WORKERS:-0}

for tool in dnsperf dnsmasq ip; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root for its network namespace" >&2; exit 1; }

if [ ! -x "$BUILD/bench/dns/dns_stub_bench" ]; then
  BUILD_DIR=$BUILD bash scripts/build.sh >/dev/null
fi
STUB_BIN=$BUILD/bench/dns/dns_stub_bench

NS=vdnsbench$$
WORK=$(mktemp -d /tmp/vover-dnsbench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$NS"
ip -n "$NS" link set lo up
inns() { ip netns exec "$NS" "$@"; }

# The same names for both servers.
: >"$WORK/hosts"
: >"$WORK/queries"
for i in $(seq 1 "$NAMES"); do
  printf '10.%d.%d.%d name%d.bench.example\n' $((i / 65536 % 256)) $((i / 256 % 256)) $((i % 256)) "$i" >>"$WORK/hosts"
  printf 'name%d.bench.example A\n' "$i" >>"$WORK/queries"
done

# Started with `ip netns exec` directly (not through a shell function), so $! is the server.
ip netns exec "$NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --addn-hosts="$WORK/hosts" --local=/bench.example/ --local-ttl=3600 --cache-size=10000 \
  --listen-address=127.0.0.1 --bind-interfaces --port=53 --user=root --pid-file= \
  >"$WORK/dnsmasq.log" 2>&1 &
PIDS+=($!)
DNSMASQ_PID=$!
ip netns exec "$NS" "$STUB_BIN" 127.0.0.153:53 127.0.0.1:53 "$STUB_WORKERS" >"$WORK/stub.log" 2>&1 &
PIDS+=($!)
STUB_PID=$!

for _ in $(seq 1 100); do
  grep -q '^ready' "$WORK/stub.log" 2>/dev/null && break
  sleep 0.05
done
grep -q '^ready' "$WORK/stub.log" || { echo "stub did not start:"; cat "$WORK/stub.log"; exit 1; }
sleep 0.3

# Warm both caches: every name once.
inns dnsperf -s 127.0.0.1 -d "$WORK/queries" -n 1 >/dev/null
inns dnsperf -s 127.0.0.153 -d "$WORK/queries" -n 1 >/dev/null

field() { sed -n "s/^ *$1 *//p" "$2" | head -1; }

throughput() {  # server label
  local out=$WORK/tp-$2.txt
  inns dnsperf -s "$1" -d "$WORK/queries" -l "$DURATION" -c "$CLIENTS" -T "$THREADS" \
    -q "$OUTSTANDING" >"$out" 2>&1
  QPS[$2]=$(field 'Queries per second:' "$out")
  LOST[$2]=$(field 'Queries lost:' "$out")
  AVG[$2]=$(field 'Average Latency (s):' "$out")
}

latency() {  # server label rate
  local out=$WORK/lat-$2.txt
  inns dnsperf -s "$1" -d "$WORK/queries" -l "$LAT_SECONDS" -c "$CLIENTS" -T "$THREADS" \
    -q "$OUTSTANDING" -Q "$3" -v >"$out" 2>&1
  # Lines "> NOERROR name A 0.000123": the last field is the latency in seconds.
  PCT[$2]=$(awk '/^> /{print $NF}' "$out" | sort -g | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "no samples"; exit }
      i50 = int(NR * 0.50); i99 = int(NR * 0.99); i999 = int(NR * 0.999)
      if (i50 < 1) i50 = 1; if (i99 < 1) i99 = 1; if (i999 < 1) i999 = 1
      printf "%d %.1f %.1f %.1f %.1f\n", NR, v[i50] * 1e6, v[i99] * 1e6, v[i999] * 1e6, v[NR] * 1e6
    }')
}

declare -A QPS LOST AVG PCT
throughput 127.0.0.1 dnsmasq
throughput 127.0.0.153 stub

# A rate both can serve: 60 % of the slower one's maximum.
min_qps=$(awk -v a="${QPS[dnsmasq]}" -v b="${QPS[stub]}" 'BEGIN { m = a < b ? a : b; printf "%d", m * 0.6 }')
latency 127.0.0.1 dnsmasq "$min_qps"
latency 127.0.0.153 stub "$min_qps"

kill -TERM "$STUB_PID"
wait "$STUB_PID" 2>/dev/null || true
STUB_RSS=$(sed -n 's/^rss *//p' "$WORK/stub.log")

echo
echo "DNS cached answers: $NAMES names, dnsperf -c $CLIENTS -T $THREADS -q $OUTSTANDING, ${DURATION}s per run, $(nproc) CPUs"
printf '%-8s %14s %22s %34s\n' server 'queries/s' 'lost' 'avg latency s (min, max)'
for s in dnsmasq stub; do
  printf '%-8s %14s %22s %34s\n' "$s" "${QPS[$s]}" "${LOST[$s]}" "${AVG[$s]}"
done
echo
echo "Latency at $min_qps queries/s for ${LAT_SECONDS}s (microseconds):"
printf '%-8s %10s %10s %10s %10s %10s\n' server samples p50 p99 p99.9 max
for s in dnsmasq stub; do
  # shellcheck disable=SC2086
  printf '%-8s %10s %10s %10s %10s %10s\n' "$s" ${PCT[$s]}
done
echo
echo "stub resident memory after the run:$STUB_RSS"

ratio=$(awk -v a="${QPS[stub]}" -v b="${QPS[dnsmasq]}" 'BEGIN { printf "%.2f", a / b }')
p99_stub=$(echo "${PCT[stub]}" | awk '{print $3}')
p99_dm=$(echo "${PCT[dnsmasq]}" | awk '{print $3}')
verdict=$(awk -v r="$ratio" -v s="$p99_stub" -v d="$p99_dm" 'BEGIN { print (r >= 1.5 && s < d) ? "met" : "NOT met" }')
echo "stub/dnsmasq rate: ${ratio}x; p99 stub ${p99_stub} us vs dnsmasq ${p99_dm} us; goal (>= 1.5x, lower p99): $verdict"
