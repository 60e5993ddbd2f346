"""Counts that do not depend on the machine: user-space instructions and system
calls per request, and memory per idle keep-alive connection.

Each server is started afresh for every count, under callgrind or strace, and
driven with N1 and then (in a new run) N2 keep-alive requests by httpload; the
difference of the two counts divided by N2 - N1 is the cost of one request,
with start-up, shutdown and the tools' own work left out. Everything the
server's process does is counted, every thread of it.
"""

import os
import re
import signal
import socket
import subprocess
import time

from procstat import rss_anon_kib


class Server:
    """How to start one server: its name, command, environment and port."""

    def __init__(self, name, argv, port, env=None):
        self.name, self.argv, self.port = name, list(argv), port
        self.env = dict(os.environ, **(env or {}))


def wait_listening(port, proc=None, timeout=120):
    # Read off the kernel's socket table, not by connecting: a probe would be
    # counted with the requests, and how many there were depends on timing.
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise SystemExit("server exited before listening (status %d)" % proc.returncode)
        out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port],
                             capture_output=True, text=True).stdout
        if out.strip():
            return
        time.sleep(0.1)
    raise SystemExit("nothing listens on port %d after %ds" % (port, timeout))


def drive(httpload, port, path, requests, conns):
    out = subprocess.run([httpload, "--base", "http://127.0.0.1:%d" % port, "--path", path,
                          "--concurrency", str(conns), "--requests", str(requests)],
                         capture_output=True, text=True, timeout=900)
    m = re.search(r"ops (\d+) .* failures (\d+)", out.stdout)
    if out.returncode != 0 or not m or int(m.group(1)) != requests or int(m.group(2)) != 0:
        raise SystemExit("httpload on port %d: %s%s" % (port, out.stdout, out.stderr))


def stop(proc, pid, timeout=120):
    os.kill(pid, signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise SystemExit("pid %d did not stop on SIGTERM" % pid)


def traced_pid(tracer):
    """The process that a tool started (strace forks; valgrind does not)."""
    for _ in range(600):
        kids = subprocess.run(["pgrep", "-P", str(tracer.pid)], capture_output=True,
                              text=True).stdout.split()
        if kids:
            return int(kids[0])
        time.sleep(0.1)
    raise SystemExit("strace started nothing")


def run_under(tool_argv, server, work, tag, requests, httpload, path, conns, forks):
    log = open(os.path.join(work, "%s.log" % tag), "w")
    proc = subprocess.Popen(tool_argv + server.argv, env=server.env, stdout=log, stderr=log)
    try:
        wait_listening(server.port, proc)
        # Not a single request before this one: what the first request costs
        # beyond the others (first use of code and caches) is in both runs.
        drive(httpload, server.port, path, requests, conns)
        stop(proc, traced_pid(proc) if forks else proc.pid)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()


def callgrind(server, work, requests, **kw):
    """Instructions the server's process ran, and the file with their profile."""
    out = os.path.join(work, "callgrind.%s.%d" % (server.name, requests))
    run_under(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out],
              server, work, "callgrind.%s.%d" % (server.name, requests), requests,
              forks=False, **kw)
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1]), out
    raise SystemExit("no totals in " + out)


def strace_counts(server, work, requests, **kw):
    """System calls of the server's process and its threads, by name."""
    out = os.path.join(work, "strace.%s.%d" % (server.name, requests))
    run_under(["strace", "-f", "-c", "-o", out], server, work,
              "strace.%s.%d" % (server.name, requests), requests, forks=True, **kw)
    counts = {}
    with open(out) as f:
        lines = f.read().splitlines()
    header = next(l for l in lines if "calls" in l and "syscall" in l)
    # The columns are right-aligned under their headings; a total has no
    # time per call, so splitting on blanks would misplace its numbers.
    calls_end = header.index("calls") + len("calls")
    name_at = header.index("syscall")
    for line in lines[lines.index(header) + 1:]:
        if not line.strip() or line.startswith("-"):
            continue
        name = line[name_at:].strip()
        if name != "total":
            counts[name] = int(line[:calls_end].split()[-1])
    return counts


def profile(path, inclusive):
    """Instructions by function from callgrind_annotate."""
    out = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100",
                          "--inclusive=" + ("yes" if inclusive else "no"), path],
                         capture_output=True, text=True, check=True).stdout
    costs = {}
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+) \([\s\d.]+%\)\s+(.*?)(?: \[[^\]]*\])?$", line)
        if not m or m.group(2) == "PROGRAM TOTALS":
            continue
        where = m.group(2)
        # file:function; the file is left out of the report. A function whose
        # code comes from several files (inlined from headers) is listed once
        # per file: its own costs add up, while each inclusive cost already
        # holds the calls made from the others, so the largest is taken.
        fn = where.split(":", 1)[1] if ":" in where and not where.startswith(":") else where
        cost = int(m.group(1).replace(",", ""))
        costs[fn] = max(costs.get(fn, 0), cost) if inclusive else costs.get(fn, 0) + cost
    return costs


def short(fn, width=96):
    fn = re.sub(r"boost::asio::", "asio::", fn)
    fn = re.sub(r"boost::beast::", "beast::", fn)
    fn = re.sub(r"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
                "std::string", fn)
    return fn if len(fn) <= width else fn[:width - 3] + "..."


def print_profile(name, f1, f2, n1, n2, top):
    for inclusive in (False, True):
        a, b = profile(f1, inclusive), profile(f2, inclusive)
        per = {fn: (b.get(fn, 0) - a.get(fn, 0)) / (n2 - n1) for fn in set(a) | set(b)}
        rows = sorted(per.items(), key=lambda kv: -kv[1])[:top]
        print("  %s, instructions per request by function (%s):"
              % (name, "inclusive" if inclusive else "self"))
        for fn, v in rows:
            print("    %9.0f  %s" % (v, short(fn)))


def idle_memory(server, work, path, marker, conns):
    """Anonymous resident memory per idle keep-alive connection, in bytes: the
    growth from conns to 2 * conns connections, each idle after one request,
    divided by conns. The first conns take the one-time growth (descriptor
    tables, the allocator's first runs), so only what a connection keeps stays."""
    log = open(os.path.join(work, "memory.%s.log" % server.name), "w")
    proc = subprocess.Popen(server.argv, env=server.env, stdout=log, stderr=log)
    socks = []
    try:
        wait_listening(server.port, proc)
        pid = proc.pid

        def open_idle(n):
            batch = []
            for _ in range(n):
                s = socket.create_connection(("127.0.0.1", server.port))
                s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                batch.append(s)
            for s in batch:
                data = b""
                while marker not in data:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise SystemExit("%s closed an idle connection" % server.name)
                    data += chunk
            socks.extend(batch)
            time.sleep(1)
            return rss_anon_kib(pid)

        first = open_idle(conns)
        second = open_idle(conns)
        return (second - first) * 1024 / conns
    finally:
        for s in socks:
            s.close()
        if proc.poll() is None:
            stop(proc, proc.pid)
        log.close()


def report(ours, theirs, work, httpload, path, n1, n2, conns, idle_path, idle_marker,
           idle_conns, top=25):
    """Counts both servers and prints the table, ours against theirs."""
    kw = dict(httpload=httpload, path=path, conns=conns)
    instr, calls, files = {}, {}, {}
    for s in (ours, theirs):
        (i1, f1), (i2, f2) = callgrind(s, work, n1, **kw), callgrind(s, work, n2, **kw)
        instr[s.name] = (i2 - i1) / (n2 - n1)
        files[s.name] = (f1, f2)
        c1, c2 = strace_counts(s, work, n1, **kw), strace_counts(s, work, n2, **kw)
        calls[s.name] = {k: (c2.get(k, 0) - c1.get(k, 0)) / (n2 - n1) for k in set(c1) | set(c2)}
    memory = {}
    if idle_conns > 0:
        for s in (ours, theirs):
            memory[s.name] = idle_memory(s, work, idle_path, idle_marker, idle_conns)

    a, b = ours.name, theirs.name
    print("counts per request (%s, requests %d and %d over %d keep-alive connections, differenced):"
          % (path, n1, n2, conns))
    print("  %-34s %12s %12s %8s" % ("", a, b, "ratio"))
    print("  %-34s %12.0f %12.0f %8.2f" % ("user-space instructions", instr[a], instr[b],
                                            instr[a] / instr[b]))
    ca, cb = sum(calls[a].values()), sum(calls[b].values())
    print("  %-34s %12.2f %12.2f %8.2f" % ("system calls", ca, cb, ca / cb))
    if memory:
        print("  %-34s %12.0f %12.0f %8.2f" % ("bytes per idle keep-alive connection",
                                                memory[a], memory[b], memory[a] / memory[b]
                                                if memory[b] else float("nan")))
    for s in (a, b):
        print("  %s system calls per request: %s" % (s, ", ".join(
            "%s %.2f" % kv for kv in sorted(calls[s].items(), key=lambda kv: -kv[1])
            if abs(kv[1]) >= 0.01)))
    if os.environ.get("PROFILE") == "1":
        for s in (a, b):
            print_profile(s, *files[s], n1, n2, top)
