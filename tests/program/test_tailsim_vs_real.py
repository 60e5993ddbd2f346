"""tailsim beside the real thing: the same calls go to tailsim and to a real
tailscaled (v1.102.3 on Headscale, run by scripts/tailnet inside a network
namespace of lo alone), and every answer is compared member by member.

The calls are the ones the programs make: every CLI command line of
meshwarden and panelproxy, every LocalAPI request of parcelbay, the web client
endpoints the console proxy relays and the forward proxy's answers. Both
nodes go through the same states: never logged in, enrolled and running with
two peers (pixel-7 and laptop), route and exit-node approval, Taildrop files
waiting, Send Files switched off, logged out.

What is compared is structure and what is deterministic: exit status, status
codes, header fields, JSON member names, types and nesting, and values once
volatile ones (keys, times, ids, addresses, ports) are replaced by tokens. A
difference passes only when tailsim_accepted_differences.json lists it with
its reason, and an entry that matches nothing fails too, so the list stays
true. Every TCP connection to the real tailnet is made inside its namespace
(scripts/tailnet exec), and none leaves loopback: the only address the real
proxy is asked to reach besides the node's own is a closed port on 127.0.0.1.
"""

import base64
import fnmatch
import http.client
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import Tailsim

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(REPO, "scripts", "tailnet")
TAILNET_BIN = os.environ.get("TAILNET_BIN") or os.path.join(REPO, "build-tailnet", "bin")
ACCEPTED = os.path.join(HERE, "tailsim_accepted_differences.json")

# A port nothing listens on: the "unknown host" the forward proxies are asked for.
CLOSED = "127.0.0.1:1"
# The file a peer sends, and a second one of the same name.
HELLO = b"hello from the phone\n"
HELLO2 = b"another hello\n"


# ---------------------------------------------------------------------------
# TCP exchanges through a forward proxy. The same function serves both sides:
# for the real node it runs in a child inside the tailnet's namespace.

def _read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        b = sock.recv(1)
        if not b:
            break
        data += b
    return data


def _response(sock, method):
    r = http.client.HTTPResponse(sock, method=method)
    r.begin()
    body = r.read()
    return {"status": r.status, "headers": [[k, v] for k, v in r.getheaders()],
            "body": base64.b64encode(body).decode()}


def exchange(port, steps, self4):
    """Runs each step on its own connection to the proxy on port: "http" sends
    the raw request (absolute form), "connect" asks for a tunnel and sends the
    inner request through it. {self4}, {cookie} and {asset} in a request are
    the node's IPv4, the last session cookie and the page's script."""
    state = {"self4": self4, "cookie": "", "asset": "assets/none.js"}
    out = []
    for step in steps:
        raw = step["raw"].format(**state)
        sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        try:
            if step["kind"] == "connect":
                authority = step["authority"].format(**state)
                sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (authority, authority)).encode())
                head = _read_head(sock)
                first = head.split(b"\r\n", 1)[0].decode(errors="replace")
                if " 200 " not in first + " ":
                    answer = _response_from(head, sock)
                else:
                    answer = {"tunnel": first}
                    sock.sendall(raw.encode())
                    answer["inner"] = _response(sock, raw.split(" ", 1)[0])
            else:
                sock.sendall(raw.encode())
                answer = _response(sock, raw.split(" ", 1)[0])
        finally:
            sock.close()
        for k, v in _all_headers(answer):
            if k.lower() == "set-cookie" and v.startswith("TS-Web-Session="):
                state["cookie"] = v.split(";", 1)[0]
        body = base64.b64decode(_innermost(answer)["body"])
        m = re.search(rb'src="\./(assets/[^"]+\.js)"', body)
        if m:
            state["asset"] = m.group(1).decode()
        out.append(answer)
    return out


def _response_from(head, sock):
    """An answer whose head was read already (a refused CONNECT)."""
    class Joined(io.RawIOBase):
        def __init__(self):
            self.pending = head

        def readable(self):
            return True

        def readinto(self, b):
            if self.pending:
                n = min(len(b), len(self.pending))
                b[:n], self.pending = self.pending[:n], self.pending[n:]
                return n
            data = sock.recv(len(b))
            b[:len(data)] = data
            return len(data)

    class Fake:
        def makefile(self, mode):
            return io.BufferedReader(Joined())

    return _response(Fake(), "CONNECT")


def _innermost(answer):
    return answer.get("inner", answer)


def _all_headers(answer):
    return list(answer.get("headers", [])) + list(_innermost(answer).get("headers", []))


# ---------------------------------------------------------------------------
# The two nodes.

class UnixHTTP(http.client.HTTPConnection):
    def __init__(self, path, timeout=30):
        super().__init__("local-tailscaled.sock", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def localapi_call(sock_path, method, path, headers=None, body=None):
    """One LocalAPI request as parcelbay sends it (Host without port, Tailscale-Cap)."""
    conn = UnixHTTP(sock_path)
    h = {"Host": "local-tailscaled.sock", "Tailscale-Cap": "142"}
    h.update(headers or {})
    h = {k: v for k, v in h.items() if v is not None}
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    for k, v in h.items():
        conn.putheader(k, v)
    if body is not None:
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return {"status": r.status, "headers": [[k, v] for k, v in r.getheaders()],
            "body": base64.b64encode(data).decode()}


def watch_bus(sock_path, mask, trigger=None, timeout=30):
    """Opens the IPN bus as parcelbay does and returns its answer, with one
    notice as the body: the first that carries IncomingFiles once trigger has
    run, or the first of all without one."""
    conn = UnixHTTP(sock_path, timeout=timeout)
    conn.putrequest("GET", "/localapi/v0/watch-ipn-bus?mask=%d" % mask, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", "local-tailscaled.sock")
    conn.putheader("Tailscale-Cap", "142")
    conn.endheaders()
    try:
        r = conn.getresponse()
        if trigger:
            trigger()
        line = b""
        while r.status == 200:
            line = r.readline()
            if not line or trigger is None or b'"IncomingFiles":' in line:
                break
        if r.status != 200:
            line = r.read()
        return {"status": r.status, "headers": [[k, v] for k, v in r.getheaders()],
                "body": base64.b64encode(line).decode()}
    finally:
        conn.close()


def peers_of(side):
    """The node's peers by host name: addresses and stable id."""
    st = json.loads(base64.b64decode(side.localapi("GET", "/localapi/v0/status")["body"]))
    return {p["HostName"]: {"ips": p["TailscaleIPs"], "id": p["ID"]} for p in (st.get("Peer") or {}).values()}


def wait_until(check, what, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        v = check()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


class RealNode:
    """The gateway of a real tailnet; phone and laptop are its peers."""

    name = "real"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tvr-")
        self.env = {}

    def script(self, *args, env=None, stdin=None, timeout=120):
        e = dict(os.environ)
        e.update(env or {})
        r = subprocess.run([SCRIPT] + list(args), capture_output=True, input=stdin, env=e,
                           timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError("scripts/tailnet %s: %s" % (" ".join(args), r.stderr.decode()))
        return r.stdout.decode()

    def reload(self):
        with open(os.path.join(self.dir, "env")) as f:
            self.env = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)

    def start(self):
        self.script("up", self.dir, "--fresh", timeout=180)
        self.reload()
        self.socket = self.env["TAILNET_GATEWAY_SOCKET"]
        return self

    def close(self):
        if os.path.isdir(os.path.join(self.dir, "pids")):
            subprocess.run([SCRIPT, "down", self.dir], capture_output=True, timeout=120)
        shutil.rmtree(self.dir, ignore_errors=True)

    def cli(self, args, stdin=None):
        # The programs run the CLI with the socket flag first; it runs inside
        # the namespace, as a program beside the daemon would.
        r = subprocess.run([SCRIPT, "exec", self.dir, "--", self.env["TAILNET_TAILSCALE"],
                            "--socket=" + self.socket] + list(args),
                           input=stdin, capture_output=True, timeout=60)
        return r.returncode, r.stdout, r.stderr

    def peer_cli(self, peer, *args):
        return self.script("ts", self.dir, peer, *args)

    def localapi(self, method, path, headers=None, body=None):
        return localapi_call(self.socket, method, path, headers, body)

    def through_proxy(self, steps):
        port = int(self.env["TAILNET_GATEWAY_PROXY"].rsplit(":", 1)[1])
        r = subprocess.run([SCRIPT, "exec", self.dir, "--", sys.executable, os.path.abspath(__file__),
                            "probe", str(port), self.ip4()],
                           input=json.dumps(steps).encode(), capture_output=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError("probe: " + r.stderr.decode())
        return json.loads(r.stdout)

    def ip4(self):
        return self.env.get("TAILNET_GATEWAY_IP4", "")

    def auth_key(self):
        return self.script("key", self.dir).strip().encode()

    bad_key = b"hskey-auth-AAAAAAAAAAAA-" + b"x" * 64

    def control_url(self):
        return self.env["TAILNET_CONTROL_URL"]

    def reload_ip(self):
        rc, out, _ = self.cli(["ip", "-4"])
        self.env["TAILNET_GATEWAY_IP4"] = out.decode().strip()
        rc, out, _ = self.cli(["ip", "-6"])
        self.env["TAILNET_GATEWAY_IP6"] = out.decode().strip()

    def peers(self):
        return peers_of(self)

    def hs(self, *args):
        return self.script("hs", self.dir, *args)

    def approve(self, routes):
        node = self.gateway_node_id()
        wanted = [r for r in routes.split(",") if r]

        def advertised():
            nodes = json.loads(self.hs("nodes", "list-routes", "-o", "json"))
            for n in nodes:
                if str(n.get("id")) == node:
                    return set(wanted) <= set(n.get("available_routes") or [])
            return False

        if wanted:
            wait_until(advertised, "Headscale to see the advertised routes")
        self.hs("nodes", "approve-routes", "-i", node, "-r", routes)

        def self_view():
            st = json.loads(self.cli(["status", "--json", "--peers=false"])[1])
            return {p for p in st["Self"].get("AllowedIPs") or [] if p not in self.addresses()}

        # Headscale sends the change to the peers at once but to the node itself
        # only with its next own update: a change of host name brings that.
        def peers_see():
            st = json.loads(base64.b64decode(self.peer_localapi("phone", "/localapi/v0/status")["body"]))
            for p in (st.get("Peer") or {}).values():
                if self.ip4() in p.get("TailscaleIPs", []):
                    return {r for r in p.get("AllowedIPs") or [] if r not in self.addresses()} == set(wanted)
            return False

        wait_until(peers_see, "the approval to reach the peers")
        for name in ("gateway-refresh", "gateway"):
            self.cli(["set", "--hostname=" + name])
            wait_until(lambda: self.hostname() == name, "the node's own update")
        wait_until(lambda: self_view() == set(wanted), "the approval to reach the node")

    def hostname(self):
        return json.loads(self.cli(["status", "--json", "--peers=false"])[1])["Self"]["HostName"]

    def peer_localapi(self, peer, path):
        return localapi_call(self.env["TAILNET_%s_SOCKET" % peer.upper()], "GET", path)

    def addresses(self):
        return {self.ip4() + "/32", self.env["TAILNET_GATEWAY_IP6"] + "/128"}

    def gateway_node_id(self):
        nodes = json.loads(self.hs("nodes", "list", "-o", "json"))
        ids = [str(n["id"]) for n in nodes if self.ip4() in n.get("ip_addresses", [])]
        if not ids:
            raise AssertionError("no gateway among Headscale's nodes: %s" % nodes)
        return ids[0]

    def send_from_phone(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        # By address: a name the phone does not find among its peers would go
        # to the system's resolver.
        self.peer_cli("phone", "file", "cp", path, self.ip4() + ":")

    def send_files(self, on):
        self.script("restart-control", self.dir, env={"TAILNET_TAILDROP": "true" if on else "false"},
                    timeout=120)

        def settled():
            st = json.loads(self.cli(["status", "--json", "--peers=false"])[1])
            has = "https://tailscale.com/cap/file-sharing" in (st["Self"].get("CapMap") or {})
            return st["BackendState"] == "Running" and has == on

        wait_until(settled, "the file-sharing capability to change")



class SimNode:
    """tailsim, made to look like the real tailnet's gateway: the same control
    URL, host name and peers."""

    name = "tailsim"

    def __init__(self, control):
        self.ts = Tailsim()
        self.control = control
        self.env = {}

    def start(self):
        self.ts.start()
        self.socket = self.ts.socket
        return self

    def joined(self):
        # The real tailnet's peers: pixel-7 and laptop, both online and of
        # the node's own user.
        self.admin("peer-remove", "work-laptop")
        self.admin("peer-add", "laptop")

    def close(self):
        self.ts.close()

    def cli(self, args, stdin=None):
        r = self.ts.cli(*args, stdin=stdin)
        return r.returncode, r.stdout, r.stderr

    def admin(self, *args, stdin=None):
        return self.ts.admin(*args, stdin=stdin)

    def localapi(self, method, path, headers=None, body=None):
        return localapi_call(self.socket, method, path, headers, body)

    def through_proxy(self, steps):
        return json.loads(json.dumps(exchange(self.ts.proxy_port, steps, self.ip4())))

    def ip4(self):
        return self.env.get("ip4", "")

    def reload_ip(self):
        rc, out, _ = self.cli(["ip", "-4"])
        self.env["ip4"] = out.decode().strip()
        rc, out, _ = self.cli(["ip", "-6"])
        self.env["ip6"] = out.decode().strip()

    def auth_key(self):
        return b"hskey-auth-TailsimTest01-" + b"y" * 64

    # tailsim refuses a Headscale key that says so.
    bad_key = b"hskey-auth-invalid000000-" + b"x" * 64

    def control_url(self):
        return self.control

    def peers(self):
        return peers_of(self)

    def approve(self, routes):
        wanted = [r for r in routes.split(",") if r]
        normal = [r for r in wanted if r not in ("0.0.0.0/0", "::/0")]
        self.admin("withhold-routes")
        if normal:
            self.admin("approve-routes", *normal)
        self.admin("approve-exit", "on" if "0.0.0.0/0" in wanted else "off")

    def send_from_phone(self, name, content):
        self.admin("send-file", "pixel-7", name, stdin=content)

    def send_files(self, on):
        self.admin("send-files", "on" if on else "off")


# ---------------------------------------------------------------------------
# Normalising answers into comparable trees.

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")
HTTP_DATE = re.compile(r"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT")
KEY = re.compile(r"\b(nodekey|mkey|discokey|nlpub|privkey|nlpriv):([0-9a-f]+)")
PORT_AFTER = re.compile(r"(<[a-z0-9-]+>|127\.0\.0\.1|\]):(\d+)")
# Members whose value is an id of the node, a peer or a user: only the type counts.
ID_MEMBERS = {"ID", "NodeID", "StableID", "UserID", "User", "BackendLogID", "Key", "ProfileID", "SessionID"}


class Normaliser:
    def __init__(self, literals):
        # Longest first, so an address never eats a longer one that holds it.
        self.literals = sorted(((k, v) for k, v in literals.items() if k), key=lambda kv: -len(kv[0]))

    def text(self, s):
        if TIME.match(s) and not s.startswith("0001-01-01"):
            return "<time>"
        for k, v in self.literals:
            s = s.replace(k, v)
        s = HTTP_DATE.sub("<date>", s)
        s = KEY.sub(lambda m: m.group(1) + ":" + ("0" if set(m.group(2)) == {"0"} else "<key>"), s)
        s = PORT_AFTER.sub(lambda m: m.group(1) + ":<port>", s)
        s = re.sub(r"'sha384-[A-Za-z0-9+/=]+'", "'sha384-<hash>'", s)
        s = re.sub(r"ts-web-[A-Za-z0-9_-]{22}", "ts-web-<id>", s)
        s = re.sub(r"/register/[A-Za-z0-9_-]+", "/register/<id>", s)
        s = re.sub(r"\bprofile-[0-9a-f]{4}\b", "profile-<id>", s)
        s = re.sub(r"redacted\.[0-9a-f]+", "redacted.<hash>", s)
        return s

    def tree(self, v, key=None):
        """v with volatile values replaced; ids keep only their kind."""
        if isinstance(v, dict):
            out = {}
            for k, x in v.items():
                out[self.map_key(v, k, x, key)] = self.tree(x, k)
            return out
        if isinstance(v, list):
            return [self.tree(x, key) for x in v]
        if key in ID_MEMBERS and v not in ("", 0, None) and not isinstance(v, (bool, dict, list)):
            return "<id:%s>" % type(v).__name__
        if isinstance(v, str):
            return self.text(v)
        return v

    def map_key(self, parent, k, x, parent_key):
        # Tables keyed by node key or user id get keys named after the entry.
        if parent_key == "Peer" and isinstance(x, dict):
            return "<peer %s>" % x.get("HostName")
        if parent_key == "User" and isinstance(x, dict):
            return "<user %s>" % self.text(str(x.get("LoginName")))
        return self.text(k)


def kind(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float)):
        return "number"
    if isinstance(v, str):
        return "string"
    if isinstance(v, list):
        return "array"
    return "object"


def compare(path, real, sim, out):
    """Appends (path, what, real, sim) for every difference of two trees."""
    if kind(real) != kind(sim):
        out.append((path, "type", real, sim))
        return
    if isinstance(real, dict):
        for k in real:
            if k not in sim:
                out.append((path + "/" + k, "missing", real[k], None))
            else:
                compare(path + "/" + k, real[k], sim[k], out)
        for k in sim:
            if k not in real:
                out.append((path + "/" + k, "extra", None, sim[k]))
        # The daemon writes struct members in a fixed order: so must tailsim.
        # (Tables keyed by node key or user id come in the order of keys that
        # are renamed here.)
        if path.endswith(("/Peer", "/User")):
            return
        common_r = [k for k in real if k in sim]
        common_s = [k for k in sim if k in real]
        if common_r != common_s:
            out.append((path, "order", common_r, common_s))
        return
    if isinstance(real, list):
        for i in range(max(len(real), len(sim))):
            if i >= len(sim):
                out.append(("%s/%d" % (path, i), "missing", real[i], None))
            elif i >= len(real):
                out.append(("%s/%d" % (path, i), "extra", None, sim[i]))
            else:
                compare("%s/%d" % (path, i), real[i], sim[i], out)
        return
    if real != sim:
        out.append((path, "value", real, sim))


# Header fields compared on every answer; others (Date, Last-Modified...) are not.
LOCALAPI_HEADERS = ["content-type", "tailscale-version", "tailscale-cap", "content-security-policy",
                    "x-frame-options", "x-content-type-options"]
WEB_HEADERS = ["content-type", "content-encoding", "cache-control", "vary", "x-frame-options",
               "content-security-policy", "cross-origin-resource-policy", "set-cookie", "location",
               "tailscale-connect-error", "x-content-type-options"]


def http_tree(answer, norm, fields, length=False):
    """An HTTP answer as a tree: status, the chosen fields, the body's shape."""
    headers = {}
    for k, v in answer["headers"]:
        if k.lower() in fields:
            headers.setdefault(k.lower(), []).append(norm.text(v))
        if length and k.lower() == "content-length":
            headers["content-length"] = ["<present>"]
    body = base64.b64decode(answer["body"])
    ctype = dict((k.lower(), v) for k, v in answer["headers"]).get("content-type", "")
    if body[:2] == b"\x1f\x8b":
        shape = "<gzip>"
    elif ctype.startswith("text/html"):
        shape = "<html page>"
    elif ctype.startswith(("text/javascript", "text/css")):
        shape = "<%s>" % ctype.split(";")[0]
    else:
        text = body.decode(errors="replace")
        try:
            shape = {"json": norm.tree(json.loads(text)), "newline": text.endswith("\n")}
        except ValueError:
            shape = norm.text(text)
    return {"status": answer["status"], "headers": dict(sorted(headers.items())), "body": shape}


def cli_tree(result, norm):
    rc, out, err = result
    text = out.decode(errors="replace")
    try:
        stdout = {"json": norm.tree(json.loads(text)), "layout": layout(text)}
    except ValueError:
        stdout = norm.text(text)
    return {"exit": rc, "stdout": stdout, "stderr": norm.text(err.decode(errors="replace"))}


def layout(text):
    """How a JSON document is written: its indent and whether a newline ends it."""
    m = re.match(r"[\[{]\n([ \t]+)", text)
    return {"indent": m.group(1) if m else "", "newline": text.endswith("\n")}


# ---------------------------------------------------------------------------
# The calls.

PROGRAM_QUERIES = [
    # meshwarden's node snapshot (its "status" also without --peers=false since
    # it reads exit nodes), and panelproxy's address lookup.
    ["status", "--json", "--peers=false"],
    ["status", "--json"],
    ["get", "advertise-routes"],
    ["get", "advertise-exit-node"],
    ["get", "accept-dns"],
    ["get", "webclient"],
    ["get", "hostname"],
    ["debug", "prefs"],
    ["ip", "-4"],
    ["ip", "-6"],
]

LOCALAPI_READS = [
    # parcelbay: identity, targets, the inbox (also as its receive loop polls it)
    ("GET", "/localapi/v0/profiles/current"),
    ("GET", "/localapi/v0/status"),
    ("GET", "/localapi/v0/file-targets"),
    ("GET", "/localapi/v0/files/?waitsec=0"),
    ("GET", "/localapi/v0/files/?waitsec=1"),
    ("GET", "/localapi/v0/files/missing.txt"),
    ("DELETE", "/localapi/v0/files/missing.txt"),
]

LOCALAPI_EDGES = [
    # the daemon's transport rules and method checks, met by a faulty client
    ("GET", "/", {}),
    ("GET", "/localapi/v0/nonsense", {}),
    ("GET", "/localapi/v0/status", {"Host": "local-tailscaled.sock:80"}),
    ("GET", "/localapi/v0/status", {"Origin": "http://x.example"}),
    ("GET", "/localapi/v0/status", {"Referer": "http://x.example/"}),
    ("POST", "/localapi/v0/profiles/current", {}),
    ("POST", "/localapi/v0/file-targets", {}),
    ("POST", "/localapi/v0/files/", {}),
    ("GET", "/localapi/v0/files/?waitsec=x", {}),
    ("GET", "/localapi/v0/files/bad%zzname", {}),
    ("GET", "/localapi/v0/file-put/x", {}),
    # the IPN bus refuses a mask it cannot take before its stream starts
    ("GET", "/localapi/v0/watch-ipn-bus?mask=x", {}),
    ("GET", "/localapi/v0/watch-ipn-bus?mask=-1", {}),
    ("GET", "/localapi/v0/watch-ipn-bus?mask=65536", {}),
    ("GET", "/localapi/v0/watch-ipn-bus?mask=4352", {}),
    ("GET", "/localapi/v0/watch-ipn-bus?mask=61696", {}),
    ("GET", "/localapi/v0/watch-ipn-bus?mask=16", {"Origin": "http://x.example"}),
]

# parcelbay's subscription (NotifyNoPrivateKeys | NotifyNoNetMap), and one
# that asks for the state first (NotifyInitialState).
BUS_MASK = 8208
BUS_INITIAL_STATE = 2


def web_steps():
    h = "Host: {self4}:5252\r\nConnection: close\r\n"
    base = "http://{self4}:5252"
    get = lambda path, extra="": "GET %s%s HTTP/1.1\r\n%s%s\r\n" % (base, path, h, extra)
    return [
        ("page /", {"kind": "http", "raw": get("/")}),
        ("ok", {"kind": "http", "raw": get("/ok")}),
        ("spa path", {"kind": "http", "raw": get("/some/page")}),
        ("asset, gzip accepted", {"kind": "http", "raw": get("/{asset}", "Accept-Encoding: gzip\r\n")}),
        ("asset, no Accept-Encoding", {"kind": "http", "raw": get("/{asset}")}),
        ("api/auth, no session", {"kind": "http", "raw": get("/api/auth")}),
        ("api/data, no session", {"kind": "http", "raw": get("/api/data")}),
        ("api/routes, no session", {"kind": "http", "raw": get("/api/routes")}),
        ("POST api/routes, no Origin", {"kind": "http", "raw":
            "POST %s/api/routes HTTP/1.1\r\n%sContent-Length: 0\r\n\r\n" % (base, h)}),
        ("POST api/routes, cross-site", {"kind": "http", "raw":
            "POST %s/api/routes HTTP/1.1\r\n%sSec-Fetch-Site: cross-site\r\nContent-Length: 0\r\n\r\n"
            % (base, h)}),
        ("session/new", {"kind": "http", "raw": get("/api/auth/session/new")}),
        ("api/auth, session", {"kind": "http", "raw": get("/api/auth", "Cookie: {cookie}\r\n")}),
        ("api/data, session", {"kind": "http", "raw": get("/api/data", "Cookie: {cookie}\r\n")}),
        ("POST api/routes, session, cross-site", {"kind": "http", "raw":
            "POST %s/api/routes HTTP/1.1\r\n%sCookie: {cookie}\r\nSec-Fetch-Site: cross-site\r\n"
            "Content-Length: 0\r\n\r\n" % (base, h)}),
        ("POST api/routes, session, no Origin", {"kind": "http", "raw":
            "POST %s/api/routes HTTP/1.1\r\n%sCookie: {cookie}\r\nContent-Length: 0\r\n\r\n" % (base, h)}),
        ("api/nonsense, session", {"kind": "http", "raw": get("/api/nonsense", "Cookie: {cookie}\r\n")}),
        ("PATCH prefs, wrong type", {"kind": "http", "raw":
            "PATCH %s/api/local/v0/prefs HTTP/1.1\r\n%sCookie: {cookie}\r\nSec-Fetch-Site: same-origin\r\n"
            "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{{}}" % (base, h)}),
        ("other Host", {"kind": "http", "raw":
            "GET %s/x?y=1 HTTP/1.1\r\nHost: other.example:5252\r\nConnection: close\r\n\r\n" % base}),
        # the forward proxy itself
        ("proxy: origin form", {"kind": "http", "raw": "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}),
        ("proxy: closed port", {"kind": "http", "raw":
            "GET http://%s/ HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (CLOSED, CLOSED)}),
        ("proxy: CONNECT own web client", {"kind": "connect", "authority": "{self4}:5252",
                                           "raw": "GET /ok HTTP/1.1\r\n" + h + "\r\n"}),
        ("proxy: CONNECT, other Host", {"kind": "connect", "authority": "{self4}:5252",
                                        "raw": "GET /x?y=1 HTTP/1.1\r\nHost: other.example:5252\r\n"
                                               "Connection: close\r\n\r\n"}),
        ("proxy: CONNECT, asset without Accept-Encoding", {"kind": "connect", "authority": "{self4}:5252",
                                                           "raw": "GET /{asset} HTTP/1.1\r\n" + h + "\r\n"}),
        ("proxy: CONNECT closed port", {"kind": "connect", "authority": CLOSED, "raw": ""}),
    ]


class TailsimVsReal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [b for b in ("tailscale", "tailscaled", "headscale")
                   if not os.access(os.path.join(TAILNET_BIN, b), os.X_OK)]
        if missing:
            raise unittest.SkipTest("real tailnet binaries are missing (scripts/install-tailnet): "
                                    + ", ".join(missing))
        if os.geteuid() != 0:
            raise unittest.SkipTest("the real tailnet's network namespace needs root")
        cls.real = RealNode()
        cls.sim = None
        try:
            cls.real.start()
            cls.sim = SimNode(cls.real.control_url()).start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.sim:
            cls.sim.close()
        cls.real.close()

    def setUp(self):
        self.diffs = []
        self.seen = set()

    # Observing both sides.

    def norms(self):
        """Each side's tokens for its own volatile literals."""
        out = {}
        for side in (self.real, self.sim):
            lit = {side.control_url(): "<control>"}
            for ip in getattr(side, "ips", []):
                lit[ip] = "<self%s>" % ("4" if ":" not in ip else "6")
            for host, p in getattr(side, "peer_info", {}).items():
                for ip in p["ips"]:
                    lit[ip] = "<%s%s>" % (host, "4" if ":" not in ip else "6")
            lit.update(getattr(side, "extra_literals", {}))
            out[side.name] = Normaliser(lit)
        return out

    def both(self, name, observe):
        """Observes one call on each side and compares the normalised trees."""
        n = self.norms()
        trees = {}
        for side in (self.real, self.sim):
            trees[side.name] = observe(side, n[side.name])
        found = []
        compare(name, trees["real"], trees["tailsim"], found)
        self.diffs.extend(found)
        return trees

    def cli(self, phase, args, stdin=None):
        stdin_of = stdin if callable(stdin) else (lambda side: stdin)
        return self.both("%s/cli %s" % (phase, " ".join(args)),
                         lambda side, n: cli_tree(side.cli(args, stdin_of(side)), n))

    def localapi(self, phase, method, path, headers=None, body=None, length=False):
        return self.both("%s/localapi %s %s%s" % (phase, method, path,
                                                   " " + json.dumps(headers) if headers else ""),
                         lambda side, n: http_tree(side.localapi(method, path, headers, body), n,
                                                   LOCALAPI_HEADERS, length))

    def program_queries(self, phase):
        for args in PROGRAM_QUERIES:
            self.cli(phase, args)

    def localapi_reads(self, phase):
        for method, path in LOCALAPI_READS:
            self.localapi(phase, method, path)

    def web(self, phase):
        steps = web_steps()
        answers = {side.name: side.through_proxy([s for _, s in steps]) for side in (self.real, self.sim)}
        n = self.norms()
        for i, (label, _) in enumerate(steps):
            trees = {}
            for name in ("real", "tailsim"):
                a = answers[name][i]
                t = http_tree(a, n[name], WEB_HEADERS) if "tunnel" not in a else {
                    "tunnel": a["tunnel"], "inner": http_tree(a["inner"], n[name], WEB_HEADERS)}
                trees[name] = t
            compare("%s/web %s" % (phase, label), trees["real"], trees["tailsim"], self.diffs)

    def learn(self):
        """Records each side's addresses and peers for the normaliser."""
        for side in (self.real, self.sim):
            side.reload_ip()
            st = json.loads(side.cli(["status", "--json", "--peers=false"])[1])
            side.ips = st.get("TailscaleIPs") or []
            side.peer_info = side.peers()

    # The states, in order.

    def test_same_answers(self):
        t0 = time.monotonic()
        real, sim = self.real, self.sim
        real.ips, sim.ips = [], []
        real.peer_info, sim.peer_info = {}, {}
        real.extra_literals = {"alice": "<login>"}
        sim.extra_literals = {"owner@example.com": "<login>"}
        for side, suffix in ((real, "tailnet.test"), (sim, "tail1234.ts.net")):
            side.extra_literals[suffix] = "<magicdns>"

        # 1. Never logged in.
        self.program_queries("fresh")
        self.localapi_reads("fresh")
        self.localapi("fresh", "PUT", "/localapi/v0/file-put/1/a.txt", body=b"abc")

        # 2. Enrollment as meshwarden runs it: a refused key, then a good one.
        enroll = lambda side: ["up", "--reset", "--auth-key=file:/dev/stdin", "--timeout=30s",
                               "--accept-dns=true", "--hostname=gateway", "--advertise-routes=",
                               "--advertise-exit-node=false", "--login-server=" + side.control_url()]
        for label, key in (("refused key", lambda s: s.bad_key + b"\n"), ("key", lambda s: s.auth_key() + b"\n")):
            n = self.norms()
            trees = {s.name: cli_tree(s.cli(enroll(s), key(s)), n[s.name]) for s in (real, sim)}
            compare("enroll/cli up %s" % label, trees["real"], trees["tailsim"], self.diffs)
        wait_until(lambda: len(peers_of(real)) == 2, "the real node to see its peers")
        sim.joined()
        self.learn()

        # 3. Running with peers.
        self.cli("running", ["up"])  # meshwarden's resume
        self.program_queries("running")
        self.localapi_reads("running")
        for method, path, headers in LOCALAPI_EDGES:
            self.localapi("running", method, path, headers)
        self.both("running/localapi watch-ipn-bus, first notice",
                  lambda s, n: http_tree(watch_bus(s.socket, BUS_INITIAL_STATE), n, LOCALAPI_HEADERS))
        for side in (real, sim):
            side.phone_id = side.peer_info["pixel-7"]["id"]
        self.both("running/localapi PUT file-put/<phone>/hello there.txt",
                  lambda s, n: http_tree(s.localapi("PUT", "/localapi/v0/file-put/%s/hello%%20there.txt"
                                                    % s.phone_id, body=b"hi"), n, LOCALAPI_HEADERS))
        self.localapi("running", "PUT", "/localapi/v0/file-put/nNoSuchNode/x.txt", body=b"x")
        self.localapi("running", "PUT", "/localapi/v0/file-put/noslash", body=b"x")
        self.both("running/localapi PUT file-put/<phone>/bad:name",
                  lambda s, n: http_tree(s.localapi("PUT", "/localapi/v0/file-put/%s/bad%%3Aname"
                                                    % s.phone_id, body=b"x"), n, LOCALAPI_HEADERS))

        # A stopped node, and meshwarden's resume of it.
        real.cli(["down"])
        sim.admin("stop")
        self.cli("stopped", ["status", "--json", "--peers=false"])
        self.cli("stopped", ["up"])
        wait_until(lambda: json.loads(real.cli(["status", "--json", "--peers=false"])[1])["Self"]["Online"],
                   "the real node to be online again")
        self.cli("resumed", ["status", "--json", "--peers=false"])

        # 4. Settings as meshwarden changes them.
        for args in (["set", "--hostname=gateway"], ["set", "--accept-dns=true"],
                     ["set", "--advertise-exit-node=false"], ["set", "--advertise-routes="],
                     ["set", "--webclient=true"], ["set", "--webclient=true"], ["set"],
                     ["set", "--advertise-routes=198.51.100.1/24"],
                     ["set", "--advertise-routes=0.0.0.0/0"], ["set", "--hostname=-bad"],
                     ["set", "--hostname=gateway"], ["up", "--timeout=30s"],
                     # no exit node is ever used: only the choice of none is sent
                     ["set", "--exit-node="], ["set", "--exit-node-allow-lan-access=false"],
                     ["set", "--accept-routes=true"], ["debug", "prefs"], ["set", "--accept-routes=false"],
                     ["set", "--ssh=true", "--accept-risk=lose-ssh"], ["debug", "prefs"],
                     ["set", "--ssh=false"]):
            self.cli("settings", args)
        # The host name comes back in the netmap, from the control server.
        wait_until(lambda: real.hostname() == "gateway", "the real node's host name to settle")
        # An advertised route, not yet approved, then approved (never dialled:
        # it is a documentation prefix).
        self.cli("routes", ["set", "--advertise-routes=198.51.100.0/24"])
        self.cli("routes", ["status", "--json", "--peers=false"])
        self.cli("routes", ["get", "advertise-routes"])
        for side in (real, sim):
            side.approve("198.51.100.0/24")
        self.cli("routes approved", ["status", "--json", "--peers=false"])
        self.cli("exit node", ["set", "--advertise-exit-node=true"])
        for side in (real, sim):
            side.approve("198.51.100.0/24,0.0.0.0/0,::/0")
        self.cli("exit node approved", ["status", "--json", "--peers=false"])
        self.cli("exit node approved", ["get", "advertise-routes"])
        self.cli("exit node approved", ["get", "advertise-exit-node"])
        self.cli("exit node approved", ["debug", "prefs"])
        self.cli("settings back", ["set", "--advertise-exit-node=false"])
        self.cli("settings back", ["set", "--advertise-routes="])
        for side in (real, sim):
            side.approve("")
        self.cli("settings back", ["status", "--json", "--peers=false"])

        # 5. The web client and the forward proxy.
        self.web("web")

        # 6. Taildrop files waiting: one, then a second of the same name.
        for side in (real, sim):
            side.send_from_phone("hello.txt", HELLO)
            wait_until(lambda: side.localapi("GET", "/localapi/v0/files/")["body"] != "bnVsbAo=",
                       "a file to wait on " + side.name)
        self.localapi("waiting", "GET", "/localapi/v0/files/?waitsec=5")
        self.localapi("waiting", "GET", "/localapi/v0/files/hello.txt", length=True)
        for side in (real, sim):
            side.send_from_phone("hello.txt", HELLO2)
            wait_until(lambda: len(json.loads(base64.b64decode(
                side.localapi("GET", "/localapi/v0/files/")["body"]))) == 2, "a second file on " + side.name)
        self.localapi("waiting", "GET", "/localapi/v0/files/")
        self.localapi("waiting", "GET", "/localapi/v0/files/hello%20%281%29.txt", length=True)
        self.localapi("waiting", "DELETE", "/localapi/v0/files/hello.txt")
        self.localapi("waiting", "DELETE", "/localapi/v0/files/hello.txt")
        self.localapi("waiting", "DELETE", "/localapi/v0/files/hello%20%281%29.txt")
        self.localapi("waiting", "GET", "/localapi/v0/files/")

        # A file arriving, as the IPN bus reports it to parcelbay's watcher.
        real.extra_literals[real.env["TAILNET_GATEWAY_STATEDIR"] + "/files/alice-uid-1"] = "<inbox>"
        sim.extra_literals[sim.ts.state + "/files/owner-example.com-uid-1001"] = "<inbox>"
        self.both("arriving/localapi watch-ipn-bus",
                  lambda s, n: http_tree(watch_bus(s.socket, BUS_MASK, lambda: s.send_from_phone("bus.txt", HELLO)),
                                         n, LOCALAPI_HEADERS))
        self.localapi("arriving", "DELETE", "/localapi/v0/files/bus.txt")

        # 7. Send Files switched off for the tailnet.
        for side in (real, sim):
            side.send_files(False)
        self.localapi("send files off", "GET", "/localapi/v0/file-targets")
        self.localapi("send files off", "GET", "/localapi/v0/files/?waitsec=0")
        self.both("send files off/localapi PUT file-put/<phone>/x.txt",
                  lambda s, n: http_tree(s.localapi("PUT", "/localapi/v0/file-put/%s/x.txt" % s.phone_id,
                                                    body=b"x"), n, LOCALAPI_HEADERS))
        self.cli("send files off", ["status", "--json", "--peers=false"])

        # 8. Logged out.
        self.cli("logout", ["logout"])
        wait_until(lambda: json.loads(real.cli(["status", "--json"])[1])["BackendState"] == "NeedsLogin",
                   "the real node to log out")
        self.program_queries("logged out")
        self.localapi_reads("logged out")

        # 9. An up without a key: an interactive login, left waiting.
        self.cli("login pending", ["up", "--login-server=" + real.control_url(), "--timeout=2s"])
        self.cli("login pending", ["status", "--json", "--peers=false"])

        self.report(time.monotonic() - t0)

    def report(self, seconds):
        with open(ACCEPTED) as f:
            accepted = json.load(f)
        used = set()
        unexplained = []
        for path, what, r, s in self.diffs:
            for i, a in enumerate(accepted):
                if "path" not in a:
                    continue  # a comment
                if fnmatch.fnmatchcase(path, a["path"]) and a["kind"] in ("*", what):
                    used.add(i)
                    break
            else:
                unexplained.append("%s [%s]\n    real:    %s\n    tailsim: %s"
                                   % (path, what, json.dumps(r)[:400], json.dumps(s)[:400]))
        # An entry for a volatile value (a counter, a timer) need not match every run.
        stale = ["%s [%s]" % (a["path"], a["kind"]) for i, a in enumerate(accepted)
                 if i not in used and "path" in a and not a.get("volatile")]
        msg = ""
        if unexplained:
            msg += "%d differences not in %s:\n%s\n" % (len(unexplained), os.path.basename(ACCEPTED),
                                                       "\n".join(unexplained))
        if stale:
            msg += "accepted differences that no longer occur:\n  " + "\n  ".join(stale) + "\n"
        print("compared in %.1f s: %d differences, %d accepted" % (seconds, len(self.diffs),
                                                                  len(self.diffs) - len(unexplained)))
        self.assertFalse(msg, msg)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "probe":
        steps = json.load(sys.stdin)
        json.dump(exchange(int(sys.argv[2]), steps, sys.argv[3]), sys.stdout)
    else:
        unittest.main()
