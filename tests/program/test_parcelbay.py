"""parcelbay as a program: start-up, health, and the owner binding through
/identity and /binding/ against tailsim."""

import json
import os
import stat
import unittest

# In local-admin mode the user id comes from X-ZP-User-ID; the marker and a
# same-origin browser header pass the strict check.
from harness import ADMIN, KEY, Parcelbay, Tailsim, free_port, taildrop_user as user


def json_post(uid):
    return user(uid, "Application/JSON; charset=utf-8")


class StartAndHealth(unittest.TestCase):
    def test_health_without_ingress_headers(self):
        pb = Parcelbay().start()
        try:
            status, h, body = pb.request("GET", "/-/healthz")
            self.assertEqual((status, body), (204, b""))
            self.assertEqual(h["Cache-Control"], "no-store")
            self.assertEqual(h["X-Content-Type-Options"], "nosniff")
            status, h, body = pb.request("POST", "/-/healthz")
            self.assertEqual((status, h["Allow"], body), (405, "GET, HEAD", b"method not allowed\n"))
            status, _, body = pb.request("GET", "/identity")
            self.assertEqual(status, 403)  # no ingress headers
            self.assertEqual(pb.run("healthcheck"), (0, "", ""))
            code, _, err = pb.run("healthcheck", env={"TAILDROP_LISTEN_ADDR": "  :%d " % pb.port})
            self.assertEqual((code, err), (0, ""))
        finally:
            pb.close()

    def test_healthcheck_failures_and_fatal_configuration(self):
        pb = Parcelbay()
        try:
            code, _, err = pb.run("healthcheck")
            self.assertEqual(code, 1)
            self.assertRegex(err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
            code, _, err = pb.run("healthcheck", env={"TAILDROP_LISTEN_ADDR": "8082"})
            self.assertEqual(code, 1)
            self.assertIn(" invalid TAILDROP_LISTEN_ADDR: ", err)
            for args, env, message in (
                    (["healthcheck", "now"], {}, "usage: parcelbay [healthcheck]"),
                    (["serve"], {}, "usage: parcelbay [healthcheck]"),
                    ([], {"TAILDROP_DOCUMENTS_ROOT": "documents"}, "Taildrop storage roots must be absolute"),
                    ([], {"TAILDROP_APP_DATA_ROOT": "rel/app"}, "Taildrop storage roots must be absolute")):
                with self.subTest(args=args, env=env):
                    code, _, err = pb.run(*args, env=env)
                    self.assertEqual(code, 1)
                    self.assertTrue(err.rstrip("\n").endswith(message), err)
            self.assertFalse(os.path.exists(pb.identity))  # nothing created before the checks
            code, _, err = pb.run(env={"ZEPHON_APP_DOMAIN": "https://x/"})
            self.assertEqual(code, 1)
            self.assertTrue(err.rstrip().endswith("ZEPHON_APP_DOMAIN must be a bare application hostname"), err)
        finally:
            pb.close()

    def test_healthcheck_against_a_wrong_status(self):
        pb = Parcelbay(env={"ALLOW_LOCAL_ADMIN": "true"}).start()
        other = Parcelbay(env={"TAILDROP_LISTEN_ADDR": "127.0.0.1:%d" % pb.port})
        try:
            # Something else answers on the port: stop parcelbay and serve a 200 there.
            pb.stop()
            import http.server
            import threading
            class Ok(http.server.BaseHTTPRequestHandler):
                def do_GET(self):
                    self.send_response(200)
                    self.end_headers()
                def log_message(self, *a):
                    pass
            srv = http.server.HTTPServer(("127.0.0.1", pb.port), Ok)
            t = threading.Thread(target=srv.handle_request)
            t.start()
            code, _, err = other.run("healthcheck")
            t.join()
            srv.server_close()
            self.assertEqual(code, 1)
            self.assertTrue(err.rstrip().endswith("Taildrop healthcheck returned 200 OK"), err)
        finally:
            pb.close()
            other.close()


class Binding(unittest.TestCase):
    def setUp(self):
        self.ts = Tailsim().start()
        self.pb = Parcelbay(env={"ALLOW_LOCAL_ADMIN": "true"}, socket_path=self.ts.socket).start()

    def tearDown(self):
        self.pb.close()
        self.ts.close()

    def login(self):
        r = self.ts.cli("up", "--reset", "--auth-key=file:/dev/stdin", "--timeout=30s",
                        "--hostname=gw", stdin=KEY)
        self.assertEqual(r.returncode, 0, r.stderr)

    def identity(self, uid):
        status, h, body = self.pb.request("GET", "/identity", headers=user(uid))
        self.assertEqual(status, 200, body)
        self.assertEqual(h["Content-Type"], "application/json; charset=utf-8")
        return json.loads(body)

    def change(self, uid, action, ident, confirm=True):
        body = json.dumps({"expectedProfileID": ident["profileID"], "expectedUserID": ident["userID"],
                           "expectedControlURL": ident["controlURL"], "confirm": confirm})
        return self.pb.request("POST", "/binding/" + action, body=body, headers=json_post(uid))

    def files(self):
        out = {}
        for name in os.listdir(self.pb.identity):
            path = os.path.join(self.pb.identity, name)
            with open(path) as f:
                out[name] = (f.read(), stat.S_IMODE(os.stat(path).st_mode))
        return out

    def test_unbound_claim_then_takeover_and_rebind(self):
        r = self.identity("alice")
        self.assertEqual((r["state"], r["reason"]), ("pending", "tailscale-identity-unavailable"))
        self.login()
        r = self.identity("alice")
        self.assertEqual(r["state"], "unbound")
        self.assertTrue(r["canClaim"])
        ident = r["currentIdentity"]
        status, _, body = self.change("alice", "claim", ident, confirm=False)
        self.assertEqual((status, body), (409, b"Tailscale identity changed before confirmation\n"))
        self.assertEqual(self.files(), {})
        status, _, body = self.change("alice", "claim", ident)
        self.assertEqual(status, 200, body)
        r = json.loads(body)
        self.assertEqual((r["state"], r["ownerUID"], r["ownerIsCurrentUser"], r["canUseTaildrop"]),
                         ("active", "alice", True, True))
        self.assertEqual(r["storageMode"], "documents")
        files = self.files()
        self.assertEqual(list(files), ["binding.json"])
        record = json.loads(files["binding.json"][0])
        self.assertEqual(files["binding.json"][1], 0o600)
        self.assertEqual(list(record), ["version", "ownerUID", "profileID", "tailscaleUserID", "controlURL",
                                        "loginName", "displayName", "tailnetName", "createdAt", "updatedAt"])
        self.assertEqual((record["version"], record["ownerUID"], record["profileID"]),
                         (1, "alice", ident["profileID"]))
        self.assertTrue(files["binding.json"][0].endswith("}\n"))
        self.assertEqual(stat.S_IMODE(os.stat(self.pb.identity).st_mode), 0o700)

        status, _, body = self.change("bob", "claim", ident)
        self.assertEqual((status, body), (409, b"Gateway already has a Taildrop owner\n"))
        b = self.identity("bob")
        self.assertEqual((b["ownerIsCurrentUser"], b["canTakeOver"]), (False, True))
        self.assertNotIn("fallbackFileCount", b)
        status, _, body = self.change("bob", "takeover", ident)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(self.files()["binding.json"][0])["ownerUID"], "bob")
        status, _, body = self.change("bob", "rebind", ident)
        self.assertEqual(status, 200, body)
        after = json.loads(self.files()["binding.json"][0])
        self.assertEqual(after["ownerUID"], "bob")

    def test_reservation_turns_into_a_binding_by_itself(self):
        os.makedirs(self.pb.identity, exist_ok=True)
        with open(os.path.join(self.pb.identity, "pending-owner"), "w") as f:
            f.write("alice\n")
        r = self.identity("alice")
        self.assertEqual((r["state"], r["reason"], r["ownerUID"]), ("pending", "binding-pending", "alice"))
        self.login()
        r = self.identity("carol")
        self.assertEqual((r["state"], r["ownerUID"], r["ownerIsCurrentUser"]), ("active", "alice", False))
        self.assertEqual(list(self.files()), ["binding.json"])

    def test_reservation_rows(self):
        self.login()
        profile = self.identity("x")["currentIdentity"]["profileID"]
        os.makedirs(self.pb.identity, exist_ok=True)
        path = os.path.join(self.pb.identity, "pending-owner")
        # (reservation, tag the node?, state, reason, flags for alice, flags for bob)
        rows = [
            ("alice\nOTHER\n", False, "mismatch", "pending-profile-changed", (False, True, False), (False, False, True)),
            ("alice\n", True, "tagged", "tailscale-node-tagged", (False, False, False), (False, False, False)),
        ]
        for content, tagged, state, reason, alice_flags, bob_flags in rows:
            with self.subTest(content=content, tagged=tagged):
                with open(path, "w") as f:
                    f.write(content)
                self.ts.admin("tag", *(["tag:server"] if tagged else []))
                for uid, flags in (("alice", alice_flags), ("bob", bob_flags)):
                    r = self.identity(uid)
                    self.assertEqual((r["state"], r["reason"], r["ownerUID"]), (state, reason, "alice"))
                    self.assertEqual((r["canClaim"], r["canRebind"], r["canTakeOver"]), flags)
                self.assertEqual(open(path).read(), content)  # left as it was
                self.assertFalse(os.path.exists(os.path.join(self.pb.identity, "binding.json")))
        # Untagged again with the reservation tied to the node's own profile: bound at once.
        with open(path, "w") as f:
            f.write("alice\n%s\n" % profile)
        self.ts.admin("tag")
        r = self.identity("alice")
        self.assertEqual((r["state"], r["ownerIsCurrentUser"], r["canUseTaildrop"]), ("active", True, True))
        self.assertFalse(os.path.exists(path))

    def test_tagged_and_stopped_node(self):
        self.login()
        # Unowned and tagged: nothing can be claimed, and nothing is written.
        self.ts.admin("tag", "tag:server")
        r = self.identity("alice")
        self.assertEqual((r["state"], r["reason"], r["canClaim"], r["canTakeOver"]),
                         ("tagged", "tailscale-node-tagged", False, False))
        status, _, body = self.change("alice", "claim", r["currentIdentity"])
        self.assertEqual((status, body), (409, b"tagged Tailscale nodes cannot be bound for Taildrop\n"))
        self.assertNotIn("binding.json", self.files())
        self.ts.admin("tag")
        ident = self.identity("alice")["currentIdentity"]
        self.assertEqual(self.change("alice", "claim", ident)[0], 200)
        self.ts.admin("stop")
        r = self.identity("alice")
        self.assertEqual((r["state"], r["reason"], r["canUseTaildrop"]), ("mismatch", "tailscale-logged-out", False))
        self.assertEqual(self.ts.cli("up").returncode, 0)
        self.assertEqual(self.identity("alice")["state"], "active")
        self.ts.admin("tag", "tag:server")
        r = self.identity("alice")
        self.assertEqual((r["state"], r["reason"]), ("tagged", "tailscale-node-tagged"))
        status, _, body = self.change("alice", "rebind", ident)
        self.assertEqual((status, body), (409, b"tagged Tailscale nodes cannot be bound for Taildrop\n"))

    def test_login_changes_and_daemon_refusals(self):
        self.login()
        ident = self.identity("alice")["currentIdentity"]
        self.assertEqual(self.change("alice", "claim", ident)[0], 200)
        before = json.loads(self.files()["binding.json"][0])
        # The node moves to another login: a mismatch the owner can rebind.
        self.ts.admin("switch-profile", "second@example.com")
        r = self.identity("alice")
        self.assertEqual((r["state"], r["reason"], r["canRebind"]), ("mismatch", "tailscale-identity-changed", True))
        self.assertTrue(self.identity("bob")["canTakeOver"])
        status, _, body = self.change("alice", "rebind", ident)  # the confirmation is stale
        self.assertEqual((status, body), (409, b"Tailscale identity changed before confirmation\n"))
        status, _, body = self.change("alice", "rebind", r["currentIdentity"])
        self.assertEqual(status, 200, body)
        after = json.loads(self.files()["binding.json"][0])
        self.assertEqual((after["createdAt"], after["loginName"]), (before["createdAt"], "second@example.com"))
        self.assertNotEqual(after["profileID"], before["profileID"])
        # The daemon refuses the profile read, or the node logs out: the identity is unavailable.
        self.ts.admin("deny", "profiles")
        r = self.identity("alice")
        self.assertEqual((r["state"], r["reason"]), ("pending", "tailscale-identity-unavailable"))
        self.ts.admin("deny", "none")
        self.ts.admin("logout")
        r = self.identity("alice")
        self.assertEqual((r["state"], r["reason"]), ("pending", "tailscale-identity-unavailable"))
        self.assertNotIn("currentIdentity", r)
        self.assertEqual(self.files()["binding.json"][0], json.dumps(after, separators=(",", ":")) + "\n")

    def test_bad_input_leaves_everything_as_it_was(self):
        self.login()
        ident = self.identity("alice")["currentIdentity"]
        cases = [
            ({"X-ZP-User-ID": "alice", "X-Requested-With": "parcelbay-taildrop-request",
              "Sec-Fetch-Site": "same-origin", "Content-Type": "application/problem+json"}, "claim", b"{}", 415),
            (user("alice"), "claim", b"{}", 415),
            (json_post("alice"), "claim", b'{"confirm":true,"extra":1}', 400),
            (json_post("alice"), "nothing/here", b'{"confirm":true,"extra":1}', 400),
            (json_post("alice"), "claim", b'{"confirm":"yes"}', 400),
            (json_post("alice"), "claim", b"", 400),
            (json_post("alice"), "claim", b'{"confirm":tr', 400),
            (json_post("alice"), "", b"{}", 404),
            (json_post("alice"), "a/b", b"{}", 404),
            (json_post("alice"), "Claim", json.dumps({"expectedProfileID": ident["profileID"],
                "expectedUserID": ident["userID"], "expectedControlURL": ident["controlURL"],
                "confirm": True}).encode(), 409),
        ]
        for headers, action, body, want in cases:
            with self.subTest(action=action, body=body, want=want):
                status, _, data = self.pb.request("POST", "/binding/" + action, body=body, headers=headers)
                self.assertEqual(status, want, data)
        self.assertEqual(self.files(), {})
        # Damaged identity files make /identity unavailable, and the service keeps serving.
        os.makedirs(self.pb.identity, exist_ok=True)
        for name, content in (("pending-owner", "a\nb\nc\n"), ("binding.json", '{"version":"1"}')):
            with self.subTest(name=name):
                path = os.path.join(self.pb.identity, name)
                with open(path, "w") as f:
                    f.write(content)
                status, _, body = self.pb.request("GET", "/identity", headers=user("alice"))
                self.assertEqual((status, body), (503, b"Gateway identity is unavailable\n"))
                os.remove(path)
        self.assertIn("Gateway identity unavailable: ", self.pb.stderr())
        self.assertEqual(self.identity("alice")["state"], "unbound")
        status, _, body = self.pb.request("GET", "/files", headers=user("alice"))
        self.assertEqual((status, body), (403, b"Taildrop is available only to the bound Gateway owner\n"))


if __name__ == "__main__":
    unittest.main()


class ScriptedDaemon:
    """A LocalAPI on a Unix socket that answers every request the way the test says."""

    def __init__(self, path):
        import socketserver
        import threading
        self.answer = (200, b"{}")
        self.delay = 0
        outer = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                while True:
                    line = self.rfile.readline()
                    if not line:
                        return
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    import time
                    time.sleep(outer.delay)
                    status, body = outer.answer
                    try:
                        self.wfile.write(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\n"
                                         b"Content-Length: %d\r\n\r\n%s" % (status, len(body), body))
                    except OSError:
                        return

        class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
            daemon_threads = True

        self.server = Server(path, Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class UnhealthyDaemon(unittest.TestCase):
    def setUp(self):
        import tempfile
        self.tmp = tempfile.TemporaryDirectory(prefix="sd-")
        sock = os.path.join(self.tmp.name, "tailscaled.sock")
        self.daemon = ScriptedDaemon(sock)
        self.pb = Parcelbay(env={"ALLOW_LOCAL_ADMIN": "true"}, socket_path=sock).start()

    def tearDown(self):
        self.pb.close()
        self.daemon.close()
        self.tmp.cleanup()

    def test_error_answers_malformed_json_and_a_slow_daemon(self):
        import time
        for answer in ((500, b'{"error":"boom"}\n'), (200, b'{"ID": '), (200, b'[1,2]'), (403, b"profiles access denied\n")):
            with self.subTest(answer=answer):
                self.daemon.answer = answer
                status, _, body = self.pb.request("GET", "/identity", headers=user("alice"))
                self.assertEqual(status, 200, body)
                r = json.loads(body)
                self.assertEqual((r["state"], r["reason"]), ("pending", "tailscale-identity-unavailable"))
                status, _, body = self.pb.request("POST", "/binding/claim", body=b'{"confirm":true}',
                                                  headers=json_post("alice"))
                self.assertEqual((status, body), (409, b"current Tailscale identity is unavailable\n"))
        # A daemon slower than the 10-second owner check: the answer comes at the limit.
        self.daemon.answer = (200, b"{}")
        self.daemon.delay = 15
        start = time.time()
        status, _, body = self.pb.request("GET", "/identity", headers=user("alice"))
        self.assertLess(time.time() - start, 14)
        self.assertEqual(json.loads(body)["reason"], "tailscale-identity-unavailable")
        self.daemon.delay = 0
        status, _, _ = self.pb.request("GET", "/-/healthz")
        self.assertEqual(status, 204)  # still serving
