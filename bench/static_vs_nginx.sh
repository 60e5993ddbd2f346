#!/usr/bin/env bash
# Serves the same small asset and the same 1 GiB file from meshwarden's static
# handler and from nginx, alternating the two, each server pinned to core 0 and
# the load generators to core 1. Prints CPU per request, throughput, latency,
# large-file rate and CPU per GiB, and resident memory at idle and per idle
# keep-alive connection. Both servers write their access log to a file, as
# they would in use (nginx's through a 64 KiB buffer, as meshwarden's logger
# also writes many records at once). The small-asset rounds come first and
# the large downloads after them: right after gigabytes of downloads the
# machine is busy for a while (page cache and memory upkeep), which penalised
# whichever server was measured next. Bounded: every load run stops by itself.
#
# COUNT=1 counts instead of timing, so the figures do not depend on the
# machine (see bench/counting.py): user-space instructions and system calls
# per small-asset request, N1 and N2 keep-alive requests over CONNS_COUNT
# connections differenced, and bytes of memory per idle keep-alive connection.
# nginx then runs as a single process (master_process off) so that one
# process holds all of its work. PROFILE=1 adds each server's costliest
# functions per request, self and inclusive.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

N1=${N1:-2000}
N2=${N2:-12000}
CONNS_COUNT=${CONNS_COUNT:-4}
IDLE_CONNS=${IDLE_CONNS:-1000}
ROUNDS=${ROUNDS:-4}  # even, so each server goes first equally often
DURATION=${DURATION:-8}
CONNS=${CONNS:-2000}
ulimit -n 65536 2>/dev/null || ulimit -n 8192

chmod 755 "$work"
root="$work/content"
mkdir -p "$root/assets"
printf '<!doctype html><title>bench</title>\n' > "$root/index.html"
head -c 2048 /dev/urandom | base64 -w 76 | head -c 2048 > "$root/assets/app.js"
if [ "${COUNT:-}" != 1 ]; then
  head -c $((1024*1024*1024)) /dev/urandom > "$root/assets/big.bin"
fi
chmod -R a+rX "$root"
sync  # the big file's writeback is not left to the first measured round

mw_port=18481
nx_port=18482
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process $([ "${COUNT:-}" = 1 ] && echo off || echo on);
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 16384; }
http {
  access_log $work/nginx/logs/access.log combined buffer=64k flush=1s;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65s;
  keepalive_requests 1000000;
  types { text/javascript js; text/html html; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$nx_port;
    root $root;
  }
}
CONF

if [ "${COUNT:-}" = 1 ]; then
  python3 - "$work" "$bin" "$root" "$mw_port" "$nx_port" "$N1" "$N2" "$CONNS_COUNT" "$IDLE_CONNS" <<'PY'
import sys
sys.path.insert(0, "bench")
from counting import Server, report

work, bin_dir, root, mw_port, nx_port = sys.argv[1:6]
n1, n2, conns, idle = map(int, sys.argv[6:10])
mw = Server("meshwarden", [bin_dir + "/meshwarden"], int(mw_port),
            {"MANAGER_LISTEN_ADDR": "127.0.0.1:" + mw_port, "CONTENT_ROOT": root,
             "ALLOW_LOCAL_ADMIN": "true"})
nx = Server("nginx", ["nginx", "-p", work + "/nginx", "-c", work + "/nginx/nginx.conf"],
            int(nx_port))
report(mw, nx, work, bin_dir + "/httpload", "/assets/app.js", n1, n2, conns,
       "/index.html", b"bench</title>", idle)
PY
  exit 0
fi

MANAGER_LISTEN_ADDR=127.0.0.1:$mw_port CONTENT_ROOT="$root" ALLOW_LOCAL_ADMIN=true \
  taskset -c 0 "$bin/meshwarden" > "$work/meshwarden.log" &
pids+=($!); mw_pid=$!
taskset -c 0 nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
sleep 1
nx_pid=$(pgrep -P "$(cat "$work/nginx/nginx.pid")" nginx | head -1)
[ -n "$nx_pid" ] || nx_pid=$(cat "$work/nginx/nginx.pid")

python3 - "$mw_pid" "$nx_pid" "$mw_port" "$nx_port" "$ROUNDS" "$DURATION" "$CONNS" <<'PY'
import os, re, socket, subprocess, sys, time, statistics
sys.path.insert(0, "bench")
from procstat import cpu_seconds as cpu, rss_kib, wrk_ms as to_ms

mw_pid, nx_pid, mw_port, nx_port, rounds, duration, conns = sys.argv[1:]
servers = {"meshwarden": (int(mw_pid), int(mw_port)), "nginx": (int(nx_pid), int(nx_port))}
rounds, duration, conns = int(rounds), int(duration), int(conns)


idle = {name: rss_kib(pid) for name, (pid, _) in servers.items()}
small = {name: [] for name in servers}
large = {name: [] for name in servers}
for r in range(rounds):
    # Who goes first changes every round.
    for name, (pid, port) in list(servers.items())[::1 if r % 2 == 0 else -1]:
        c0 = cpu(pid)
        out = subprocess.run(["taskset", "-c", "1", "wrk", "-t1", "-c32", "-d%ds" % duration,
                              "--latency", "http://127.0.0.1:%d/assets/app.js" % port],
                             capture_output=True, text=True, timeout=duration + 30).stdout
        c1 = cpu(pid)
        if not re.search(r"^\s+99%\s+\S+", out, re.M):
            sys.exit("%s: unexpected wrk output:\n%s" % (name, out))
        reqs = int(re.search(r"(\d+) requests in", out).group(1))
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
        small[name].append(((c1 - c0) / reqs * 1e6, rps, p99))
        print("round %d %-10s cpu/req %6.2f us  %8.0f req/s  p99 %5.2f ms" % (r + 1, name, *small[name][-1]))
for r in range(rounds):
    # Download by download in turn (m, n, m, n, m, n), the first server
    # alternating by round as in the small-asset rounds.
    order = list(servers.items())[::1 if r % 2 == 0 else -1]
    for name, (pid, port) in [kv for _ in range(3) for kv in order]:
        c0 = cpu(pid)
        out = subprocess.run(["taskset", "-c", "1", "curl", "-s", "-o", "/dev/null", "-w",
                              "%{speed_download} %{size_download}",
                              "http://127.0.0.1:%d/assets/big.bin" % port],
                             capture_output=True, text=True, timeout=300).stdout.split()
        c1 = cpu(pid)
        size = int(out[1])
        assert size == 1 << 30, size
        large[name].append((float(out[0]) / (1 << 20), (c1 - c0) / (size / (1 << 30))))

per_conn = {}
for name, (pid, port) in servers.items():
    before = rss_kib(pid)
    socks = []
    for i in range(conns):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
        socks.append(s)
    for s in socks:
        data = b""
        while b"bench</title>" not in data:
            data += s.recv(4096)
    time.sleep(1)
    after = rss_kib(pid)
    per_conn[name] = (after - before) / conns
    for s in socks:
        s.close()
    time.sleep(1)

def med(values, i):
    return statistics.median(v[i] for v in values)

m, n = "meshwarden", "nginx"
print("small asset (2 KiB, wrk -c32, %d rounds of %ds, median):" % (rounds, duration))
print("  %-22s %12s %12s %8s" % ("", "meshwarden", "nginx", "ratio"))
for label, i in (("server CPU us/request", 0), ("requests/s", 1), ("p99 latency ms", 2)):
    a, b = med(small[m], i), med(small[n], i)
    print("  %-22s %12.2f %12.2f %8.2f" % (label, a, b, a / b))
print("large file (1 GiB, curl, %d rounds of 3 downloads, median):" % rounds)
for label, i in (("MiB/s", 0), ("server CPU s/GiB", 1)):
    a, b = med(large[m], i), med(large[n], i)
    print("  %-22s %12.2f %12.2f %8.2f" % (label, a, b, a / b if b else float("nan")))
print("memory:")
print("  %-22s %12.0f %12.0f" % ("idle RSS KiB", idle[m], idle[n]))
print("  %-22s %12.2f %12.2f   (%d idle keep-alive connections)" % ("KiB per idle conn", per_conn[m], per_conn[n], conns))
PY
