"""Driver of bench/taildrop.sh (see there). Prints one line per measurement."""

import http.client
import json
import os
import pwd
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time

from procstat import cpu_seconds, rss_kib

ROUNDS = int(os.environ.get("ROUNDS", "2"))
BIG = int(os.environ.get("BIG_BYTES", str(1 << 30)))
SMALL_COUNT = int(os.environ.get("SMALL_COUNT", "1000"))
WAITERS = int(os.environ.get("WAITERS", "2000"))
BIN = os.path.abspath("build/bin")
PORT = 18782
NGINX_PORT = 18783
HDR = {"X-ZP-User-ID": "owner", "X-Requested-With": "parcelbay-taildrop-request",
       "Sec-Fetch-Site": "same-origin"}


def wait_until(cond, timeout, step=0.002):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(step)
    raise RuntimeError("timed out")


def in_turn(r, first, second):
    """Runs the two measurements of a pair, the first one first in even
    rounds and last in odd ones; returns their results in argument order."""
    if r % 2 == 0:
        a = first()
        return a, second()
    b = second()
    return first(), b


def in_turns(r, first, second, times=3):
    """Runs a pair times times, who goes first changing each time; returns
    the two lists of results. One 1 GiB write into the page cache swings by a
    factor of two in a VM whose host takes freed guest memory back (pages
    touched anew cost a fault on the host), so a pair is judged by medians."""
    pairs = [in_turn(r + k, first, second) for k in range(times)]
    return [p[0] for p in pairs], [p[1] for p in pairs]


def seconds(ours, theirs):
    """The single times of a pair's repeats, ours/theirs, for the record."""
    return " ".join("%.2f/%.2f s" % ab for ab in zip(ours, theirs))


def request(method, path, body=None, headers=None, port=PORT):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    h = dict(HDR)
    h.update(headers or {})
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


class UnixHTTPConnection(http.client.HTTPConnection):
    """HTTP over the daemon's Unix socket."""

    def __init__(self, path):
        super().__init__("local-tailscaled.sock", timeout=30)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.unix_path)


class Bench:
    def __init__(self, work):
        self.work = work
        self.sock = os.path.join(work, "tailscaled.sock")
        self.procs = []
        ts = subprocess.Popen([BIN + "/tailsim", "daemon", "--state-dir", work + "/ts", "--socket", self.sock,
                               "--proxy-listen", "127.0.0.1:0"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        self.procs.append(ts)
        wait_until(lambda: os.path.exists(self.sock), 10, 0.05)
        subprocess.run([BIN + "/tailscale", "--socket=" + self.sock, "up", "--auth-key=file:/dev/stdin",
                        "--hostname=gw"], input=b"tskey-auth-bench\n", check=True, capture_output=True)
        self.admin("peer-add", "phone")
        env = dict(os.environ, ALLOW_LOCAL_ADMIN="true", TAILDROP_LISTEN_ADDR="127.0.0.1:%d" % PORT,
                   TAILSCALE_SOCKET=self.sock, TAILSCALE_IDENTITY_DIR=work + "/identity",
                   TAILDROP_APP_DATA_ROOT=work + "/app", TAILDROP_DOCUMENTS_ROOT=work + "/docs")
        self.log = open(work + "/parcelbay.log", "wb")
        self.pb = subprocess.Popen([BIN + "/parcelbay"], env=env, stderr=self.log)
        self.procs.append(self.pb)
        wait_until(lambda: self.healthy(), 10, 0.05)
        status, body = request("GET", "/identity")
        i = json.loads(body)["currentIdentity"]
        status, body = request("POST", "/binding/claim", body=json.dumps(
            {"expectedProfileID": i["profileID"], "expectedUserID": i["userID"],
             "expectedControlURL": i["controlURL"], "confirm": True}),
            headers={"Content-Type": "application/json"})
        assert status == 200, body
        self.docs = work + "/docs/owner/Taildrop"
        self.inbox = None
        # Warm up: the receive loop has found the new owner and is polling.
        self.admin("send-file", "phone", "warm-up.txt", stdin=b"x")
        wait_until(lambda: os.path.exists(os.path.join(self.docs, "warm-up.txt")), 30, 0.01)

    def healthy(self):
        try:
            return request("GET", "/-/healthz")[0] == 204
        except OSError:
            return False

    def admin(self, *args, stdin=None):
        subprocess.run([BIN + "/tailsim", "admin", "--socket=" + self.sock] + list(args), check=True,
                       input=stdin, capture_output=True)

    def close(self):
        for p in reversed(self.procs):
            p.send_signal(signal.SIGCONT)
            p.terminate()
            p.wait()

    def daemon_inbox(self):
        if not self.inbox:
            base = os.path.join(self.work, "ts", "files")
            self.inbox = os.path.join(base, os.listdir(base)[0])
        return self.inbox

    def inbox_empty(self):
        return not [n for n in os.listdir(self.daemon_inbox()) if not n.endswith(".partial")]

    def prime(self):
        """Writes and removes a scratch file as large as the test file, so the
        measured step finds the page cache in the same state whichever runs
        first (in a VM, pages the guest never touched cost far more to fill)."""
        path = os.path.join(self.work, "prime.bin")
        chunk = b"\0" * (1 << 20)
        with open(path, "wb") as f:
            for _ in range(BIG >> 20):
                f.write(chunk)
        os.remove(path)
        os.sync()

    def committed(self, names):
        """A check that every name is in the owner's folder and nothing is left
        in staging. It moves a pointer along the names (which arrive in about
        this order), so that polling costs a few stats, not one per file: the
        poller shares the two cores with what it measures."""
        names = sorted(names)
        staging = os.path.join(self.docs, ".incoming")
        at = [0]

        def check():
            while at[0] < len(names) and os.path.exists(os.path.join(self.docs, names[at[0]])):
                at[0] += 1
            return at[0] == len(names) and not [n for n in os.listdir(staging) if n.endswith(".part")]
        return check

    def held_receive(self, put_files, names, prime):
        """Stops parcelbay, lets put_files fill the daemon's inbox, then times
        from resuming parcelbay until every file is committed in the owner's
        folder (the daemon's own deletion of its copies is not counted)."""
        self.pb.send_signal(signal.SIGSTOP)
        put_files()
        os.sync()
        if prime:
            self.prime()
        start = time.time()
        self.pb.send_signal(signal.SIGCONT)
        wait_until(self.committed(names), 600)
        took = time.time() - start
        wait_until(self.inbox_empty, 600)
        return took

    def big_source(self):
        src = os.path.join(self.work, "big.src")
        if not os.path.exists(src):
            with open(src, "wb") as f:
                for _ in range(BIG >> 20):
                    f.write(os.urandom(1 << 20))
        return src

    # 1. One big file.
    def receive_big(self):
        src = self.big_source()
        for r in range(ROUNDS):
            name = "big%d.bin" % r

            def ours():
                def put():
                    self.admin("send-file", "phone", name, src)
                    wait_until(lambda: os.path.exists(os.path.join(self.daemon_inbox(), name)), 120, 0.01)
                t = self.held_receive(put, [name], prime=True)
                os.remove(os.path.join(self.docs, name))
                return t

            def dd():
                # The same bytes from a copy in the page cache into the same folder.
                shutil.copy(src, os.path.join(self.work, "dd.src"))
                os.sync()
                self.prime()
                start = time.time()
                subprocess.run(["dd", "if=" + os.path.join(self.work, "dd.src"),
                                "of=" + os.path.join(self.docs, "dd.bin"), "bs=1M", "conv=fsync"],
                               check=True, capture_output=True)
                d = time.time() - start
                os.remove(os.path.join(self.docs, "dd.bin"))
                os.remove(os.path.join(self.work, "dd.src"))
                return d
            ts, ds = in_turns(r, ours, dd)
            t, d = statistics.median(ts), statistics.median(ds)
            print("receive 1 GiB   round %d (median of 3 each): parcelbay %.0f MiB/s (%.2f s), dd %.0f MiB/s "
                  "(%.2f s), ratio %.2f; each %s" % (r + 1, BIG / t / (1 << 20), t, BIG / d / (1 << 20), d, d / t,
                                                 seconds(ts, ds)), flush=True)

    # 2. Many small files.
    def receive_small(self):
        payload = os.urandom(4096)
        loops = []
        for r in range(ROUNDS):
            def ours():
                def put():
                    inbox = self.daemon_inbox()
                    for i in range(SMALL_COUNT - 1):
                        with open(os.path.join(inbox, "s%d-%d.bin" % (r, i)), "wb") as f:
                            f.write(payload)
                    # The last one through the daemon, which wakes its long polls.
                    self.admin("send-file", "phone", "s%d-last.bin" % r, stdin=payload)
                    wait_until(lambda: os.path.exists(os.path.join(inbox, "s%d-last.bin" % r)), 30, 0.01)
                names = ["s%d-%d.bin" % (r, i) for i in range(SMALL_COUNT - 1)] + ["s%d-last.bin" % r]
                return self.held_receive(put, names, prime=False)

            def loop(extras=False):
                # Its files stay until the end, as parcelbay's do: on some file
                # systems freshly freed inodes make the next creations slower.
                # With extras, each file also costs the file-system work that
                # parcelbay cannot leave out: the daemon's copy read and
                # deleted, and the receive folder's writability probe.
                base = os.path.join(self.work, "loop%d%s" % (r, "x" if extras else ""))
                loops.append(base)
                os.makedirs(os.path.join(base, ".incoming"))
                if extras:
                    os.makedirs(os.path.join(base, "inbox"))
                    for i in range(SMALL_COUNT):
                        with open(os.path.join(base, "inbox", "s%d.bin" % i), "wb") as f:
                            f.write(payload)
                os.sync()
                start = time.time()
                dfd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
                for i in range(SMALL_COUNT):
                    data = payload
                    if extras:
                        probe = os.path.join(base, ".taildrop-permission-%d.tmp" % i)
                        os.close(os.open(probe, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600))
                        os.unlink(probe)
                        with open(os.path.join(base, "inbox", "s%d.bin" % i), "rb") as f:
                            data = f.read()
                    tmp = os.path.join(base, ".incoming", ".t%d.part" % i)
                    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                    os.write(fd, data)
                    os.fsync(fd)
                    os.close(fd)
                    os.link(tmp, os.path.join(base, "s%d.bin" % i))
                    os.unlink(tmp)
                    os.fsync(dfd)
                    if extras:
                        os.unlink(os.path.join(base, "inbox", "s%d.bin" % i))
                os.close(dfd)
                return time.time() - start
            t, took = in_turn(r, ours, loop)
            fuller = loop(extras=True)
            print("receive %d x 4 KiB round %d: parcelbay %.2f s, durable loop %.2f s, ratio %.2f "
                  "(the loop with the daemon's read and delete and the probe: %.2f s, ratio %.2f)"
                  % (SMALL_COUNT, r + 1, t, took, t / took, fuller, t / fuller), flush=True)
        for base in loops:
            shutil.rmtree(base)

    # 3. Download through a ticket against nginx.
    def download(self):
        name = "dl.bin"
        path = os.path.join(self.docs, name)
        shutil.copy(os.path.join(self.work, "big.src"), path)
        os.sync()  # the copy's writeback is not left to the first measured downloads
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""user %(u)s; worker_processes 1; daemon off; pid %(w)s/nginx.pid; error_log %(w)s/nginx.err;
events { worker_connections 64; }
http { access_log off; sendfile on; client_body_temp_path %(w)s/nb;
  server { listen 127.0.0.1:%(p)d; root %(d)s; } }
""" % {"w": self.work, "p": NGINX_PORT, "d": self.docs, "u": pwd.getpwuid(os.getuid()).pw_name})
        ng = subprocess.Popen(["nginx", "-c", conf, "-p", self.work], stderr=subprocess.DEVNULL)
        self.procs.append(ng)
        time.sleep(0.5)
        worker = int(subprocess.check_output(["pgrep", "-P", str(ng.pid)]).split()[0])
        # Both servers on the first core and the client on the last, as in
        # bench/static_vs_nginx.sh: unpinned, the scheduler sometimes puts the
        # client beside the server, and the CPU per GiB swings with it.
        last_cpu = os.cpu_count() - 1
        for pid in (self.pb.pid, worker):
            subprocess.run(["taskset", "-a", "-p", "-c", "0", str(pid)], check=True, capture_output=True)
        cmd = ["taskset", "-c", str(last_cpu), "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"]
        for r in range(ROUNDS):
            status, body = request("POST", "/downloads", body=json.dumps({"source": "documents", "name": name}),
                                   headers={"Content-Type": "application/json"})
            url = json.loads(body)["url"][len("/taildrop-api"):]

            def fetch(pid, args):
                c0 = cpu_seconds(pid)
                start = time.time()
                out = subprocess.check_output(cmd + args)
                took = time.time() - start
                assert out == b"200", out
                return took, cpu_seconds(pid) - c0
            # Three downloads each, in turn: one download's CPU time is a few
            # dozen clock ticks, too few to compare by itself.
            ours, theirs = in_turns(
                r, lambda: fetch(self.pb.pid, ["-H", "X-ZP-User-ID: owner", "-H", "Sec-Fetch-Site: same-origin",
                                               "-H", "Sec-Fetch-Mode: navigate",
                                               "http://127.0.0.1:%d%s" % (PORT, url)]),
                lambda: fetch(worker, ["http://127.0.0.1:%d/%s" % (NGINX_PORT, name)]))
            t, c = statistics.median(x[0] for x in ours), statistics.median(x[1] for x in ours)
            nt, nc = statistics.median(x[0] for x in theirs), statistics.median(x[1] for x in theirs)
            gib = BIG / (1 << 30)
            print("download 1 GiB round %d (median of 3 each): parcelbay %.0f MiB/s cpu %.2f s/GiB, "
                  "nginx %.0f MiB/s cpu %.2f s/GiB, rate ratio %.2f, cpu ratio %s"
                  % (r + 1, BIG / t / (1 << 20), c / gib, BIG / nt / (1 << 20), nc / gib, nt / t,
                     "%.2f" % (c / nc) if nc > 0 else "n/a (nginx under one tick)"), flush=True)
        subprocess.run(["taskset", "-a", "-p", "-c", "0-%d" % last_cpu, str(self.pb.pid)], check=True,
                       capture_output=True)
        os.remove(path)

    # 4. Send through parcelbay against curl into the LocalAPI.
    def send(self):
        src = os.path.join(self.work, "big.src")
        status, body = request("GET", "/targets")
        target = [t for t in json.loads(body)["targets"] if t["name"] == "phone"][0]["id"]
        peer = os.path.join(self.work, "ts", "peers", "phone")
        for r in range(ROUNDS):
            def ours():
                before = rss_kib(self.pb.pid)
                peak = [before]
                done = threading.Event()

                def sample():
                    while not done.is_set():
                        peak[0] = max(peak[0], rss_kib(self.pb.pid))
                        time.sleep(0.01)
                # The daemon writes the peer's copy into the page cache: let both
                # timed sends find it in the same state (see prime).
                self.prime()
                th = threading.Thread(target=sample)
                th.start()
                start = time.time()
                out = subprocess.check_output(
                    ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-T", src,
                     "-H", "X-ZP-User-ID: owner", "-H", "X-Requested-With: parcelbay-taildrop-request",
                     "-H", "Sec-Fetch-Site: same-origin", "-H", "Expect:",
                     "http://127.0.0.1:%d/send?name=s%d.bin&target=%s" % (PORT, r, target)])
                t = time.time() - start
                done.set()
                th.join()
                assert out == b"200", out
                os.remove(os.path.join(peer, "s%d.bin" % r))
                return t, peak[0] - before

            def direct():
                self.prime()
                start = time.time()
                out = subprocess.check_output(
                    ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket", self.sock, "-T", src,
                     "-H", "Expect:", "http://local-tailscaled.sock/localapi/v0/file-put/%s/c%d.bin" % (target, r)])
                ct = time.time() - start
                assert out == b"200", out
                os.remove(os.path.join(peer, "c%d.bin" % r))
                return ct
            sends, cts = in_turns(r, ours, direct)
            t, ct = statistics.median(x[0] for x in sends), statistics.median(cts)
            growth = max(x[1] for x in sends)
            print("send 1 GiB round %d (median of 3 each): parcelbay %.0f MiB/s, curl to LocalAPI %.0f MiB/s, "
                  "ratio %.2f, resident memory growth at most %d KiB; each %s"
                  % (r + 1, BIG / t / (1 << 20), BIG / ct / (1 << 20), ct / t, growth,
                     seconds([x[0] for x in sends], cts)), flush=True)

    # 5. Many browsers waiting on /changes, one arrival.
    def changes(self):
        def run():
            status, body = request("GET", "/files")
            rev = json.loads(body)["revision"]
            req = ("GET /changes?after=%d HTTP/1.1\r\nHost: x\r\nX-ZP-User-ID: owner\r\n"
                   "X-Requested-With: parcelbay-taildrop-request\r\nSec-Fetch-Site: same-origin\r\n\r\n" % rev).encode()
            base = rss_kib(self.pb.pid)
            sel = selectors.DefaultSelector()
            for _ in range(WAITERS):
                s = socket.create_connection(("127.0.0.1", PORT))
                s.sendall(req)
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ, [b""])
            time.sleep(2)
            waiting = rss_kib(self.pb.pid)
            handed = []

            def arrive():
                # Straight to the daemon's admin API (the command line would
                # add a process start): the daemon writes the few bytes right
                # after it answers, so timing from the request's start bounds
                # the time from the arrival from above.
                c = UnixHTTPConnection(self.sock)
                handed.append(time.time())
                c.request("POST", "/localapi/v0/tailsim/admin", body=json.dumps(
                    {"args": ["send-file", "phone", "wake-%d.txt" % rev, "--hex", "78"]}),
                    headers={"Host": "local-tailscaled.sock", "Content-Type": "application/json"})
                r = c.getresponse()
                assert r.status == 200 and b"error" not in r.read(), r.status
                c.close()
            th = threading.Thread(target=arrive)
            th.start()
            # A plain epoll loop, so that reading 2,000 answers costs the
            # client little next to what it measures.
            left, last, deadline = WAITERS, 0.0, time.time() + 30
            done = []  # closed once all are answered, so closing is not timed with answering
            while left and time.time() < deadline:
                for key, _ in sel.select(1):
                    data = key.fileobj.recv(4096)
                    key.data[0] += data
                    if b"\r\n\r\n" in key.data[0] or not data:
                        assert key.data[0].startswith(b"HTTP/1.1 200"), key.data[0][:80]
                        last = time.time()
                        left -= 1
                        sel.unregister(key.fileobj)
                        done.append(key.fileobj)
            th.join()
            assert left == 0, "%d waiters unanswered" % left
            for c in done + [key.fileobj for key in sel.get_map().values()]:
                c.close()
            sel.close()
            return last - handed[0], (waiting - base) / WAITERS
        for r in range(ROUNDS):
            last, per = run()
            # Memory freed by one round stays with the process: only the first
            # round's growth says what a waiting request costs.
            print("changes: %d waiters round %d: all answered within %.0f ms of the arrival%s"
                  % (WAITERS, r + 1, last * 1000,
                     ", %.1f KiB resident memory per waiting request" % per if r == 0 else ""), flush=True)
            time.sleep(1)


def main():
    work = tempfile.mkdtemp(prefix="taildrop-bench-", dir=os.environ.get("BENCH_DIR", os.getcwd()))
    b = Bench(work)
    parts = os.environ.get("PARTS", "receive_big,receive_small,download,send,changes").split(",")
    try:
        if "download" in parts or "send" in parts:
            parts = ["big_source"] + parts
        for part in parts:
            getattr(b, part)()
    finally:
        b.close()
        if os.environ.get("KEEP_LOG"):
            shutil.copy(work + "/parcelbay.log", os.environ["KEEP_LOG"])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
