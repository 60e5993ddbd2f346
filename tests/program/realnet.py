"""A real tailnet for program tests: Headscale and three real tailscaled
(gateway, phone, laptop) that scripts/tailnet runs inside a network namespace
whose only interface is lo. The test process steps into that namespace, so the
programs it starts and the loopback ports it dials are the tailnet's own, and
nothing any of them sends can leave 127.0.0.0/8 and ::1."""

import ctypes
import json
import os
import shutil
import subprocess
import tempfile
import time

from harness import UnixHTTPConnection

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO, "scripts", "tailnet")
BIN = os.environ.get("TAILNET_BIN") or os.path.join(REPO, "build-tailnet", "bin")
CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)


def missing_binaries():
    """The tailnet binaries that scripts/install-tailnet has not built."""
    return [b for b in ("tailscale", "tailscaled", "headscale")
            if not os.access(os.path.join(BIN, b), os.X_OK)]


def wait_until(check, what, timeout=60, step=0.1):
    """Polls check until it gives a true value and returns that value; fails
    with the last value seen once the deadline passes."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = check()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %ss waiting for %s (last: %r)" % (timeout, what, last))
        time.sleep(step)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: " + os.strerror(err))


class Tailnet:
    """One tailnet in a temporary folder; `up` starts it and steps the calling
    thread into its namespace, `down` steps back out and stops it."""

    def __init__(self, port_base, join_gateway=False):
        self.port_base = port_base
        self.join_gateway = join_gateway
        self.dir = None
        self.env = {}
        self._home = None

    # Lifecycle

    def up(self):
        # Unix socket paths bound the folder's length (scripts/tailnet checks it).
        self.dir = tempfile.mkdtemp(prefix="rtn-")
        args = ["up", self.dir, "--fresh"] + (["--join-gateway"] if self.join_gateway else [])
        self.script(*args, timeout=180)
        self.reload()
        self._enter()
        return self

    def down(self):
        self._leave()
        if self.dir and os.path.isdir(os.path.join(self.dir, "pids")):
            subprocess.run([SCRIPT, "down", self.dir], capture_output=True, timeout=120)
        if self.dir and not os.environ.get("REALNET_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)
        elif self.dir:
            print("kept tailnet folder " + self.dir)

    def reload(self):
        with open(os.path.join(self.dir, "env")) as f:
            self.env = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)

    def _enter(self):
        # setns moves only the calling thread; threads and children started
        # from it afterwards are born inside.
        self._home = os.open("/proc/self/ns/net", os.O_RDONLY)
        fd = os.open(self.env["TAILNET_NETNS"], os.O_RDONLY)
        try:
            _setns(fd)
        finally:
            os.close(fd)

    def _leave(self):
        if self._home is not None:
            _setns(self._home)
            os.close(self._home)
            self._home = None

    # Commands

    def script(self, *args, env=None, timeout=120, check=True, stdin=None):
        e = dict(os.environ, TAILNET_PORT_BASE=str(self.port_base))
        e.update(env or {})
        r = subprocess.run([SCRIPT] + list(args), env=e, capture_output=True, timeout=timeout, input=stdin)
        if check and r.returncode != 0:
            raise AssertionError("scripts/tailnet %s failed (%d): %s%s" % (
                " ".join(args[:3]), r.returncode, r.stdout.decode(errors="replace"),
                r.stderr.decode(errors="replace")))
        return r

    def ts(self, node, *args, check=True, timeout=120):
        """The real tailscale CLI of node; returns its standard output."""
        return self.script("ts", self.dir, node, *args, check=check, timeout=timeout)

    def hs(self, *args, timeout=60):
        """The headscale CLI; returns its JSON answer."""
        r = self.script("hs", self.dir, *args, "-o", "json", timeout=timeout)
        return json.loads(r.stdout)

    def key(self):
        return self.script("key", self.dir).stdout.decode().strip()

    def restart_control(self, taildrop=True):
        self.script("restart-control", self.dir, env={"TAILNET_TAILDROP": "true" if taildrop else "false"},
                    timeout=180)
        self.reload()

    # Facts

    def __getitem__(self, name):
        return self.env["TAILNET_" + name]

    @property
    def control_url(self):
        return self["CONTROL_URL"]

    def socket(self, node):
        return self[node.upper() + "_SOCKET"]

    def nodes(self):
        """Headscale's node list, by hostname."""
        return {n["name"]: n for n in self.hs("nodes", "list")}

    def gateway_node(self):
        """Headscale's record of the gateway: the node that is neither phone nor laptop."""
        others = {self["PHONE_NODE_ID"], self["LAPTOP_NODE_ID"]}
        nodes = [n for n in self.hs("nodes", "list") if str(n["id"]) not in others]
        if len(nodes) != 1:
            raise AssertionError("Headscale lists %d gateways" % len(nodes))
        return nodes[0]

    def admin(self, node_id, *args):
        """A Headscale command on the node (approve-routes, expire...), then a
        rename of the node to its own name: Headscale v0.29.2 sends the node
        itself no new netmap after an approval or an expiry (only its peers
        hear of it, until the node's next full map), while a rename sends it
        its own record, so the node learns at once what the administrator did."""
        self.script("hs", self.dir, "nodes", args[0], "-i", str(node_id), *args[1:])
        name = [n for n in self.hs("nodes", "list") if n["id"] == int(node_id)][0]["given_name"]
        self.script("hs", self.dir, "nodes", "rename", "-i", str(node_id), name)

    def status(self, node):
        return json.loads(self.ts(node, "status", "--json").stdout)

    def localapi(self, node, method, path, body=None, timeout=30):
        """One LocalAPI request to node's daemon: (status, headers, body)."""
        conn = UnixHTTPConnection(self.socket(node), timeout=timeout)
        try:
            conn.request(method, "/localapi/v0/" + path, body=body, headers={"Host": "local-tailscaled.sock"})
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def inbox(self, node="gateway"):
        """The names waiting in node's Taildrop inbox."""
        status, _, body = self.localapi(node, "GET", "files/")
        if status != 200:
            raise AssertionError("files/ answered %d: %r" % (status, body))
        return [f["Name"] for f in json.loads(body) or []]
