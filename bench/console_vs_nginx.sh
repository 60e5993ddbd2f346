#!/usr/bin/env bash
# Fetches the same small page through panelproxy and through nginx as a
# reverse proxy (upstream keep-alive on), both in front of one upstream nginx,
# alternating the two; who goes first changes every round. Each proxy is
# pinned to core 0; the load generator and the upstream share core 1. Prints
# the proxy's CPU per request, throughput and latency, and panelproxy's
# resident memory at idle. Bounded: every load run stops by itself.
#
# CONTROL=1 puts a second, identical nginx proxy where panelproxy would be:
# what the two then differ by is this machine's noise, not either program.
#
# COUNT=1 counts instead of timing, so the figures do not depend on the
# machine (see bench/counting.py): each proxy's user-space instructions and
# system calls per request, N1 and N2 keep-alive requests over CONNS_COUNT
# connections differenced, and bytes of memory per idle keep-alive client
# connection. The upstream is not counted; the nginx proxy then runs as a
# single process (master_process off) so that one process holds all of its
# work. PROFILE=1 adds each proxy's costliest functions per request.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

N1=${N1:-2000}
N2=${N2:-12000}
CONNS_COUNT=${CONNS_COUNT:-4}
IDLE_CONNS=${IDLE_CONNS:-1000}
ROUNDS=${ROUNDS:-6}
DURATION=${DURATION:-8}

chmod 755 "$work"
mkdir -p "$work/root"
head -c 1536 /dev/urandom | base64 -w 76 > "$work/root/index.html"
chmod -R a+rX "$work/root"

up_port=18491
pp_port=18492
nx_port=18493

nginx_conf() {  # name, body[, master_process]
  mkdir -p "$work/$1"
  cat > "$work/$1/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process ${3:-on};
error_log $work/$1/error.log;
pid $work/$1/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  types { text/html html; }
  $2
}
CONF
}
nginx_conf upstream "server { listen 127.0.0.1:$up_port; root $work/root; }"
proxy_conf() {  # name, port[, master_process]
  nginx_conf "$1" "upstream web { server 127.0.0.1:$up_port; keepalive 64; }
  server {
    listen 127.0.0.1:$2;
    location / {
      proxy_pass http://web;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }" "${3:-on}"
}
proxy_conf proxy $nx_port "$([ "${COUNT:-}" = 1 ] && echo off || echo on)"

# The node's address, as the tailscale CLI would print it.
printf '#!/bin/sh\necho 100.64.0.1\n' > "$work/tailscale"
chmod 755 "$work/tailscale"

taskset -c 1 nginx -p "$work/upstream" -c "$work/upstream/nginx.conf" &
pids+=($!)
if [ "${COUNT:-}" = 1 ]; then
  python3 - "$work" "$bin" "$pp_port" "$nx_port" "$up_port" "$N1" "$N2" "$CONNS_COUNT" "$IDLE_CONNS" <<'PY'
import sys
sys.path.insert(0, "bench")
from counting import Server, report, wait_listening

work, bin_dir, pp_port, nx_port, up_port = sys.argv[1:6]
n1, n2, conns, idle = map(int, sys.argv[6:10])
pp = Server("panelproxy", [bin_dir + "/panelproxy"], int(pp_port),
            {"ALLOW_LOCAL_ADMIN": "true", "DEVICE_WEB_LISTEN_ADDR": "127.0.0.1:" + pp_port,
             "TAILSCALE_HTTP_PROXY_URL": "http://127.0.0.1:" + up_port,
             "TAILSCALE_CLI": work + "/tailscale"})
nx = Server("nginx", ["nginx", "-p", work + "/proxy", "-c", work + "/proxy/nginx.conf"],
            int(nx_port))
wait_listening(int(up_port))
with open(work + "/root/index.html", "rb") as f:
    tail = f.read()[-24:]  # the answer has arrived whole once its last bytes have
report(pp, nx, work, bin_dir + "/httpload", "/index.html", n1, n2, conns,
       "/index.html", tail, idle)
PY
  exit 0
fi
taskset -c 0 nginx -p "$work/proxy" -c "$work/proxy/nginx.conf" &
pids+=($!)
if [ "${CONTROL:-}" = 1 ]; then
  ours=nginx-b
  proxy_conf control $pp_port
  taskset -c 0 nginx -p "$work/control" -c "$work/control/nginx.conf" &
  pids+=($!)
  sleep 1
  pp_pid=$(pgrep -P "$(cat "$work/control/nginx.pid")" nginx | head -1)
else
  ours=panelproxy
  ALLOW_LOCAL_ADMIN=true DEVICE_WEB_LISTEN_ADDR=127.0.0.1:$pp_port \
  TAILSCALE_HTTP_PROXY_URL=http://127.0.0.1:$up_port TAILSCALE_CLI="$work/tailscale" \
    taskset -c 0 "$bin/panelproxy" 2> "$work/panelproxy.log" &
  pids+=($!); pp_pid=$!
  sleep 1
fi
nx_pid=$(pgrep -P "$(cat "$work/proxy/nginx.pid")" nginx | head -1)

python3 - "$ours" "$pp_pid" "$nx_pid" "$pp_port" "$nx_port" "$ROUNDS" "$DURATION" <<'PY'
import os, re, subprocess, sys, statistics
sys.path.insert(0, "bench")
from procstat import cpu_seconds as cpu, rss_kib, wrk_ms as to_ms

ours, pp_pid, nx_pid, pp_port, nx_port, rounds, duration = sys.argv[1:]
proxies = {ours: (int(pp_pid), int(pp_port)), "nginx": (int(nx_pid), int(nx_port))}
rounds, duration = int(rounds), int(duration)


idle_before = rss_kib(int(pp_pid))
# An unmeasured warm-up of each: the first seconds open the upstream
# connections and fill the allocators' caches.
for name, (pid, port) in proxies.items():
    subprocess.run(["taskset", "-c", "1", "wrk", "-t1", "-c16", "-d2s", "http://127.0.0.1:%d/index.html" % port],
                   capture_output=True, timeout=40)
runs = {name: [] for name in proxies}
for r in range(rounds):
    # Who goes first changes every round.
    for name, (pid, port) in list(proxies.items())[::1 if r % 2 == 0 else -1]:
        c0 = cpu(pid)
        out = subprocess.run(["taskset", "-c", "1", "wrk", "-t1", "-c16", "-d%ds" % duration,
                              "--latency", "http://127.0.0.1:%d/index.html" % port],
                             capture_output=True, text=True, timeout=duration + 30).stdout
        c1 = cpu(pid)
        if not re.search(r"^\s+99%\s+\S+", out, re.M) or "Non-2xx" in out:
            sys.exit("%s: unexpected wrk output:\n%s" % (name, out))
        reqs = int(re.search(r"(\d+) requests in", out).group(1))
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
        runs[name].append(((c1 - c0) / reqs * 1e6, rps, p99))
        print("round %d %-10s cpu/req %6.1f us  %8.0f req/s  p99 %6.2f ms"
              % (r + 1, name, *runs[name][-1]))

med = {n: [statistics.median(x[i] for x in v) for i in range(3)] for n, v in runs.items()}
print()
print("median      cpu/req (us)   req/s     p99 (ms)")
for n, (c, q, p) in med.items():
    print("%-10s  %10.1f  %9.0f  %9.2f" % (n, c, q, p))
cpu_ratio = med[ours][0] / med["nginx"][0]
p99_ratio = med[ours][2] / med["nginx"][2]
print()
# A round's two runs are seconds apart: the spread of their ratios shows how
# much the comparison moves from one round to the next.
print("p99 ratio of each round: " + " ".join(
    "%.2f" % (a[2] / b[2]) for a, b in zip(runs[ours], runs["nginx"])))
print("CPU per request, %s / nginx: %.2f (aim <= 1.5)" % (ours, cpu_ratio))
print("p99 latency, %s / nginx:     %.2f (aim <= 1.0)" % (ours, p99_ratio))
print("%s resident memory: idle at start %d KiB, idle after load %d KiB (aim < 8192)"
      % (ours, idle_before, rss_kib(int(pp_pid))))
PY
