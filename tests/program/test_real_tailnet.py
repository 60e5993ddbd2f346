"""The three programs against a real tailnet: real tailscaled and tailscale
(v1.102.3) and Headscale, all on loopback inside a network namespace of their
own (scripts/tailnet). Each class brings up its own tailnet and steps this
process into its namespace, so every program started here runs inside it too.
The advertised routes come from the documentation range and are never dialled;
no node uses an exit node."""

import hashlib
import http.client
import ipaddress
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import ADMIN, MUTATION, Meshwarden, Parcelbay, UnixHTTPConnection
from realnet import REPO, SCRIPT, Tailnet, missing_binaries, wait_until

SKIP = missing_binaries()
SKIP_REASON = "real tailnet binaries are missing (run scripts/install-tailnet): " + ", ".join(SKIP)

ROUTE = "198.51.100.0/24"  # documentation range (RFC 5737)
EXIT = ["0.0.0.0/0", "::/0"]


class RealTailnetCase(unittest.TestCase):
    """A class whose tests share one tailnet, brought up before the first test
    and stopped after the last, also when the start-up itself fails."""

    port_base = None  # each class its own, so that even a shared namespace would not collide
    join_gateway = False

    @classmethod
    def setUpClass(cls):
        cls.net = Tailnet(cls.port_base, cls.join_gateway)
        cls.addClassCleanup(cls.net.down)
        cls.net.up()

    @classmethod
    def start(cls, program):
        cls.addClassCleanup(program.close)
        return program.start()

    def assertCleanStop(self, program, status):
        """Stops program with SIGTERM: it ends with status, and the sanitizers
        reported nothing in its life."""
        code, err = program.stop(signal.SIGTERM)
        self.assertEqual(code, status, err[-3000:])
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)


def node_manager(net, env=None):
    e = {"TAILSCALE_CLI": net["TAILSCALE"], "TAILSCALE_SOCKET": net.socket("gateway")}
    e.update(env or {})
    return Meshwarden(env=e)


def manager_call(mw, method, path, body=None, user="admin-1"):
    headers = dict(MUTATION if method != "GET" else ADMIN, **{"X-ZP-User-ID": user})
    status, _, data = mw.request(method, path, None if body is None else json.dumps(body), headers)
    return status, json.loads(data)


@unittest.skipIf(SKIP, SKIP_REASON)
class NodeManagerOnRealTailnet(RealTailnetCase):
    """meshwarden enrolls the gateway into Headscale with its own enrollment
    and changes its settings; Headscale's administrator approves and expires."""

    port_base = 18300

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.mw = cls.start(node_manager(cls.net))

    def call(self, method, path, body=None):
        return manager_call(self.mw, method, path, body)

    def enrollment(self, **changes):
        body = {"authKey": self.net.key(), "hostname": "gateway", "routes": [], "exitNode": False,
                "acceptDNS": True, "webClient": False, "controlURL": self.net.control_url}
        body.update(changes)
        return self.call("POST", "/api/node/enrollment", body)

    def state_until(self, what, check, timeout=30):
        """Polls the node state until check holds for it; returns it."""
        seen = []

        def ok():
            status, st = self.call("GET", "/api/node")
            seen[:] = [(status, st)]
            return st if status == 200 and check(st) else None
        try:
            return wait_until(ok, what, timeout)
        except AssertionError as e:
            raise AssertionError("%s; the last answer: %r" % (e, seen)) from None

    def pending_owner(self):
        try:
            with open(os.path.join(self.mw.env["TAILSCALE_IDENTITY_DIR"], "pending-owner")) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def gateway(self):
        return self.net.gateway_node()

    def test_01_enrollment(self):
        status, st = self.call("GET", "/api/node")
        self.assertEqual((status, st["state"], st["joined"], st["haveNodeKey"]), (200, "NeedsLogin", False, False))

        # A key Headscale does not know is refused, and the reservation goes with it.
        status, body = self.enrollment(authKey="hskey-auth-AbCdEfGhIjKl-" + "0" * 64)
        self.assertEqual((status, body), (422, {"error": {"code": "tailscale_rejected"}}))
        self.assertIsNone(self.pending_owner())

        status, st = self.enrollment()
        self.assertEqual(status, 200, st)
        ipv4 = self.net.ts("gateway", "ip", "-4").stdout.decode().strip()
        ipv6 = self.net.ts("gateway", "ip", "-6").stdout.decode().strip()
        self.assertIn(ipaddress.ip_address(ipv4), ipaddress.ip_network("100.64.0.0/10"))
        self.assertIn(ipaddress.ip_address(ipv6), ipaddress.ip_network("fd7a:115c:a1e0::/48"))
        self.assertEqual(
            {k: st[k] for k in ("state", "joined", "haveNodeKey", "hostname", "name", "dnsName", "ipv4", "ipv6",
                                "deviceWebUrl", "routes", "approvedRoutes", "routeApprovalKnown", "exitNode",
                                "exitNodeApproved", "acceptDNS", "webClientRequested", "controlURL")},
            {"state": "Running", "joined": True, "haveNodeKey": True, "hostname": "gateway", "name": "gateway",
             "dnsName": "gateway.tailnet.test", "ipv4": ipv4, "ipv6": ipv6,
             "deviceWebUrl": "http://%s:5252/" % ipv4, "routes": [], "approvedRoutes": [],
             "routeApprovalKnown": True, "exitNode": False, "exitNodeApproved": False, "acceptDNS": True,
             "webClientRequested": False, "controlURL": self.net.control_url})
        self.assertEqual(self.pending_owner(), "admin-1\n")
        node = self.gateway()
        self.assertTrue(node["online"])
        self.assertEqual(node["ip_addresses"], [ipv4, ipv6])
        # Enrolling a joined node again changes nothing.
        status, again = self.enrollment(hostname="other")
        self.assertEqual((status, again["hostname"]), (200, "gateway"))

    def test_02_hostname(self):
        status, st = self.call("PATCH", "/api/node/settings", {"hostname": "gw-real"})
        self.assertEqual((status, st["hostname"]), (200, "gw-real"), st)
        # Headscale takes the new name, and the node's DNS name follows.
        node = wait_until(lambda: self.net.nodes().get("gw-real"), "Headscale to see the new hostname", 20)
        self.assertEqual(node["given_name"], "gw-real")
        st = self.state_until("the DNS name to follow", lambda s: s["dnsName"] == "gw-real.tailnet.test")
        self.assertEqual(st["name"], "gw-real")

    def test_03_routes_and_exit_node(self):
        status, st = self.call("PATCH", "/api/node/settings", {"routes": [ROUTE], "exitNode": True})
        self.assertEqual(status, 200, st)
        self.assertEqual((st["routes"], st["exitNode"], st["approvedRoutes"], st["exitNodeApproved"],
                          st["routeApprovalKnown"]), ([ROUTE], True, [], False, True))
        node_id = str(self.gateway()["id"])

        def available():
            for n in self.net.hs("nodes", "list-routes"):
                if n["id"] == int(node_id) and set(n.get("available_routes") or []) >= {ROUTE, *EXIT}:
                    return n
        node = wait_until(available, "Headscale to see the advertised routes", 20)
        self.assertFalse(node.get("approved_routes"))

        # The subnet alone first: approved, the exit node still waiting.
        self.net.admin(node_id, "approve-routes", "-r", ROUTE)
        st = self.state_until("the route approval", lambda s: s["approvedRoutes"] == [ROUTE])
        self.assertIs(st["exitNodeApproved"], False)
        self.net.admin(node_id, "approve-routes", "-r", ",".join([ROUTE] + EXIT))
        st = self.state_until("the exit node approval", lambda s: s["exitNodeApproved"] is True)
        self.assertEqual((st["routes"], st["approvedRoutes"], st["exitNode"]), ([ROUTE], [ROUTE], True))

    def test_04_dns(self):
        for accept in (False, True):
            status, st = self.call("PATCH", "/api/node/settings", {"acceptDNS": accept})
            self.assertEqual((status, st["acceptDNS"]), (200, accept), st)
            got = self.net.ts("gateway", "get", "accept-dns").stdout.decode().strip()
            self.assertEqual(got, "true" if accept else "false")

    def test_05_web_client(self):
        status, st = self.call("PATCH", "/api/node/settings", {"webClient": True})
        self.assertEqual((status, st["webClientRequested"], st["deviceWebApplyFailed"]), (200, True, False), st)
        # The web client answers on the node's own address, through its own proxy.
        ip = st["ipv4"]
        wait_until(lambda: web_client_status(self.net, ip) == 204, "the web client to answer", 20)
        status, st = self.call("PATCH", "/api/node/settings", {"webClient": False})
        self.assertEqual((status, st["webClientRequested"]), (200, False), st)
        wait_until(lambda: web_client_status(self.net, ip) is None, "the web client to stop", 20)

    def test_06_expiry_and_rejoin(self):
        node_id = str(self.gateway()["id"])
        self.net.admin(node_id, "expire")
        st = self.state_until("the node to see its expiry", lambda s: s["state"] == "NeedsLogin")
        self.assertEqual((st["joined"], st["haveNodeKey"], st["ipv4"], st["deviceWebUrl"]), (False, True, "", ""))
        status, body = self.call("POST", "/api/node/resume", {})
        self.assertEqual((status, body), (409, {"error": {"code": "node_needs_reauth"}}))

        status, st = self.enrollment(hostname="gw-real", routes=[ROUTE], exitNode=True)
        self.assertEqual((status, st["state"], st["joined"]), (200, "Running", True), st)
        # The same node again, with its approvals kept.
        node = self.gateway()
        self.assertEqual((str(node["id"]), node.get("expiry")), (node_id, None))
        st = self.state_until("the approvals to come back",
                              lambda s: s["approvedRoutes"] == [ROUTE] and s["exitNodeApproved"] is True)
        self.assertEqual((st["routes"], st["exitNode"], st["hostname"]), ([ROUTE], True, "gw-real"))

    def test_07_stop_and_resume(self):
        self.net.ts("gateway", "down")
        st = self.state_until("the node to stop", lambda s: s["state"] == "Stopped")
        self.assertEqual((st["joined"], st["haveNodeKey"]), (False, True))
        status, body = self.enrollment()
        self.assertEqual((status, body), (409, {"error": {"code": "node_needs_resume"}}))
        status, st = self.call("POST", "/api/node/resume", {})
        self.assertEqual((status, st["state"], st["joined"]), (200, "Running", True), st)
        self.assertEqual((st["hostname"], st["routes"], st["exitNode"]), ("gw-real", [ROUTE], True))
        self.state_until("the approvals after the resume",
                         lambda s: s["approvedRoutes"] == [ROUTE] and s["exitNodeApproved"] is True)

    def test_08_graceful_stop(self):
        self.assertCleanStop(self.mw, 0)


GiB = 1 << 30
TAILDROP = dict(ADMIN, **{"X-Requested-With": "parcelbay-taildrop-request", "Sec-Fetch-Site": "same-origin"})
NAVIGATION = dict(ADMIN, **{"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "navigate"})


def write_file(path, size):
    """Writes size bytes that repeat nowhere (a random block, each MiB of it
    numbered) and returns their SHA-256."""
    block = os.urandom(1 << 20)
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for i in range(0, size, 1 << 20):
            chunk = (i.to_bytes(8, "big") + block[8:])[:size - i]
            digest.update(chunk)
            f.write(chunk)
    return digest.hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            digest.update(chunk)
    return digest.hexdigest()


@unittest.skipIf(SKIP, SKIP_REASON)
class FileDropOnRealTailnet(RealTailnetCase):
    """parcelbay beside meshwarden on an enrolled gateway: the owner
    reservation binds itself, files sent with the real `tailscale file cp`
    land in the owner's folder, and the owner sends to the laptop."""

    port_base = 18400
    owner = "admin-1"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The node manager's setting names the server here, not the request.
        cls.mw = cls.start(node_manager(cls.net, {"TAILSCALE_LOGIN_SERVER": cls.net.control_url}))
        cls.identity = cls.mw.env["TAILSCALE_IDENTITY_DIR"]
        cls.pb = cls.start(Parcelbay(env={"TAILSCALE_IDENTITY_DIR": cls.identity},
                                     socket_path=cls.net.socket("gateway")))
        cls.docs = os.path.join(cls.pb.env["TAILDROP_DOCUMENTS_ROOT"], cls.owner, "Taildrop")
        cls.work = tempfile.mkdtemp(prefix="sources-", dir=cls.net.dir)
        cls.big = os.path.join(cls.work, "big.bin")
        cls.big_digest = write_file(cls.big, GiB)

    # Helpers

    def call(self, method, path, body=None, headers=None):
        h = dict(TAILDROP)
        h.update(headers or {})
        return self.pb.request(method, path, body=body, headers=h)

    def get_json(self, path):
        status, _, body = self.call("GET", path)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def revision(self):
        return self.get_json("/files")["revision"]

    def watch_changes(self, after):
        """Starts GET /changes?after=N in a thread; the returned function waits
        for its answer."""
        result = {}

        def run():
            result["answer"] = self.call("GET", "/changes?after=%d" % after)
        t = threading.Thread(target=run)
        t.start()

        def answer():
            t.join(30)
            status, _, body = result["answer"]
            self.assertEqual(status, 200, body)
            return json.loads(body)
        return answer

    def send_from_phone(self, path):
        self.net.ts("phone", "file", "cp", path, "gateway:", timeout=300)

    def landed(self, name, size):
        """Waits until name is stored whole in the owner's folder and the
        daemon's inbox is empty; returns the stored path."""
        path = os.path.join(self.docs, name)

        def done():
            try:
                return os.stat(path).st_size == size and not self.net.inbox()
            except FileNotFoundError:
                return False
        try:
            wait_until(done, name + " to land", 120)
        except AssertionError as e:
            raise AssertionError("%s; inbox %s, folder %s; parcelbay's log:\n%s" % (
                e, self.net.inbox(), sorted(os.listdir(self.docs)), self.pb.stderr()[-3000:])) from None
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        return path

    def source(self, name, size):
        path = os.path.join(self.work, name)
        return path, write_file(path, size)

    def listed(self):
        return {(f["name"], f["source"], f["size"]) for f in self.get_json("/files")["files"]}

    def staging_parts(self):
        staging = os.path.join(self.docs, ".incoming")
        return [n for n in os.listdir(staging) if n.endswith(".part")] if os.path.isdir(staging) else []

    # Tests, in order: each builds on the state the one before left.

    def test_01_reservation_binds_itself(self):
        status, _, body = self.call("GET", "/identity")
        ident = json.loads(body)
        self.assertEqual((status, ident["state"], ident["reason"]), (200, "pending", "tailscale-identity-unavailable"))

        status, st = manager_call(self.mw, "POST", "/api/node/enrollment",
                                  {"authKey": self.net.key(), "hostname": "gateway", "routes": [],
                                   "exitNode": False, "acceptDNS": True, "webClient": False},
                                  user=self.owner)
        self.assertEqual((status, st["joined"], st["controlURL"]), (200, True, self.net.control_url), st)

        # The receive loop's own reconciliation turns the reservation into the binding.
        binding_path = os.path.join(self.identity, "binding.json")
        wait_until(lambda: os.path.exists(binding_path), "the reservation to become the binding", 20)
        self.assertFalse(os.path.exists(os.path.join(self.identity, "pending-owner")))
        self.assertEqual(stat.S_IMODE(os.stat(binding_path).st_mode), 0o600)
        with open(binding_path) as f:
            binding = json.load(f)
        status, _, body = self.net.localapi("gateway", "GET", "profiles/current")
        profile = json.loads(body)
        self.assertEqual(
            {k: binding[k] for k in ("version", "ownerUID", "profileID", "tailscaleUserID", "controlURL",
                                     "loginName", "tailnetName")},
            {"version": 1, "ownerUID": self.owner, "profileID": profile["ID"],
             "tailscaleUserID": int(self.net["USER_ID"]), "controlURL": self.net.control_url,
             "loginName": self.net["USER"], "tailnetName": profile["NetworkProfile"]["DomainName"]})

        ident = self.get_json("/identity")
        self.assertEqual(
            {k: ident.get(k) for k in ("state", "reason", "ownerUID", "ownerIsCurrentUser", "canUseTaildrop",
                                       "storageMode", "documentsAvailable")},
            {"state": "active", "reason": None, "ownerUID": self.owner, "ownerIsCurrentUser": True,
             "canUseTaildrop": True, "storageMode": "documents", "documentsAvailable": True})
        self.assertEqual((ident["currentIdentity"]["controlURL"], ident["currentIdentity"]["running"]),
                         (self.net.control_url, True))

    def test_02_small_file_wakes_changes(self):
        path, digest = self.source("hello.txt", 21)
        answer = self.watch_changes(self.revision())
        self.send_from_phone(path)
        stored = self.landed("hello.txt", 21)
        self.assertEqual(sha256_of(stored), digest)
        self.assertTrue(answer()["changed"])
        self.assertIn(("hello.txt", "documents", 21), self.listed())
        # The daemon writes its empty inbox as null.
        self.assertEqual(self.net.localapi("gateway", "GET", "files/")[::2], (200, b"null\n"))

    def test_03_same_name_twice(self):
        first, d1 = self.source("note.txt", 1000)
        self.send_from_phone(first)
        self.assertEqual(sha256_of(self.landed("note.txt", 1000)), d1)
        second, d2 = self.source("note.txt", 2000)  # same name, other bytes
        self.send_from_phone(second)
        self.assertEqual(sha256_of(self.landed("note (1).txt", 2000)), d2)
        self.assertEqual(sha256_of(os.path.join(self.docs, "note.txt")), d1)

    def test_04_gigabyte(self):
        self.send_from_phone(self.big)
        self.assertEqual(sha256_of(self.landed("big.bin", GiB)), self.big_digest)
        self.assertEqual(self.staging_parts(), [])

    def test_04a_file_on_its_way(self):
        """A big file piped slowly from the phone. What the owner can see of it
        before it lands is what the daemon's IPN bus says: Tailscale 1.102.3
        (like every release since 1.84.0, whose receive no longer counts what
        it writes) reports a received file once, when it is whole, with
        Received 0 and Done set, so /incoming never lists it as arriving. A
        release that reports progress again shows here first, and then tailsim's
        default (receive-progress) should follow it."""
        size, piece = 128 << 20, 1 << 20
        notices = []
        bus = UnixHTTPConnection(self.net.socket("gateway"), timeout=120)
        bus.request("GET", "/localapi/v0/watch-ipn-bus?mask=8208", headers={"Host": "local-tailscaled.sock"})
        stream = bus.getresponse()
        self.assertEqual((stream.status, stream.getheader("Content-Type")), (200, "application/json"))

        def watch():
            try:
                for line in stream:
                    n = json.loads(line)
                    if n.get("IncomingFiles") is not None:
                        notices.append(n["IncomingFiles"])
            except (OSError, ValueError, http.client.HTTPException):
                pass
        watcher = threading.Thread(target=watch)
        watcher.start()

        def stop_watching():
            bus.sock.shutdown(socket.SHUT_RDWR)  # ends the read that waits for the next notice
            watcher.join(10)
            stream.close()
            bus.close()
        self.addCleanup(stop_watching)

        sender = subprocess.Popen([SCRIPT, "ts", self.net.dir, "phone", "file", "cp", "--name=arriving.bin", "-",
                                   "gateway:"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        self.addCleanup(sender.kill)
        block = os.urandom(piece)
        answers = set()
        started = time.monotonic()
        for _ in range(size // piece):
            sender.stdin.write(block)
            sender.stdin.flush()
            answers.add(self.call("GET", "/incoming")[::2])
            time.sleep(0.02)
        sender.stdin.close()
        while sender.poll() is None:
            answers.add(self.call("GET", "/incoming")[::2])
            time.sleep(0.05)
        self.assertEqual(sender.returncode, 0, sender.stdout.read())
        self.assertGreater(time.monotonic() - started, 3, "the file should take a few seconds")
        self.landed("arriving.bin", size)
        answers.add(self.call("GET", "/incoming")[::2])
        print("/incoming during the transfer: %r" % sorted(answers))
        self.assertEqual(answers, {(200, b'{"incoming":[]}\n')})
        wait_until(lambda: notices, "the daemon's notice of the file", 10)
        self.assertEqual([[(f["Name"], f["DeclaredSize"], f["Received"], f.get("Done")) for f in n] for n in notices],
                         [[("arriving.bin", -1, 0, True)]])
        self.assertNotIn("Taildrop progress watcher", self.pb.stderr())
        self.assertIn(("arriving.bin", "documents", size), self.listed())
        status, _, body = self.call("DELETE", "/files/documents/arriving.bin")
        self.assertEqual(status, 204, body)

    def test_05_ticket_download_and_delete(self):
        status, _, body = self.call("POST", "/downloads", json.dumps({"source": "documents", "name": "big.bin"}),
                                    {"Content-Type": "application/json"})
        self.assertEqual(status, 201, body)
        url = json.loads(body)["url"]
        self.assertTrue(url.startswith("/taildrop-api/downloads/"), url)
        # The ingress removes the public prefix.
        conn = http.client.HTTPConnection("127.0.0.1", self.pb.port, timeout=120)
        try:
            conn.request("GET", url[len("/taildrop-api"):], headers=NAVIGATION)
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.getheader("Content-Disposition"), "attachment; filename=big.bin")
            digest = hashlib.sha256()
            while chunk := resp.read(1 << 22):
                digest.update(chunk)
        finally:
            conn.close()
        self.assertEqual(digest.hexdigest(), self.big_digest)

        answer = self.watch_changes(self.revision())
        for name in ("big.bin", "hello.txt"):
            status, _, body = self.call("DELETE", "/files/documents/" + name)
            self.assertEqual(status, 204, body)
            self.assertFalse(os.path.exists(os.path.join(self.docs, name)))
        self.assertTrue(answer()["changed"])
        self.assertEqual(self.listed(), {("note.txt", "documents", 1000), ("note (1).txt", "documents", 2000)})

    def test_06_send_to_laptop(self):
        path, digest = self.source("report.pdf", 5 << 20)
        with open(path, "rb") as f:
            status, _, body = self.call("POST", "/send?name=report.pdf&target=" + self.net["LAPTOP_NODE_ID"], f,
                                        {"Content-Length": str(5 << 20), "Content-Type": "application/octet-stream"})
        self.assertEqual((status, body), (200, b'{"name":"report.pdf","sent":true}\n'), self.pb.stderr()[-3000:])
        got = tempfile.mkdtemp(prefix="laptop-", dir=self.net.dir)
        self.net.ts("laptop", "file", "get", got)
        self.assertEqual(os.listdir(got), ["report.pdf"])
        self.assertEqual(sha256_of(os.path.join(got, "report.pdf")), digest)

    def targets(self):
        return {t["name"]: t for t in self.get_json("/targets")["targets"]}

    def test_07_targets(self):
        targets = self.targets()
        self.assertEqual(set(targets), {"pixel-7", "laptop"})
        for name, node in (("pixel-7", "PHONE"), ("laptop", "LAPTOP")):
            self.assertEqual((targets[name]["id"], targets[name]["address"], targets[name]["online"]),
                             (self.net[node + "_NODE_ID"], self.net[node + "_IP4"], True))
            self.assertNotIn("lastSeen", targets[name])
        # A device that goes offline stays a target, shown offline.
        self.net.ts("laptop", "down")
        laptop = self.laptop_until("offline", lambda t: t["online"] is False)
        self.assertEqual((laptop["id"], laptop["address"]), (self.net["LAPTOP_NODE_ID"], self.net["LAPTOP_IP4"]))
        self.net.ts("laptop", "up")
        self.laptop_until("online", lambda t: t["online"] is True)

    def laptop_until(self, what, check):
        return wait_until(lambda: (lambda t: check(t) and t)(self.targets()["laptop"]),
                          "the laptop to show " + what, 30)

    def test_08_killed_during_receive(self):
        # The same gigabyte under a new name.
        path = os.path.join(self.work, "again.bin")
        os.link(self.big, path)
        sender = subprocess.Popen([SCRIPT, "ts", self.net.dir, "phone", "file", "cp", path, "gateway:"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(sender.kill)
        staging = os.path.join(self.docs, ".incoming")

        def copying():
            if os.path.exists(os.path.join(self.docs, "again.bin")):
                raise AssertionError("the copy ended before it could be interrupted")
            with os.scandir(staging) as entries:
                for e in entries:
                    try:
                        size = e.stat().st_size if e.name.endswith(".part") else 0
                    except FileNotFoundError:
                        continue
                    if 0 < size < GiB // 2:
                        return size
        copied = wait_until(copying, "parcelbay to copy the gigabyte", 120, step=0.002)
        self.pb.stop(signal.SIGKILL)
        out, _ = sender.communicate(timeout=120)
        self.assertEqual(sender.returncode, 0, out)
        self.assertEqual(self.net.inbox(), ["again.bin"], "killed after %d bytes" % copied)
        self.assertFalse(os.path.exists(os.path.join(self.docs, "again.bin")))

        self.pb.start()
        stored = self.landed("again.bin", GiB)
        self.assertEqual(sha256_of(stored), self.big_digest)
        wait_until(lambda: self.staging_parts() == [], "the staging folder to hold no partial file", 10)
        self.assertEqual(sorted(n for n in os.listdir(self.docs) if not n.startswith(".")),
                         ["again.bin", "note (1).txt", "note.txt"])
        self.assertIn(("again.bin", "documents", GiB), self.listed())

    def test_09_taildrop_switched_off(self):
        self.net.restart_control(taildrop=False)

        def refused():
            status, headers, body = self.call("GET", "/targets")
            return (status, headers.get("X-Taildrop-Reason"), body) if status != 200 else None
        self.assertEqual(wait_until(refused, "the targets to be refused", 30),
                         (409, "send-files-disabled", b"Tailscale Send Files is not enabled for this tailnet\n"))
        status, _, body = self.net.localapi("gateway", "GET", "file-targets")
        self.assertEqual((status, json.loads(body)), (500, {"error": "file sharing not enabled by Tailscale admin"}))
        status, _, body = self.call("POST", "/send?name=late.txt&target=" + self.net["LAPTOP_NODE_ID"], b"late",
                                    {"Content-Type": "application/octet-stream"})
        self.assertEqual((status, body), (503, b"Taildrop targets are unavailable\n"))
        # The phone is refused too, by its own daemon.
        path, _ = self.source("late.txt", 4)
        r = self.net.ts("phone", "file", "cp", path, "gateway:", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"missing required Taildrop capability", r.stdout + r.stderr)
        # The binding itself is untouched.
        self.assertEqual(self.get_json("/identity")["state"], "active")

    def test_10_clean_stop(self):
        self.assertCleanStop(self.pb, -signal.SIGTERM)  # it installs no handler of its own
        self.assertCleanStop(self.mw, 0)


NODE = os.environ.get("NODE_PROGRAM") or shutil.which("node")


@unittest.skipIf(SKIP, SKIP_REASON)
@unittest.skipUnless(NODE, "node is not installed")
class ConsoleOnRealTailnet(RealTailnetCase):
    """panelproxy in front of the gateway's real web client, driven in headless
    Chromium through the ingress stand-in (tests/browser/console_real.test.mjs),
    all inside the tailnet's namespace."""

    port_base = 18500
    join_gateway = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.net.ts("gateway", "set", "--webclient=true")

    def test_console_in_browser(self):
        wait_until(lambda: web_client_status(self.net, self.net["GATEWAY_IP4"]) == 204, "the web client", 20)
        env = dict(os.environ, REPO_ROOT=REPO, **self.net.env)
        r = subprocess.run([NODE, "console_real.test.mjs"], cwd=os.path.join(REPO, "tests", "browser"), env=env,
                           capture_output=True, timeout=240)
        out = (r.stdout + r.stderr).decode(errors="replace")
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("real console browser test passed", out)
        self.assertNotIn("Sanitizer", out)  # panelproxy writes to the same stream


def web_client_status(net, ip):
    """The status of GET /ok from the web client on ip:5252, over a tunnel of
    its own through the gateway's forward proxy (a plain proxied request could
    ride a kept connection that outlives the web client's switch); None when
    nothing answers there."""
    host, port = net["GATEWAY_PROXY"].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    conn.set_tunnel(ip, 5252)
    try:
        conn.request("GET", "/ok")
        resp = conn.getresponse()
        resp.read()
        return resp.status
    except OSError:
        return None
    finally:
        conn.close()


if __name__ == "__main__":
    unittest.main()
