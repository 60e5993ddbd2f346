"""Driver of bench/taildrop_real.sh (see there). Runs inside the tailnet's
network namespace, with the tailnet's env file exported; prints one line per
measurement and a summary per pair."""

import http.client
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from procstat import cpu_seconds, rss_kib, wrk_ms  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "5"))
BIG = int(os.environ.get("BIG_BYTES", str(1 << 30)))
SMALL_COUNT = int(os.environ.get("SMALL_COUNT", "1000"))
SMALL = 4096
SIZE = "1 GiB" if BIG == 1 << 30 else "%d MiB" % (BIG >> 20)
DURATION = int(os.environ.get("DURATION", "6"))
# Concurrent console requests. The daemon's forward proxy keeps at most two
# idle connections to the web client (Go's default per host): with 16 at once
# its rate falls run after run, to a third within a minute, until answers
# stall, whichever proxy is in front of it; two stay steady.
CONNS = int(os.environ.get("CONNS", "2"))
PROFILE = os.environ.get("PROFILE", "1") == "1"
PB_PORT = 18782
PP_PORT = 18492
NX_PORT = 18493
NX_B_PORT = 18494
HDR = {"X-ZP-User-ID": "owner", "X-Requested-With": "parcelbay-taildrop-request",
       "Sec-Fetch-Site": "same-origin"}
E = os.environ
TS = E["TAILNET_TAILSCALE"]
GW_SOCK, PHONE_SOCK, LAPTOP_SOCK = E["TAILNET_GATEWAY_SOCKET"], E["TAILNET_PHONE_SOCKET"], E["TAILNET_LAPTOP_SOCKET"]
GW_PID = int(E["TAILNET_GATEWAY_PID"])
GW_IP = E["TAILNET_GATEWAY_IP4"]
GW_PROXY = E["TAILNET_GATEWAY_PROXY"]
GW_INBOX = os.path.join(E["TAILNET_GATEWAY_STATEDIR"], "files")
LAPTOP_INBOX = os.path.join(E["TAILNET_LAPTOP_STATEDIR"], "files")
MIB = 1 << 20
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def wait_until(cond, timeout, step=0.002, what="a condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return
        time.sleep(step)
    raise RuntimeError("timed out waiting for " + what)


def inbox_files(base):
    """The files waiting in a daemon's Taildrop inbox (all users), partial ones too."""
    out = []
    if os.path.isdir(base):
        for user in os.listdir(base):
            d = os.path.join(base, user)
            if os.path.isdir(d):
                out += [os.path.join(d, n) for n in os.listdir(d)]
    return out


def ts(sock, *args, timeout=900, **kw):
    """The tailscale CLI of one node: what `scripts/tailnet ts DIR NODE ...` runs."""
    return subprocess.run([TS, "--socket=" + sock] + list(args), check=True, capture_output=True,
                          timeout=timeout, **kw)


def request(method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", PB_PORT, timeout=60)
    h = dict(HDR)
    h.update(headers or {})
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def in_turns(rounds, pairs, first, second):
    """Runs a pair `rounds` times, the first one first in even rounds and last
    in odd ones; prints each round; returns the two lists of results."""
    a, b = [], []
    for r in range(rounds):
        if r % 2 == 0:
            x = first()
            y = second()
        else:
            y = second()
            x = first()
        a.append(x)
        b.append(y)
        pairs(r, x, y)
    return a, b


def ratio(x, y):
    return x / y if y > 0 else float("nan")


def spread_of(ratios):
    """How far one tool against itself strays from 1 on this machine."""
    return max(abs(r - 1) for r in ratios)


def verdict(m, spread):
    if abs(m - 1) <= spread:
        return "tie (within the control's spread of %.2f)" % spread
    return "beyond the control's spread of %.2f (ours %s)" % (spread, "lower" if m < 1 else "higher")


class Tailnet:
    """What the benchmark started, so that each is ended by its pid."""

    def __init__(self, work, bin_dir):
        self.work = work
        self.bin = bin_dir
        self.procs = []
        self.pb = None
        self.identity = os.path.join(work, "identity")
        self.docs_root = os.path.join(work, "docs")
        self.docs = os.path.join(self.docs_root, "owner", "Taildrop")
        self.warm = 0

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def end(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs.remove(p)

    def close(self):
        for p in list(reversed(self.procs)):
            self.end(p)

    # parcelbay, bound to the owner "owner", receiving into docs/owner/Taildrop.
    def start_parcelbay(self):
        env = dict(os.environ, ALLOW_LOCAL_ADMIN="true", TAILDROP_LISTEN_ADDR="127.0.0.1:%d" % PB_PORT,
                   TAILSCALE_SOCKET=GW_SOCK, TAILSCALE_IDENTITY_DIR=self.identity,
                   TAILDROP_APP_DATA_ROOT=os.path.join(self.work, "app"), TAILDROP_DOCUMENTS_ROOT=self.docs_root)
        log = open(os.path.join(self.work, "parcelbay.log"), "ab")
        self.pb = self.spawn([self.bin + "/parcelbay"], env=env, stderr=log, stdout=log)
        log.close()
        try:
            wait_until(self.healthy, 20, 0.05, "parcelbay to answer")
        except RuntimeError:
            with open(os.path.join(self.work, "parcelbay.log"), "rb") as f:
                tail = f.read()[-2000:].decode(errors="replace")
            raise RuntimeError("parcelbay did not answer (exit status %s); its log ends:\n%s" % (self.pb.poll(), tail))
        status, body = request("GET", "/identity")
        ident = json.loads(body)
        if ident["state"] != "active":
            i = ident["currentIdentity"]
            status, body = request("POST", "/binding/claim", body=json.dumps(
                {"expectedProfileID": i["profileID"], "expectedUserID": i["userID"],
                 "expectedControlURL": i["controlURL"], "confirm": True}),
                headers={"Content-Type": "application/json"})
            assert status == 200, body
            ident = json.loads(request("GET", "/identity")[1])
        assert ident["state"] == "active" and ident["storageMode"] == "documents", ident

    def stop_parcelbay(self):
        self.end(self.pb)
        self.pb = None

    def healthy(self):
        try:
            return request("GET", "/-/healthz")[0] == 204
        except OSError:
            return False

    def warm_up(self, folder):
        """One small file from the phone, seen in the folder: the receiver is
        in its loop, waiting on the daemon."""
        self.warm += 1
        name = "warm-%d.txt" % self.warm
        src = os.path.join(self.work, name)
        with open(src, "wb") as f:
            f.write(b"x")
        ts(PHONE_SOCK, "file", "cp", "--update-interval=0", src, "gateway:", timeout=60)
        path = os.path.join(folder, name)
        wait_until(lambda: os.path.exists(path) and os.path.getsize(path) == 1, 30, 0.01, "the warm-up file")
        os.remove(path)
        os.remove(src)
        wait_until(lambda: not inbox_files(GW_INBOX), 30, 0.01, "the gateway's inbox to empty")


class Parcelbay:
    label = "parcelbay"
    durable = "fsynced (file and folder) before it is linked under its name"

    def __init__(self, tn):
        self.tn = tn
        self.folder = tn.docs

    def start(self):
        self.tn.start_parcelbay()
        self.tn.warm_up(self.folder)
        self.pid = self.tn.pb.pid

    def stop(self):
        self.tn.stop_parcelbay()

    def ready(self, name, size):
        # A name appears only once the file is complete and flushed.
        return os.path.exists(os.path.join(self.folder, name))


class FileGet:
    label = "file get"

    def __init__(self, tn, tag="file get"):
        self.tn = tn
        self.label = tag
        self.folder = os.path.join(tn.work, "get-" + tag.replace(" ", "-"))

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        self.p = self.tn.spawn([TS, "--socket=" + GW_SOCK, "file", "get", "--wait", "--loop", "--conflict=rename",
                                self.folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.p.pid
        self.tn.warm_up(self.folder)

    def stop(self):
        self.tn.end(self.p)

    def ready(self, name, size):
        # It writes straight under the final name and never fsyncs: complete
        # means all bytes are there.
        try:
            return os.path.getsize(os.path.join(self.folder, name)) == size
        except OSError:
            return False


def fresh_phone():
    """Logs the phone out and joins it again. Its daemon keeps every file it
    ever sent in one list and sends the whole list with each progress notice
    (to the sending CLI too), so without this each run of 1,000 files is
    slower than the one before it; logging out empties the list."""
    ts(PHONE_SOCK, "logout", timeout=60)
    subprocess.run([os.path.join(ROOT, "scripts", "tailnet"), "join", E["TAILNET_DIR"], "phone"], check=True,
                   capture_output=True, timeout=180)

    def sees_gateway():
        out = subprocess.run([TS, "--socket=" + PHONE_SOCK, "file", "cp", "--targets"], capture_output=True,
                             text=True, timeout=30).stdout
        return GW_IP in out
    wait_until(sees_gateway, 60, 0.2, "the phone to see the gateway again")


def receive_once(rcv, paths, size, fresh):
    """From the start of the phone's `tailscale file cp` until the receiver
    has every file in its folder; the receiver's and the gateway daemon's CPU
    over that time."""
    names = [os.path.basename(p) for p in paths]
    if fresh:
        fresh_phone()
    rcv.start()
    os.sync()  # the last run's unflushed pages are not written back during this one
    at = 0
    c0, d0 = cpu_seconds(rcv.pid), cpu_seconds(GW_PID)
    start = time.time()
    cp = subprocess.Popen([TS, "--socket=" + PHONE_SOCK, "file", "cp", "--update-interval=0"] + paths + ["gateway:"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    cp_done = None
    deadline = start + 900
    # A pointer along the names (which arrive in about this order), so that
    # polling costs a few stats, not one per file.
    while at < len(names):
        if time.time() > deadline:
            cp.kill()
            raise RuntimeError("%s: timed out with %d of %d files" % (rcv.label, at, len(names)))
        if cp_done is None and cp.poll() is not None:
            cp_done = time.time()
            if cp.returncode != 0:
                raise RuntimeError("file cp failed: %s" % cp.stderr.read().decode())
        while at < len(names) and rcv.ready(names[at], size):
            at += 1
        if at < len(names):
            time.sleep(0.001)
    end = time.time()
    c1, d1 = cpu_seconds(rcv.pid), cpu_seconds(GW_PID)
    if cp_done is None:
        cp.wait(60)
        cp_done = time.time()
    wait_until(lambda: not inbox_files(GW_INBOX), 60, 0.01, "the gateway's inbox to empty")
    rcv.stop()
    shutil.rmtree(rcv.folder)
    cp_took = min(cp_done, end) - start
    return {"t": end - start, "cp": cp_took, "tail": end - start - cp_took, "cpu": c1 - c0, "ts": d1 - d0}


def receive(tn, what, paths, size, aim, fresh=False):
    total = len(paths) * size
    pb, get, get_b = Parcelbay(tn), FileGet(tn), FileGet(tn, "file get B")

    def line(tag, a, b, la, lb):
        def p(r, x, y):
            print("receive %s %s round %d: %s %.2f s (phone's cp done at %.2f s), cpu %.2f s, gateway tailscaled "
                  "%.2f s | %s %.2f s (cp done at %.2f s), cpu %.2f s, gateway tailscaled %.2f s | time ratio %.2f"
                  % (what, tag, r + 1, la, x["t"], x["cp"], x["cpu"], x["ts"], lb, y["t"], y["cp"], y["cpu"],
                     y["ts"], ratio(x["t"], y["t"])), flush=True)
        return in_turns(ROUNDS, p, lambda: receive_once(a, paths, size, fresh),
                        lambda: receive_once(b, paths, size, fresh))

    ca, cb = line("control", get, get_b, "file get", "file get B")
    ours, theirs = line("pair", pb, get, "parcelbay", "file get")
    ctl = {k: [ratio(x[k], y[k]) for x, y in zip(ca, cb)] for k in ("t", "tail", "cpu", "ts")}
    med = lambda runs, k: statistics.median(x[k] for x in runs)  # noqa: E731
    rt = ratio(med(ours, "t"), med(theirs, "t"))
    rc = ratio(med(ours, "cpu"), med(theirs, "cpu"))
    rd = ratio(med(ours, "ts"), med(theirs, "ts"))
    print("receive %s summary (medians of %d rounds; %.1f MiB in all):" % (what, ROUNDS, total / MIB))
    print("  parcelbay: %.2f s end to end (%.1f MiB/s), its cpu %.2f s, gateway tailscaled cpu %.2f s"
          % (med(ours, "t"), total / med(ours, "t") / MIB, med(ours, "cpu"), med(ours, "ts")))
    print("  file get:  %.2f s end to end (%.1f MiB/s), its cpu %.2f s, gateway tailscaled cpu %.2f s"
          % (med(theirs, "t"), total / med(theirs, "t") / MIB, med(theirs, "cpu"), med(theirs, "ts")))
    print("  control, file get / file get B per round: time %s, after the cp %s, cpu %s, tailscaled cpu %s"
          % tuple(" ".join("%.2f" % v for v in ctl[k]) for k in ("t", "tail", "cpu", "ts")))
    print("  time, parcelbay / file get: %.2f (aim <= %.2f: %s), per round %s; %s"
          % (rt, aim, "met" if rt <= aim else "missed",
             " ".join("%.2f" % ratio(x["t"], y["t"]) for x, y in zip(ours, theirs)), verdict(rt, spread_of(ctl["t"]))))
    # What the receiver adds once the daemon holds the last file: copying it
    # out (and for parcelbay flushing it); the rest is the transfer itself.
    ta, tb = med(ours, "tail"), med(theirs, "tail")
    print("  after the phone's cp ended: parcelbay %.2f s, file get %.2f s, ratio %.2f, per round %s; %s"
          % (ta, tb, ratio(ta, tb), " ".join("%.2f/%.2f" % (x["tail"], y["tail"]) for x, y in zip(ours, theirs)),
             verdict(ratio(ta, tb), spread_of(ctl["tail"])) if tb > 0.05 else "too short to compare"))
    print("  receiving program's cpu, parcelbay / file get: %.2f; %s" % (rc, verdict(rc, spread_of(ctl["cpu"]))))
    print("  gateway tailscaled's cpu, with parcelbay / with file get: %.2f; %s"
          % (rd, verdict(rd, spread_of(ctl["ts"]))))
    print("  durable: parcelbay's file is %s; file get's is complete in its folder but never fsynced"
          % Parcelbay.durable, flush=True)


def big_source(work):
    src = os.path.join(work, "big.bin")
    if not os.path.exists(src):
        with open(src, "wb") as f:
            for _ in range(BIG // MIB):
                f.write(os.urandom(MIB))
    return src


def receive_big(tn):
    receive(tn, SIZE, [big_source(tn.work)], BIG, 1.10)


def small_sources(work, count):
    d = os.path.join(work, "small-%d" % count)
    if not os.path.isdir(d):
        os.makedirs(d)
        for i in range(count):
            with open(os.path.join(d, "s%04d.bin" % i), "wb") as f:
                f.write(os.urandom(SMALL))
    return [os.path.join(d, "s%04d.bin" % i) for i in range(count)]


def receive_small(tn):
    receive(tn, "%d x 4 KiB" % SMALL_COUNT, small_sources(tn.work, SMALL_COUNT), SMALL, 1.5, fresh=True)


def clear_laptop():
    ts(LAPTOP_SOCK, "file", "get", "/dev/null", timeout=60)
    wait_until(lambda: not inbox_files(LAPTOP_INBOX), 30, 0.01, "the laptop's inbox to empty")


def send(tn):
    src = big_source(tn.work)
    tn.start_parcelbay()
    status, body = request("GET", "/targets")
    target = [t for t in json.loads(body)["targets"] if t["name"] == "laptop"][0]["id"]
    n = [0]

    def ours():
        n[0] += 1
        os.sync()
        pid = tn.pb.pid
        before = rss_kib(pid)
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(pid))
                time.sleep(0.01)
        th = threading.Thread(target=sample)
        th.start()
        c0, d0 = cpu_seconds(pid), cpu_seconds(GW_PID)
        start = time.time()
        out = subprocess.run(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-T", src,
             "-H", "X-ZP-User-ID: owner", "-H", "X-Requested-With: parcelbay-taildrop-request",
             "-H", "Sec-Fetch-Site: same-origin", "-H", "Expect:",
             "http://127.0.0.1:%d/send?name=pb%d.bin&target=%s" % (PB_PORT, n[0], target)],
            capture_output=True, timeout=900).stdout
        t = time.time() - start
        c1, d1 = cpu_seconds(pid), cpu_seconds(GW_PID)
        done.set()
        th.join()
        assert out == b"200", out
        clear_laptop()
        return {"t": t, "rss": peak[0] - before, "cpu": c1 - c0, "ts": d1 - d0, "before": before}

    def cp(tag):
        def run():
            n[0] += 1
            os.sync()
            named = os.path.join(tn.work, "%s%d.bin" % (tag, n[0]))
            os.link(src, named)
            p = tn.spawn([TS, "--socket=" + GW_SOCK, "file", "cp", "--update-interval=0", named, "laptop:"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            start = time.time()
            d0 = cpu_seconds(GW_PID)
            # Its CPU is read from its own rusage once it ends.
            _, status, ru = os.wait4(p.pid, 0)
            t = time.time() - start
            d1 = cpu_seconds(GW_PID)
            p.returncode = os.waitstatus_to_exitcode(status)
            tn.procs.remove(p)
            assert p.returncode == 0, p.stderr.read()
            os.remove(named)
            clear_laptop()
            return {"t": t, "cpu": ru.ru_utime + ru.ru_stime, "ts": d1 - d0}
        return run

    def p(label_a, label_b):
        def show(r, x, y):
            extra = (", resident memory %d KiB before, grew by %d KiB" % (x["before"], x["rss"])) if "rss" in x else ""
            print("send %s %s round %d: %s %.2f s = %.0f MiB/s, sender cpu %.2f s, gateway tailscaled %.2f s%s | "
                  "%s %.2f s = %.0f MiB/s, sender cpu %.2f s, gateway tailscaled %.2f s | rate ratio %.2f"
                  % (SIZE, "pair" if "rss" in x else "control", r + 1, label_a, x["t"], BIG / x["t"] / MIB, x["cpu"],
                     x["ts"], extra, label_b, y["t"], BIG / y["t"] / MIB, y["cpu"], y["ts"], ratio(y["t"], x["t"])),
                  flush=True)
        return show

    ca, cb = in_turns(ROUNDS, p("file cp", "file cp B"), cp("a"), cp("b"))
    sends, cps = in_turns(ROUNDS, p("parcelbay", "file cp"), ours, cp("c"))
    ctl = [ratio(y["t"], x["t"]) for x, y in zip(ca, cb)]
    t, ct = statistics.median(x["t"] for x in sends), statistics.median(x["t"] for x in cps)
    growth = max(x["rss"] for x in sends)
    rr = ct / t
    print("send %s summary (medians of %d rounds):" % (SIZE, ROUNDS))
    print("  parcelbay POST /send (curl -T to it): %.2f s = %.0f MiB/s, its cpu %.2f s, gateway tailscaled %.2f s"
          % (t, BIG / t / MIB, statistics.median(x["cpu"] for x in sends), statistics.median(x["ts"] for x in sends)))
    print("  tailscale file cp on the gateway:    %.2f s = %.0f MiB/s, its cpu %.2f s, gateway tailscaled %.2f s"
          % (ct, BIG / ct / MIB, statistics.median(x["cpu"] for x in cps), statistics.median(x["ts"] for x in cps)))
    print("  control, file cp / file cp B rate per round: %s" % " ".join("%.2f" % v for v in ctl))
    print("  rate, parcelbay / file cp: %.2f (aim >= 0.90: %s), per round %s; %s"
          % (rr, "met" if rr >= 0.9 else "missed",
             " ".join("%.2f" % ratio(y["t"], x["t"]) for x, y in zip(sends, cps)), verdict(rr, spread_of(ctl))))
    print("  parcelbay's resident memory growth during a send: at most %d KiB (aim < 4096: %s), per round %s"
          % (growth, "met" if growth < 4096 else "missed", " ".join("%d" % x["rss"] for x in sends)), flush=True)
    tn.stop_parcelbay()


def nginx_conf(work, name, port):
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    # nginx speaks only origin form to an upstream, and the daemon's forward
    # proxy refuses that ("must be absolute URL or CONNECT"). Rewriting the URI
    # to the absolute URL through a variable (a literal http:// would make it a
    # redirect) makes nginx write that URL as its request line, so nginx then
    # talks to the forward proxy as a proxy client should, over kept connections.
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write("""worker_processes 1;
daemon off;
error_log %(d)s/error.log;
pid %(d)s/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy;
  upstream forward_proxy { server %(proxy)s; keepalive 64; }
  server {
    listen 127.0.0.1:%(port)d;
    location / {
      set $absolute "http://%(ip)s:5252$uri";
      rewrite ^ $absolute break;
      proxy_pass http://forward_proxy;
      proxy_http_version 1.1;
      proxy_set_header Host %(ip)s:5252;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
""" % {"d": d, "port": port, "proxy": GW_PROXY, "ip": GW_IP})
    return d


def start_nginx(tn, name, port):
    d = nginx_conf(tn.work, name, port)
    master = tn.spawn(["nginx", "-p", d, "-c", d + "/nginx.conf"], stderr=subprocess.DEVNULL)
    wait_until(lambda: os.path.exists(d + "/nginx.pid"), 10, 0.05, "nginx")

    def worker():
        out = subprocess.run(["pgrep", "-P", str(master.pid), "nginx"], capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else None
    wait_until(lambda: worker() is not None, 10, 0.05, "nginx's worker")
    return worker()


def wrk(port, path, seconds):
    out = subprocess.run(["wrk", "-t1", "-c%d" % CONNS, "-d%ds" % seconds, "--latency", "http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    if not re.search(r"^\s+99%\s+\S+", out, re.M) or "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("unexpected wrk output:\n" + out)
    return out


def load(pid, port, path):
    c0, d0 = cpu_seconds(pid), cpu_seconds(GW_PID)
    out = wrk(port, path, DURATION)
    c1, d1 = cpu_seconds(pid), cpu_seconds(GW_PID)
    reqs = int(re.search(r"(\d+) requests in", out).group(1))
    return {"cpu": (c1 - c0) / reqs * 1e6, "ts": (d1 - d0) / reqs * 1e6,
            "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p50": wrk_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)),
            "p99": wrk_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))}


def start_panelproxy(tn):
    env = dict(os.environ, ALLOW_LOCAL_ADMIN="true", DEVICE_WEB_LISTEN_ADDR="127.0.0.1:%d" % PP_PORT,
               DEVICE_WEB_PATH_PREFIX="/", TAILSCALE_HTTP_PROXY_URL="http://" + GW_PROXY,
               TAILSCALE_CLI=TS, TAILSCALE_SOCKET=GW_SOCK)
    log = open(os.path.join(tn.work, "panelproxy.log"), "ab")
    pp = tn.spawn([tn.bin + "/panelproxy"], env=env, stderr=log, stdout=log)
    log.close()

    def up():
        try:
            c = http.client.HTTPConnection("127.0.0.1", PP_PORT, timeout=5)
            c.request("GET", "/-/healthz")
            ok = c.getresponse().status == 204
            c.close()
            return ok
        except OSError:
            return False
    wait_until(up, 10, 0.05, "panelproxy")
    return pp


CONSOLE_PATH = os.environ.get("CONSOLE_PATH", "/")


def console(tn):
    ts(GW_SOCK, "set", "--webclient", timeout=30)
    pp = start_panelproxy(tn)
    nx = start_nginx(tn, "nginx-a", NX_PORT)
    nx_b = start_nginx(tn, "nginx-b", NX_B_PORT)
    # Every way gives the same page.
    pages = set()
    for port in (PP_PORT, NX_PORT):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", CONSOLE_PATH)
        r = c.getresponse()
        assert r.status == 200, (port, r.status)
        pages.add(r.read())
        c.close()
    assert len(pages) == 1, "panelproxy and nginx answer different pages"
    print("console: GET %s of the gateway's web client (%d bytes, %s:5252) through the gateway's forward proxy %s; "
          "wrk -t1 -c%d for %d s a run" % (CONSOLE_PATH, len(pages.pop()), GW_IP, GW_PROXY, CONNS, DURATION), flush=True)
    for port in (PP_PORT, NX_PORT, NX_B_PORT):
        wrk(port, CONSOLE_PATH, 2)  # warm-up: upstream connections, allocators' caches
    pp_rss = rss_kib(pp.pid)

    def show(tag, la, lb):
        def p(r, x, y):
            print("console %s round %d: %s cpu/req %.1f us, gateway tailscaled %.1f us, %.0f req/s, p50 %.2f ms, "
                  "p99 %.2f ms | %s cpu/req %.1f us, tailscaled %.1f us, %.0f req/s, p50 %.2f ms, p99 %.2f ms"
                  % (tag, r + 1, la, x["cpu"], x["ts"], x["rps"], x["p50"], x["p99"], lb, y["cpu"], y["ts"], y["rps"],
                     y["p50"], y["p99"]), flush=True)
        return p

    ca, cb = in_turns(ROUNDS, show("control", "nginx", "nginx B"), lambda: load(nx, NX_PORT, CONSOLE_PATH),
                      lambda: load(nx_b, NX_B_PORT, CONSOLE_PATH))
    ours, theirs = in_turns(ROUNDS, show("pair", "panelproxy", "nginx"), lambda: load(pp.pid, PP_PORT, CONSOLE_PATH),
                            lambda: load(nx, NX_PORT, CONSOLE_PATH))
    med = lambda runs, k: statistics.median(x[k] for x in runs)  # noqa: E731
    print("console summary (medians of %d rounds):" % ROUNDS)
    for label, runs in (("panelproxy", ours), ("nginx", theirs)):
        print("  %-10s cpu/req %.1f us, gateway tailscaled cpu/req %.1f us, %.0f req/s, p50 %.2f ms, p99 %.2f ms"
              % (label, med(runs, "cpu"), med(runs, "ts"), med(runs, "rps"), med(runs, "p50"), med(runs, "p99")))
    for key, what in (("cpu", "cpu per request"), ("ts", "gateway tailscaled cpu per request"),
                      ("p50", "median latency"), ("p99", "p99 latency"), ("rps", "throughput")):
        ctl = [ratio(x[key], y[key]) for x, y in zip(ca, cb)]
        m = ratio(med(ours, key), med(theirs, key))
        print("  %s, panelproxy / nginx: %.2f, per round %s; control nginx / nginx B per round %s; %s"
              % (what, m, " ".join("%.2f" % ratio(x[key], y[key]) for x, y in zip(ours, theirs)),
                 " ".join("%.2f" % v for v in ctl), verdict(m, spread_of(ctl))))
    print("  panelproxy resident memory: %d KiB after warm-up, %d KiB after the load" % (pp_rss, rss_kib(pp.pid)),
          flush=True)
    for p in (pp,):
        tn.end(p)
    for master in [p for p in tn.procs if p.args[0] == "nginx"]:
        tn.end(master)


def perf_top(pid, seconds_or_run, out, limit=12):
    """perf's cpu-clock samples of one process (this machine has no hardware
    counters) while run() goes; its costliest symbols, children included."""
    data = out + ".data"
    rec = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "1999", "-p", str(pid), "-o", data],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    try:
        seconds_or_run()
    finally:
        rec.send_signal(signal.SIGINT)
        rec.wait(60)
    lines = []
    # First how the samples split between the kernel and the program's own
    # code and libraries, then the costliest functions.
    for sort, n in (("dso", 4), ("dso,sym", limit)):
        rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", sort],
                             capture_output=True, text=True, timeout=120).stdout
        total = re.search(r"^# Samples: (\S+)", rep, re.M)
        if sort == "dso" and total:
            lines.append("%s samples at 1999 Hz" % total.group(1))
        lines += [ln.rstrip()[:150] for ln in rep.splitlines() if ln.strip() and not ln.startswith("#")][:n]
    return lines


def strace_top(pid, run, out, limit=8):
    rec = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(pid)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    try:
        run()
    finally:
        rec.send_signal(signal.SIGINT)
        try:
            rec.wait(60)
        except subprocess.TimeoutExpired:
            # A tracer that does not detach loses its counts, not the rest of the run.
            rec.kill()
            rec.wait()
            return ["strace did not detach within 60 s; no counts for this run"]
    with open(out) as f:
        lines = f.read().splitlines()
    return lines[:2 + limit] + [ln for ln in lines if "total" in ln]


def profile(tn):
    """Where the time goes, on reduced runs: 200 small files and 256 MiB each
    way for the receivers, a 256 MiB send, and 3 s of console load."""
    print("profile (reduced runs; `perf stat -e instructions` reports <not supported> here, so perf samples the "
          "cpu-clock software event, and strace -c counts system calls; these runs are slowed by the tracing and "
          "not timed)", flush=True)
    small = small_sources(tn.work, 200)
    mid, mid_size = os.path.join(tn.work, "mid.bin"), min(BIG, 256 * MIB)
    if not os.path.exists(mid):
        with open(big_source(tn.work), "rb") as s, open(mid, "wb") as d:
            d.write(s.read(mid_size))

    def push(paths):
        return lambda: ts(PHONE_SOCK, "file", "cp", "--update-interval=0", *paths, "gateway:")
    for what, paths, size in (("200 x 4 KiB", small, SMALL), ("%d MiB" % (mid_size >> 20), [mid], mid_size)):
        for rcv in (Parcelbay(tn), FileGet(tn)):
            names = [os.path.basename(p) for p in paths]
            rcv.start()
            for tool in ("perf", "strace"):
                run = push(paths)

                def go():
                    run()
                    wait_until(lambda: all(rcv.ready(n, size) for n in names), 300, 0.005, "the files")
                top = (perf_top if tool == "perf" else strace_top)(rcv.pid, go, os.path.join(
                    tn.work, "%s-%s-%d" % (tool, rcv.label.replace(" ", "-"), size)))
                print("  receive %s, %s, %s:" % (what, rcv.label, tool))
                for ln in top:
                    print("    " + ln)
                wait_until(lambda: not inbox_files(GW_INBOX), 60, 0.01, "the gateway's inbox to empty")
                for n in names:
                    os.remove(os.path.join(rcv.folder, n))
            rcv.stop()
            shutil.rmtree(rcv.folder, ignore_errors=True)
    # The send: parcelbay relays the body to the daemon; file cp reads the file.
    tn.start_parcelbay()
    status, body = request("GET", "/targets")
    target = [t for t in json.loads(body)["targets"] if t["name"] == "laptop"][0]["id"]
    for tool in ("perf", "strace"):
        def go():
            subprocess.run(["curl", "-s", "-o", "/dev/null", "-X", "POST", "-T", mid, "-H", "X-ZP-User-ID: owner",
                            "-H", "X-Requested-With: parcelbay-taildrop-request", "-H", "Sec-Fetch-Site: same-origin",
                            "-H", "Expect:", "http://127.0.0.1:%d/send?name=prof.bin&target=%s" % (PB_PORT, target)],
                           check=True, timeout=600)
            clear_laptop()
        top = (perf_top if tool == "perf" else strace_top)(tn.pb.pid, go, os.path.join(tn.work, tool + "-send"))
        print("  send %d MiB, parcelbay, %s:" % (mid_size >> 20, tool))
        for ln in top:
            print("    " + ln)
    out = os.path.join(tn.work, "strace-cp")
    subprocess.run(["strace", "-c", "-f", "-o", out, TS, "--socket=" + GW_SOCK, "file", "cp", "--update-interval=0",
                    mid, "laptop:"], check=True, capture_output=True, timeout=600)
    clear_laptop()
    with open(out) as f:
        lines = f.read().splitlines()
    print("  send %d MiB, tailscale file cp, strace:" % (mid_size >> 20))
    for ln in lines[:10] + [ln for ln in lines if "total" in ln]:
        print("    " + ln)
    tn.stop_parcelbay()
    pp = start_panelproxy(tn)
    nx = start_nginx(tn, "nginx-p", NX_PORT)
    wrk(PP_PORT, CONSOLE_PATH, 1)
    wrk(NX_PORT, CONSOLE_PATH, 1)
    for label, pid, port in (("panelproxy", pp.pid, PP_PORT), ("nginx", nx, NX_PORT)):
        for tool in ("perf", "strace"):
            top = (perf_top if tool == "perf" else strace_top)(
                pid, lambda: wrk(port, CONSOLE_PATH, 3), os.path.join(tn.work, "%s-%s" % (tool, label)))
            print("  console, %s, %s (3 s of wrk -t1 -c%d):" % (label, tool, CONNS))
            for ln in top:
                print("    " + ln)
    tn.end(pp)
    for master in [p for p in tn.procs if p.args[0] == "nginx"]:
        tn.end(master)


def main():
    bin_dir, work = sys.argv[1], sys.argv[2]
    tn = Tailnet(work, bin_dir)
    parts = os.environ.get("PARTS", "receive_big,receive_small,send,console" + (",profile" if PROFILE else ""))
    try:
        for part in parts.split(","):
            t0 = time.time()
            globals()[part](tn)
            print("(%s took %.0f s)" % (part, time.time() - t0), flush=True)
    finally:
        tn.close()


if __name__ == "__main__":
    main()
