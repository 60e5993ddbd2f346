#!/usr/bin/env bash
# parcelbay and panelproxy on a real tailnet (real tailscaled and Headscale,
# scripts/tailnet, all on loopback inside a namespace of its own), against
# what an owner of a plain Linux server would run instead:
#   receive: the phone sends 1 GiB, and 1,000 files of 4 KiB, with
#     `tailscale file cp`; from its start until the last file is in the
#     owner's folder, parcelbay (bound to an owner, receiving into the owner's
#     documents folder, each file flushed) against `tailscale file get --wait
#     --loop --conflict=rename DIR` on the gateway (which never fsyncs); the
#     receiving program's CPU and the gateway daemon's;
#   send: 1 GiB from curl through parcelbay's POST /send to the laptop, against
#     `tailscale file cp` of the same file from the gateway, with parcelbay's
#     resident memory sampled during the send;
#   console: a page of the gateway's real web client through panelproxy and
#     through nginx, both via the gateway's forward proxy: CPU per request,
#     latency and throughput;
#   profile: perf (cpu-clock samples) and strace -c of each side on reduced runs.
# Each pair alternates who goes first, ROUNDS (default 5) rounds, and beside it
# a control pair of one tool against itself shows this machine's spread: a
# pair within it is a tie. PARTS picks parts (receive_big, receive_small, send,
# console, profile); BIG_BYTES, SMALL_COUNT and DURATION (seconds of load per
# console run, default 6) shrink it. Bounded: every step stops by itself, and
# the tailnet and everything started here are stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
TARGETS=${TARGETS:-parcelbay panelproxy}
source bench/common.sh
bin="$(cd "$bin" && pwd)"

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
tn="$work/tailnet"
trap 'scripts/tailnet down "$tn" >/dev/null 2>&1 || true; cleanup' EXIT
scripts/tailnet up "$tn" --fresh --join-gateway
echo "tailscale $(scripts/tailnet ts "$tn" gateway version | head -1)," \
  "headscale $(sed -n 's/^TAILNET_HEADSCALE_VERSION=//p' "$tn/env")," \
  "path phone to gateway: $(scripts/tailnet ts "$tn" phone ping --c=5 --timeout=2s gateway 2>&1 | head -1)"
# Everything that dials the tailnet's ports runs inside its namespace.
scripts/tailnet exec "$tn" -- python3 bench/taildrop_real.py "$bin" "$work"
