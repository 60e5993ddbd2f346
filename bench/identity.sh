#!/usr/bin/env bash
# GET /identity of parcelbay from 16 concurrent clients, against the same two
# LocalAPI requests (profiles/current, status) sent straight to tailsim's socket
# by the same load tool, alternating. Prints latency (median, 99th percentile),
# parcelbay's CPU per request, the connections it opened to the daemon's
# socket, and its idle resident memory. Bounded: every run stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

ROUNDS=${ROUNDS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}

sock="$work/tailscaled.sock"
build/bin/tailsim daemon --state-dir "$work/ts" --socket "$sock" \
  --proxy-listen 127.0.0.1:0 >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.1; done
printf 'tskey-auth-bench\n' | build/bin/tailscale --socket="$sock" up --auth-key=file:/dev/stdin \
  --hostname=gw >/dev/null

port=18682
ALLOW_LOCAL_ADMIN=true TAILDROP_LISTEN_ADDR="127.0.0.1:$port" TAILSCALE_SOCKET="$sock" \
TAILSCALE_IDENTITY_DIR="$work/identity" TAILDROP_APP_DATA_ROOT="$work/app" \
TAILDROP_DOCUMENTS_ROOT="$work/docs" build/bin/parcelbay 2>"$work/parcelbay.log" &
pb=$!
pids+=($pb)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/-/healthz" && break; sleep 0.1; done
sleep 1
idle=$(awk '/VmRSS/ {print $2}' /proc/$pb/status)

cpu() { awk '{print $14 + $15}' /proc/$1/stat; }
tick=$(getconf CLK_TCK)
for r in $(seq "$ROUNDS"); do
  c0=$(cpu $pb)
  svc=$(build/bin/httpload --base "http://127.0.0.1:$port" --path /identity \
    --header "X-ZP-User-ID: alice" --header "X-Requested-With: parcelbay-taildrop-request" \
    --header "Sec-Fetch-Site: same-origin" --concurrency 16 --seconds "$SECONDS_PER_RUN")
  c1=$(cpu $pb)
  conns=$(ss -xp 2>/dev/null | grep -c "pid=$pb," || true)
  direct=$(build/bin/httpload --unix "$sock" --path /localapi/v0/profiles/current \
    --path /localapi/v0/status --header "Host: local-tailscaled.sock" \
    --header "Tailscale-Cap: 142" --concurrency 16 --seconds "$SECONDS_PER_RUN")
  ops=$(echo "$svc" | awk '{print $2}')
  echo "round $r"
  echo "  parcelbay /identity : $svc"
  echo "  direct LocalAPI x2  : $direct"
  awk -v a="$svc" -v b="$direct" -v c0="$c0" -v c1="$c1" -v ops="$ops" -v t="$tick" 'BEGIN {
    split(a, x, " "); split(b, y, " ");
    printf "  ratio median %.2f, p99 %.2f; parcelbay CPU %.1f us/request\n",
      x[4] / y[4], x[6] / y[6], (c1 - c0) / t / ops * 1e6 }'
  echo "  parcelbay connections to the daemon's socket after the run: $conns"
done
echo "parcelbay idle RSS: ${idle} KiB"
