"""Program tests of the node manager's HTTP side: the real binary on a loopback port."""

import http.client
import json
import random
import os
import signal
import socket
import time
import unittest
from email.utils import formatdate

from harness import ADMIN, MUTATION, Meshwarden, raw_exchange, read_until_close


class LogAndEnvelopes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mw = Meshwarden().start()

    @classmethod
    def tearDownClass(cls):
        cls.mw.close()

    def test_health_is_unlogged_but_errors_are(self):
        status, headers, body = self.mw.request("GET", "/-/healthz")
        self.assertEqual(status, 204)
        self.assertEqual(body, b"")
        status, _, body = self.mw.request("POST", "/-/healthz")
        self.assertEqual((status, body), (405, b'{"error":{"code":"method_not_allowed"}}\n'))
        time.sleep(0.2)
        recs = [dict(r) for r in self.mw.records() if dict(r)["msg"] == "http_request"]
        health = [r for r in recs if r["path"] == "/-/healthz"]
        self.assertEqual(len(health), 1)
        self.assertEqual(health[0]["method"], "POST")
        self.assertEqual(health[0]["error_code"], "method_not_allowed")

    def test_envelopes_with_headers(self):
        big = '{"hostname":"' + "a" * 16400 + '"}'
        cases = [
            ("GET", "/api/node", None, {}, 403, "forbidden"),
            ("GET", "/api/nope", None, ADMIN, 404, "not_found"),
            ("DELETE", "/api/node", None, MUTATION, 405, "method_not_allowed"),
            ("PATCH", "/api/node/settings", "{}", MUTATION, 400, "invalid_request"),
            ("PATCH", "/api/node/settings", big, MUTATION, 413, "request_too_large"),
            ("PATCH", "/api/node/settings", "{}", dict(MUTATION, **{"Content-Type": "text/plain"}),
             415, "unsupported_media_type"),
            # Exit node, routes, SSH and signing out: the same frame and the same strictness.
            ("PATCH", "/api/node/settings", '{"useExitNode":"auto:any"}', MUTATION, 400, "invalid_exit_node"),
            ("PATCH", "/api/node/settings", '{"useExitNode":3}', MUTATION, 400, "invalid_request"),
            ("PATCH", "/api/node/settings", '{"ssh":null}', MUTATION, 400, "invalid_request"),
            ("PATCH", "/api/node/settings", '{"exitNodeAllowLANAccess":"yes"}', MUTATION, 400,
             "invalid_request"),
            ("PATCH", "/api/node/settings", '{"useExitNode":"laptop"}', MUTATION, 503, "daemon_unavailable"),
            ("POST", "/api/node/logout", "{}", ADMIN, 403, "forbidden"),
            ("GET", "/api/node/logout", None, ADMIN, 405, "method_not_allowed"),
            ("POST", "/api/node/logout", "", MUTATION, 400, "invalid_request"),
            ("POST", "/api/node/logout", '{"reason":"x"}', MUTATION, 400, "invalid_request"),
            ("POST", "/api/node/logout", "{}", MUTATION, 503, "daemon_unavailable"),
        ]
        for method, path, body, headers, want, code in cases:
            with self.subTest(method=method, path=path, body=body, code=code):
                status, h, data = self.mw.request(method, path, body, headers)
                self.assertEqual(status, want)
                self.assertEqual(data, ('{"error":{"code":"%s"}}\n' % code).encode())
                self.assertEqual(h["Content-Type"], "application/json; charset=utf-8")
                self.assertEqual(h["Cache-Control"], "no-store")
                self.assertEqual(h["X-Content-Type-Options"], "nosniff")

    def test_record_shape(self):
        self.mw.request("GET", "/api/node")
        time.sleep(0.2)
        recs = self.mw.records()
        first = recs[0]
        self.assertEqual([k for k, _ in first], ["time", "level", "msg", "address"])
        self.assertEqual(dict(first)["msg"], "manager_listening")
        self.assertRegex(dict(first)["time"],
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$")
        reqs = [r for r in recs if dict(r)["msg"] == "http_request"]
        self.assertTrue(reqs)
        rec = reqs[-1]
        self.assertEqual([k for k, _ in rec],
                         ["time", "level", "msg", "method", "path", "status", "latency_ms", "error_code"])
        d = dict(rec)
        self.assertEqual(d["level"], "INFO")
        self.assertIsInstance(d["status"], int)
        self.assertIsInstance(d["latency_ms"], int)
        self.assertIsInstance(d["error_code"], str)

    def test_static_404_logged_without_code(self):
        status, h, body = self.mw.request("GET", "/favicon.ico")
        self.assertEqual((status, body), (404, b"404 page not found\n"))
        time.sleep(0.2)
        rec = [dict(r) for r in self.mw.records() if dict(r).get("path") == "/favicon.ico"][-1]
        self.assertEqual((rec["status"], rec["error_code"]), (404, ""))


class ControlURLRefusals(unittest.TestCase):
    """The enrollment's control server is checked before anything runs."""

    ENROLL = {"authKey": "hskey-auth-AbCdEfGhIjKl-" + "x" * 64, "hostname": "gw", "routes": [],
              "exitNode": False, "acceptDNS": True, "webClient": False}

    @classmethod
    def setUpClass(cls):
        cls.mw = Meshwarden().start()

    @classmethod
    def tearDownClass(cls):
        cls.mw.close()

    def enroll(self, body):
        status, _, data = self.mw.request("POST", "/api/node/enrollment", json.dumps(body), MUTATION)
        return status, data

    def test_invalid_control_urls(self):
        longest = "https://hs.example.net/" + "a" * (2048 - len("https://hs.example.net/"))
        cases = [
            ("relative", "/control"), ("no scheme", "hs.example.net"), ("ftp", "ftp://hs.example.net"),
            ("no host", "https://"), ("user info", "https://admin:pw@hs.example.net"),
            ("query", "https://hs.example.net/?key=1"), ("fragment", "https://hs.example.net/#x"),
            ("too long", longest + "a"), ("empty", ""), ("blank inside", "https://hs example.net"),
            ("number", 8080), ("boolean", True), ("list", ["https://hs.example.net"]),
            ("object", {"url": "https://hs.example.net"}),
        ]
        for name, url in cases:
            with self.subTest(name):
                self.assertEqual(self.enroll(dict(self.ENROLL, controlURL=url)),
                                 (400, b'{"error":{"code":"invalid_control_url"}}\n'))
        # null stays what it is for every member, and a missing member still wins.
        self.assertEqual(self.enroll(dict(self.ENROLL, controlURL=None)),
                         (400, b'{"error":{"code":"invalid_request"}}\n'))
        body = dict(self.ENROLL, controlURL="ftp://x")
        del body["routes"]
        self.assertEqual(self.enroll(body), (400, b'{"error":{"code":"invalid_request"}}\n'))
        # Valid ones reach the node, which this manager cannot read.
        for url in (longest, "http://127.0.0.1:18080", "https://[fd7a:115c:a1e0::1]:8443/hs"):
            with self.subTest(url=url):
                self.assertEqual(self.enroll(dict(self.ENROLL, controlURL=url)),
                                 (503, b'{"error":{"code":"daemon_unavailable"}}\n'))


class Lifecycle(unittest.TestCase):
    def test_invalid_login_server_setting(self):
        for value in ("ftp://hs.example.net", "https://user:secret@hs.example.net"):
            with self.subTest(value=value):
                mw = Meshwarden(env={"TAILSCALE_LOGIN_SERVER": value})
                try:
                    mw.start(wait=False)
                    mw.proc.wait(timeout=20)
                    code, err = mw.stop()
                    self.assertEqual(code, 1, err)
                    recs = [dict(r) for r in mw.records()]
                    self.assertEqual([(r["msg"], r["level"], r["error"]) for r in recs],
                                     [("initialize manager", "ERROR", "invalid TAILSCALE_LOGIN_SERVER")])
                    with open(mw.out, "rb") as f:
                        self.assertNotIn(b"secret", f.read())
                finally:
                    mw.close()

    def test_sigterm_and_sigint(self):
        for sig, name in ((signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")):
            with self.subTest(signal=name):
                mw = Meshwarden().start()
                try:
                    code, err = mw.stop(sig)
                    self.assertEqual(code, 0, err)
                    last = dict(mw.records()[-1])
                    self.assertEqual((last["msg"], last["signal"]), ("manager_shutdown", name))
                finally:
                    mw.close()

    def test_port_in_use(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        mw = Meshwarden(port=holder.getsockname()[1])
        try:
            mw.start(wait=False)
            mw.proc.wait(timeout=20)
            code, err = mw.stop()
            self.assertEqual(code, 1, err)
            msgs = [dict(r)["msg"] for r in mw.records()]
            self.assertEqual(msgs, ["manager_listening", "manager_stopped"])
            last = dict(mw.records()[-1])
            self.assertEqual(last["level"], "ERROR")
            self.assertIn("address already in use", last["error"].lower())
        finally:
            holder.close()
            mw.close()

    def test_invalid_build_info(self):
        for doc in ('{"schemaVersion":2,"buildID":"x"}', '{"schemaVersion":1,"buildID":""}',
                    '{"schemaVersion":1,"buildID":"b","assets":{"a":1}}', "not json"):
            with self.subTest(doc=doc):
                mw = Meshwarden()
                try:
                    with open(os.path.join(mw.content, "build-info.json"), "w") as f:
                        f.write(doc)
                    mw.start(wait=False)
                    mw.proc.wait(timeout=20)
                    code, err = mw.stop()
                    self.assertEqual(code, 1, err)
                    recs = [dict(r) for r in mw.records()]
                    self.assertEqual(len(recs), 1)
                    self.assertEqual((recs[0]["msg"], recs[0]["level"], recs[0]["error"]),
                                     ("initialize manager", "ERROR", "invalid build-info.json"))
                finally:
                    mw.close()

    def test_shutdown_waits_for_request_in_progress(self):
        # A request still reading its body keeps the server busy; the shutdown ends
        # within its 5 seconds either way and the exit status stays 0.
        mw = Meshwarden().start()
        try:
            s = socket.create_connection(("127.0.0.1", mw.port))
            s.sendall(b"PATCH /api/node/settings HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                      b"Content-Type: application/json\r\nX-Forwarded-By: zph-ingress\r\n"
                      b"X-ZP-User-Role: ADMIN\r\nX-ZP-User-ID: a\r\nX-ZP-SOURCE: client\r\n"
                      b"X-Forwarded-Proto: https\r\nX-Requested-With: meshwarden-web-mutation\r\n\r\n{")
            time.sleep(0.3)
            start = time.time()
            code, err = mw.stop(signal.SIGTERM)
            self.assertEqual(code, 0, err)
            self.assertLess(time.time() - start, 8)
            msgs = [dict(r)["msg"] for r in mw.records()]
            self.assertIn("manager_shutdown", msgs)
            self.assertIn("manager_shutdown_failed", msgs)
            s.close()
        finally:
            mw.close()


class StaticContent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mw = Meshwarden()
        c = cls.mw.content
        os.makedirs(os.path.join(c, "assets", "sub"))
        with open(os.path.join(c, "index.html"), "w") as f:
            f.write("<!doctype html><title>ui</title>")
        with open(os.path.join(c, "assets", "app.js"), "w") as f:
            f.write("0123456789")
        # Larger than what is read into the answer: this one goes out with sendfile.
        cls.big = bytes(random.Random(7).getrandbits(8) for _ in range(300 * 1024))
        with open(os.path.join(c, "assets", "big.bin"), "wb") as f:
            f.write(cls.big)
        digest = "sha256:" + "0123456789abcdef" + "f" * 48
        with open(os.path.join(c, "build-info.json"), "w") as f:
            json.dump({"schemaVersion": 1, "buildID": "b1", "sourceIndex": "",
                       "assets": {"app.js": digest}, "injects": {}}, f)
        os.symlink(os.path.join(c, "assets", "app.js"), os.path.join(c, "assets", "link.js"))
        os.symlink(os.path.join(c, "assets"), os.path.join(c, "assets", "sub", "up"))
        cls.mw.start()

    @classmethod
    def tearDownClass(cls):
        cls.mw.close()

    def test_cache_policy(self):
        cases = [
            ("/", "no-cache"),
            ("/index.html", "no-cache"),
            ("/build-info.json", "no-cache"),
            ("/assets/app.js?v=0123456789abcdef", "private, max-age=31536000, immutable"),
            ("/assets/app.js?v=0123456789ABCDEF", "no-cache"),
            ("/assets/app.js", "no-cache"),
        ]
        for path, want in cases:
            with self.subTest(path=path):
                status, h, _ = self.mw.request("GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(h["Cache-Control"], want)
                self.assertEqual(h["X-Content-Type-Options"], "nosniff")

    def test_large_file_whole_ranged_and_kept_alive(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.mw.port, timeout=10)
        try:
            for headers, status, want in (
                    ({}, 200, self.big),
                    ({"Range": "bytes=100000-250000"}, 206, self.big[100000:250001]),
                    ({"Range": "bytes=-70000"}, 206, self.big[-70000:]),
                    ({}, 200, self.big)):
                conn.request("GET", "/assets/big.bin", headers=headers)
                r = conn.getresponse()
                body = r.read()
                self.assertEqual((r.status, len(body)), (status, len(want)))
                self.assertEqual(body, want)
        finally:
            conn.close()

    def test_targets_with_nul_or_line_breaks_are_refused(self):
        for target in (b"/assets/app.js%00.png", b"/index.html%00", b"/a\x00b", b"/a\rb", b"/a\nb"):
            with self.subTest(target=target):
                out = raw_exchange(self.mw.port, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(out.startswith(b"HTTP/1.1 400 "), out[:60])

    def test_refused_paths(self):
        for path in ("/assets/", "/assets//app.js", "/assets/../index.html", "/assets/a%5Cb.js",
                     "/favicon.ico", "/assets/link.js", "/assets/sub/up/app.js", "/assets/sub",
                     "/api"):
            with self.subTest(path=path):
                status, h, body = self.mw.request("GET", path)
                self.assertEqual((status, body), (404, b"404 page not found\n"))
                self.assertEqual(h["Content-Type"], "text/plain; charset=utf-8")

    def test_conditional_and_ranges(self):
        status, h, body = self.mw.request("GET", "/index.html")
        lm = h["Last-Modified"]
        self.assertTrue(lm)
        status, _, body = self.mw.request("GET", "/index.html", headers={"If-Modified-Since": lm})
        self.assertEqual((status, body), (304, b""))
        old = formatdate(time.time() - 86400 * 365, usegmt=True)
        status, _, _ = self.mw.request("GET", "/index.html", headers={"If-Unmodified-Since": old})
        self.assertEqual(status, 412)
        status, h, body = self.mw.request("GET", "/assets/app.js", headers={"Range": "bytes=2-4"})
        self.assertEqual((status, body, h["Content-Range"]), (206, b"234", "bytes 2-4/10"))
        status, h, body = self.mw.request("GET", "/assets/app.js", headers={"Range": "bytes=0-0,-1"})
        self.assertEqual(status, 206)
        self.assertTrue(h["Content-Type"].startswith("multipart/byteranges; boundary="))
        self.assertIn(b"Content-Range: bytes 9-9/10", body)
        status, h, body = self.mw.request("HEAD", "/")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(h["Content-Length"], "32")
        status, h, body = self.mw.request("GET", "/build-info.json", headers={"Range": "bytes=0-0"})
        self.assertEqual((status, body), (206, b"{"))
        self.assertIsNone(h["Last-Modified"])


class DefaultBuildInfo(unittest.TestCase):
    def test_default_document(self):
        mw = Meshwarden().start()
        try:
            status, h, body = mw.request("GET", "/build-info.json")
            self.assertEqual(status, 200)
            self.assertEqual(body, b'{"schemaVersion":1,"buildID":"source","sourceIndex":"",'
                                   b'"assets":{},"injects":{}}\n')
            self.assertEqual(h["Cache-Control"], "no-cache")
            self.assertEqual(h["Content-Type"], "application/json; charset=utf-8")
        finally:
            mw.close()


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mw = Meshwarden().start()
        time.sleep(0.2)
        cls.baseline_fds = cls.mw.open_fds()

    @classmethod
    def tearDownClass(cls):
        cls.mw.close()

    def status_of(self, raw):
        line = raw.split(b"\r\n", 1)[0]
        return int(line.split()[1]) if line else None

    def test_framing_refused_and_closed(self):
        cases = [
            (b"POST /api/node/resume HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501),
            (b"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400),
            (b"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400),
            (b"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            (b"POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
        ]
        for raw, want in cases:
            with self.subTest(raw=raw[:60]):
                # raw_exchange returns only once the server has closed the connection.
                answer = raw_exchange(self.mw.port, raw)
                self.assertEqual(self.status_of(answer), want)
                self.assertEqual(answer.count(b"HTTP/1.1"), 1)

    def test_header_block_limit(self):
        filler = b"X-Fill: " + b"a" * 70000 + b"\r\n"
        answer = raw_exchange(self.mw.port, b"GET / HTTP/1.1\r\nHost: x\r\n" + filler + b"\r\n")
        self.assertEqual(self.status_of(answer), 431)
        # Just under the limit is served.
        filler = b"X-Fill: " + b"a" * 60000 + b"\r\n"
        answer = raw_exchange(self.mw.port,
                              b"GET /-/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + filler + b"\r\n")
        self.assertEqual(self.status_of(answer), 204)

    def test_body_limit_without_declared_length(self):
        head = ("PATCH /api/node/settings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" +
                "".join("%s: %s\r\n" % kv for kv in MUTATION.items()) + "\r\n").encode()
        body = b'{"hostname":"' + b"a" * 16400 + b'"}'
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        answer = raw_exchange(self.mw.port, head + chunked)
        self.assertEqual(self.status_of(answer), 413)
        self.assertIn(b'{"error":{"code":"request_too_large"}}', answer)

    def test_expect_continue(self):
        head = ("PATCH /api/node/settings HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"
                + "".join("%s: %s\r\n" % kv for kv in MUTATION.items()) + "Connection: close\r\n\r\n").encode()
        s = socket.create_connection(("127.0.0.1", self.mw.port), timeout=5)
        s.sendall(head)
        self.assertEqual(s.recv(25), b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(b"{}")
        data = read_until_close(s)
        s.close()
        self.assertEqual(self.status_of(data), 400)
        self.assertTrue(data.endswith(b'{"error":{"code":"invalid_request"}}\n'))

    def test_slow_header_is_cut_off(self):
        s = socket.create_connection(("127.0.0.1", self.mw.port))
        start = time.time()
        closed_at = None
        try:
            for b in b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 40:
                s.sendall(bytes([b]))
                time.sleep(1)
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        closed_at = time.time()
                        break
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    closed_at = time.time()
                    break
                finally:
                    s.setblocking(True)
        except (BrokenPipeError, ConnectionResetError):
            closed_at = time.time()
        finally:
            s.close()
        self.assertIsNotNone(closed_at)
        self.assertLess(closed_at - start, 8)
        self.assertGreater(closed_at - start, 4)

    def test_zz_nothing_left_behind(self):
        # Runs last in this class (alphabetical order): all refused connections are
        # gone, and the sanitizers' leak check finds nothing at a normal exit.
        deadline = time.time() + 5
        while time.time() < deadline and self.mw.open_fds() > self.baseline_fds:
            time.sleep(0.1)
        self.assertLessEqual(self.mw.open_fds(), self.baseline_fds)
        code, err = self.mw.stop(signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertNotIn("LeakSanitizer", err)


if __name__ == "__main__":
    unittest.main()
