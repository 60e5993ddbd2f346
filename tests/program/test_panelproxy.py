"""panelproxy as a program: configuration, admission, the resolver, what goes
upstream and what comes back, against a scripted forward proxy and against
tailsim's web client."""

import gzip
import http.client
import json
import os
import socket
import tempfile
import threading
import time
import unittest

from harness import ADMIN, KEY, Panelproxy, Tailsim, fixed_cli, free_port
from scripted_upstream import ScriptedUpstream, answer

TARGET = "100.64.0.7:5252"
SESSION = "TS-Web-Session=ts-web-abc; Path=/; Expires=Wed, 13 Jan 2027 10:00:00 GMT; HttpOnly; SameSite=Strict"


def get_without_encoding(port, path):
    """A GET that names no Accept-Encoding (http.client adds one otherwise)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.putrequest("GET", path, skip_accept_encoding=True)
    for k, v in ADMIN.items():
        conn.putheader(k, v)
    conn.endheaders()
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, resp.headers, body


def admin(**extra):
    h = dict(ADMIN)
    h.update(extra)
    return h


class Scripted(unittest.TestCase):
    """panelproxy in front of a scripted upstream; each test sets self.script."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pp-")
        self.cli, self.cli_log = fixed_cli(self.tmp.name)
        self.script = lambda req: answer(200, [("Content-Type", "text/plain")], b"hello")
        self.up = ScriptedUpstream(lambda req: self.script(req))
        self.pp = Panelproxy(self.up.port, self.cli).start()

    def tearDown(self):
        self.pp.close()
        self.up.close()
        self.tmp.cleanup()

    def get(self, path, headers=None, method="GET", body=None):
        return self.pp.request(method, path, body=body, headers=admin() if headers is None else headers)

    def cli_runs(self):
        if not os.path.exists(self.cli_log):
            return 0
        with open(self.cli_log) as f:
            return len(f.read().splitlines())

    def test_health_and_admission(self):
        for method in ("GET", "HEAD"):
            status, _, body = self.pp.request(method, "/-/healthz")
            self.assertEqual((status, body), (204, b""))
        status, h, body = self.pp.request("POST", "/-/healthz")
        self.assertEqual((status, h["Allow"], body), (405, "GET, HEAD", b"method not allowed\n"))
        self.assertEqual(h["Cache-Control"], "no-store")
        self.assertEqual(h["X-Content-Type-Options"], "nosniff")
        self.assertEqual(h["Content-Type"], "text/plain; charset=utf-8")
        for path in ("/", "/-/healthzx"):
            status, _, body = self.pp.request("GET", path)
            self.assertEqual((status, body), (403, b"Zephon administrator access is required\n"))
        self.assertEqual(self.cli_runs(), 0)  # refused before the resolver
        status, _, body = self.get("/api/x", admin(**{"Sec-Fetch-Site": "cross-site"}), "POST", b"{}")
        self.assertEqual((status, body), (403, b"request origin is not allowed\n"))
        self.assertEqual(self.up.requests, [])
        status, _, body = self.get("/page", admin(**{"Sec-Fetch-Site": "cross-site"}))
        self.assertEqual((status, body), (200, b"hello"))

    def test_what_goes_upstream(self):
        headers = admin(**{
            "Cookie": "a=1; ZP-Auth-Token=secret", "X-ZP-Anything": "x", "x-zp-lower": "y",
            "Authorization": "Basic x", "Proxy-Authorization": "Basic y", "zph-api-auth-token": "t",
            "Forwarded": "for=1.2.3.4", "X-Forwarded-For": "1.2.3.4", "X-Forwarded-Host": "h",
            "Origin": "https://gateway.example.com", "Referer": "https://gateway.example.com/x",
            "Accept-Encoding": "br", "Sec-Fetch-Site": "same-origin", "Connection": "X-Hop",
            "X-Hop": "1", "Keep-Alive": "300", "zp-auth-token": "kept",
        })
        conn = http.client.HTTPConnection("127.0.0.1", self.pp.port, timeout=30)
        conn.putrequest("GET", "/some/path?b=2&a=1", skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.putheader("Cookie", "b=2; ZP-Auth-Token=again;zp-auth-token=lower")
        conn.endheaders()
        self.assertEqual(conn.getresponse().read(), b"hello")
        conn.close()
        req = self.up.requests[-1]
        self.assertEqual(req.target, "http://%s/some/path?b=2&a=1" % TARGET)
        self.assertEqual(req.header("Host"), TARGET)
        names = {n.lower() for n, _ in req.headers}
        for gone in ("x-zp-user-id", "x-zp-user-role", "x-zp-source", "x-zp-anything", "x-zp-lower",
                     "x-forwarded-by", "x-forwarded-proto", "x-forwarded-for", "x-forwarded-host",
                     "forwarded", "authorization", "proxy-authorization", "zph-api-auth-token",
                     "x-hop", "keep-alive", "user-agent"):
            self.assertNotIn(gone, names)
        self.assertEqual(req.all("Cookie"), ["a=1; b=2; zp-auth-token=lower"])
        self.assertEqual(req.header("zp-auth-token"), "kept")
        self.assertEqual(req.header("Accept-Encoding"), "br")
        self.assertEqual(req.header("Origin"), "https://gateway.example.com")  # GET keeps them

        # Unsafe methods look as if they came from the web client's own page.
        status, _, _ = self.get("/api/routes", admin(**{"Sec-Fetch-Site": "same-origin",
                                                        "Origin": "https://gateway.example.com",
                                                        "Cookie": "ZP-Auth-Token=only"}),
                                "POST", b'{"x":1}')
        self.assertEqual(status, 200)
        req = self.up.requests[-1]
        self.assertEqual((req.header("Origin"), req.header("Referer")),
                         ("http://" + TARGET, "http://" + TARGET + "/"))
        self.assertIsNone(req.header("Cookie"))
        self.assertEqual(req.body, b'{"x":1}')

        self.get("/api/data", admin(**{"Accept-Encoding": "gzip"}))
        self.assertEqual(self.up.requests[-1].header("Accept-Encoding"), "identity")
        # Queries that hold ";" or a broken escape are encoded again, by name.
        self.get("/q?z=1;x&b=%zz&a=hello+world&a=2&c")
        self.assertEqual(self.up.requests[-1].target, "http://%s/q?a=hello+world&a=2&c=" % TARGET)
        self.assertEqual(self.cli_runs(), 1)  # one CLI run for all of them

    def raw(self, request_line):
        """One request written as it is, with the ingress headers; the answer's bytes."""
        s = socket.create_connection(("127.0.0.1", self.pp.port), timeout=30)
        head = request_line + "\r\nHost: gateway.example.com\r\n"
        head += "".join("%s: %s\r\n" % kv for kv in admin(**{"Sec-Fetch-Site": "same-origin"}).items())
        s.sendall((head + "Connection: close\r\n\r\n").encode())
        data = b""
        while True:
            more = s.recv(65536)
            if not more:
                break
            data += more
        s.close()
        return data

    def test_only_a_path_reaches_the_forward_proxy(self):
        # A target without an authority of its own must not lend its text to
        # the authority that the forward proxy is asked for, whatever headers
        # a client on the proxy's own port forges.
        for target in ("x:@evil.example:8080/p", "a:0/", "evil.example:443"):
            for method in ("GET", "CONNECT"):
                got = self.raw("%s %s HTTP/1.1" % (method, target))
                self.assertTrue(got.startswith(b"HTTP/1.1 400 "), (method, target, got))
        self.assertEqual([r.target for r in self.up.requests], [])
        got = self.raw("GET http://evil.example:8080/p?q=1 HTTP/1.1")
        self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got)
        self.assertEqual(self.up.requests[-1].target, "http://%s/p?q=1" % TARGET)
        self.assertEqual(self.up.requests[-1].header("Host"), TARGET)

    def test_session_cookie_redirects_and_node_data(self):
        def script(req):
            path = req.target.split(TARGET, 1)[1]
            if path == "/api/auth/session/new":
                return answer(200, [("Set-Cookie", SESSION), ("Set-Cookie2", "old=1")], b"{}")
            if path == "/two-cookies":
                return answer(200, [("Set-Cookie", SESSION), ("Set-Cookie", SESSION)])
            if path == "/other-cookie":
                return answer(200, [("Set-Cookie", "_gorilla_csrf=x; Path=/; HttpOnly; SameSite=Strict")])
            if path == "/raw-utf8":
                return answer(302, [("Location", "/\u00e9?q=\u00e9")])
            if path.startswith("/redirect?to="):
                return answer(302, [("Location", path.split("=", 1)[1])])
            if path == "/api/data":
                body = b'{"Status": "Running", "URLPrefix": "", "DeviceName": "<node>"}'
                return answer(200, [("Content-Type", "Application/JSON; charset=utf-8")], body)
            return answer(404)
        self.script = script
        status, h, _ = self.get("/api/auth/session/new")
        self.assertEqual(status, 200)
        self.assertEqual(h.get_all("Set-Cookie"), [
            "TS-Web-Session=ts-web-abc; Path=/device-web/; Expires=Wed, 13 Jan 2027 10:00:00 GMT; "
            "HttpOnly; Secure; SameSite=Strict"])
        self.assertIsNone(h["Set-Cookie2"])
        for path in ("/two-cookies", "/other-cookie", "/redirect?to=//evil.example/",
                     "/redirect?to=http://100.64.0.7:5253/", "/redirect?to=https://100.64.0.7:5252/",
                     "/redirect?to=/%2e%2e/x", "/redirect?to=/a/%2E./../x"):
            status, _, body = self.get(path)
            self.assertEqual((path, status, body), (path, 502, b"Tailscale Device Web is unavailable\n"))
        for to, want in (("/login?x=1", "/device-web/login?x=1"), ("/", "/device-web/"),
                         ("http://100.64.0.7:5252/a?b", "https://gateway.example.com/device-web/a?b"),
                         ("/a/%2e%2E/b", "/device-web/b")):
            status, h, _ = self.get("/redirect?to=" + to)
            self.assertEqual((status, h["Location"]), (302, want))
        status, h, _ = self.get("/raw-utf8")
        self.assertEqual((status, h["Location"]), (302, "/device-web/%C3%A9?q=%C3%A9"))
        status, h, body = self.get("/api/data")
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"DeviceName":"\\u003cnode\\u003e","Status":"Running","URLPrefix":"/device-web"}')
        self.assertEqual(h["Content-Length"], str(len(body)))

    def test_node_data_limit(self):
        limit = 4 << 20
        def script(req):
            pad = int(req.target.rsplit("=", 1)[1])
            body = b'{"URLPrefix":"","p":"' + b"x" * pad + b'"}'
            return answer(200, [("Content-Type", "application/json")], body)
        self.script = script
        base = len(b'{"URLPrefix":"","p":""}')
        status, _, _ = self.get("/api/data?pad=%d" % (limit - base))
        self.assertEqual(status, 200)
        status, _, _ = self.get("/api/data?pad=%d" % (limit - base + 1))
        self.assertEqual(status, 502)

    def test_request_body_limit_and_upstream_faults(self):
        status, _, _ = self.get("/api/x", admin(**{"Sec-Fetch-Site": "same-origin"}), "POST", b"x" * (1 << 20))
        self.assertEqual(status, 200)
        status, _, body = self.get("/api/x", admin(**{"Sec-Fetch-Site": "same-origin"}), "POST",
                                   b"x" * ((1 << 20) + 1))
        self.assertEqual((status, body), (502, b"Tailscale Device Web is unavailable\n"))

        # Ambiguous framing: 502, and the connection is not used again.
        self.script = lambda req: (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   b"5\r\nhello\r\n0\r\n\r\n")
        status, _, _ = self.get("/framing")
        self.assertEqual(status, 502)
        bad_conn = self.up.requests[-1].conn_id
        self.script = lambda req: answer(200, [], b"fine")
        status, _, body = self.get("/after")
        self.assertEqual((status, body), (200, b"fine"))
        self.assertNotEqual(self.up.requests[-1].conn_id, bad_conn)

        # The upstream gone altogether.
        self.up.close()
        dead = Panelproxy(free_port(), self.cli).start()
        try:
            status, _, body = dead.request("GET", "/x", headers=admin())
            self.assertEqual((status, body), (502, b"Tailscale Device Web is unavailable\n"))
        finally:
            dead.close()

    def test_resolver_failure_and_cache(self):
        failing, log = fixed_cli(self.tmp.name, output="", status=1, name="tailscale-failing")
        pp = Panelproxy(self.up.port, failing).start()
        try:
            for _ in range(2):
                status, _, body = pp.request("GET", "/", headers=admin())
                self.assertEqual((status, body), (503, b"Tailscale node is not ready\n"))
            with open(log) as f:
                self.assertEqual(f.read().splitlines(), ["--socket=/nonexistent.sock ip -4"] * 2)
        finally:
            pp.close()
        for _ in range(5):
            self.get("/")
        self.assertEqual(self.cli_runs(), 1)

    def test_gzip_asked_by_the_proxy_is_undone(self):
        page = b"<html>" + b"compressible " * 1000 + b"</html>"
        def script(req):
            if req.header("Accept-Encoding") == "gzip":
                return answer(200, [("Content-Encoding", "gzip")], gzip.compress(page))
            return answer(200, [], page)
        self.script = script
        status, h, body = get_without_encoding(self.pp.port, "/page")
        self.assertEqual(body, page)
        self.assertIsNone(h["Content-Encoding"])
        status, h, body = self.get("/page", admin(**{"Accept-Encoding": "gzip"}))
        self.assertEqual((h["Content-Encoding"], gzip.decompress(body)), ("gzip", page))


class Streaming(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pp-")
        self.cli, _ = fixed_cli(self.tmp.name)
        self.sent = {}

        def respond(req):
            size = int(req.target.rsplit("/", 1)[1])
            def stream(c):
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
                block = bytes(range(256)) * 1024
                sent = 0
                try:
                    while sent < size:
                        n = min(len(block), size - sent)
                        c.sendall(block[:n])
                        sent += n
                except OSError:
                    pass
                self.sent[size] = sent
            return stream
        self.up = ScriptedUpstream(respond)
        # Freed memory goes straight back under the sanitizer too, so that
        # resident memory shows what the proxy holds.
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.pp = Panelproxy(self.up.port, self.cli, env={
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}).start()

    def tearDown(self):
        self.pp.close()
        self.up.close()
        self.tmp.cleanup()

    def open(self, size):
        s = socket.create_connection(("127.0.0.1", self.pp.port), timeout=60)
        head = "GET /big/%d HTTP/1.1\r\nHost: gateway.example.com\r\n" % size
        head += "".join("%s: %s\r\n" % kv for kv in admin(**{"Sec-Fetch-Site": "same-origin"}).items())
        s.sendall((head + "\r\n").encode())
        return s

    def test_a_gibibyte_streams_without_growing(self):
        # Warm up once so that pools and buffers exist before the measure.
        s = self.open(1 << 20)
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        got = len(data.split(b"\r\n\r\n", 1)[1])
        while got < (1 << 20):
            got += len(s.recv(1 << 20))
        s.close()
        before = self.pp.rss_kib()
        size = 1 << 30
        s = self.open(size)
        got, peak = 0, 0
        buf = bytearray(1 << 20)
        header_done = False
        data = b""
        while not header_done:
            data += s.recv(65536)
            if b"\r\n\r\n" in data:
                header_done = True
                got = len(data.split(b"\r\n\r\n", 1)[1])
        while got < size:
            n = s.recv_into(buf)
            if n == 0:
                break
            got += n
            if got % (64 << 20) < n:
                peak = max(peak, self.pp.rss_kib())
        s.close()
        self.assertEqual(got, size)
        self.assertLess(max(peak, self.pp.rss_kib()) - before, 4096)

    def test_slow_reader_and_client_gone(self):
        size = 512 << 20
        s = self.open(size)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.recv(65536)
        # Measured once the stream runs (what setting it up costs is not the
        # question, and varies under the sanitizers' allocator).
        time.sleep(0.2)
        before = self.pp.rss_kib()
        time.sleep(1.5)  # the reader stalls: the proxy must stop reading, not buffer
        self.assertLess(self.pp.rss_kib() - before, 4096)
        s.close()  # the client goes away mid-response: the upstream exchange ends
        deadline = time.time() + 10
        while time.time() < deadline and size not in self.sent:
            time.sleep(0.05)
        self.assertIn(size, self.sent)
        self.assertLess(self.sent[size], size)


class WithTailsim(unittest.TestCase):
    """The whole road to tailsim's web client, its check-mode login included."""

    def test_session_login_and_node_data(self):
        ts = Tailsim().start()
        pp = None
        try:
            ts.cli("up", "--auth-key=file:/dev/stdin", stdin=KEY)
            ts.cli("set", "--webclient=true")
            cli = os.path.join(os.path.dirname(os.environ["TAILSIM_BIN"]), "tailscale")
            pp = Panelproxy(ts.proxy_port, cli, ts.socket).start()
            status, h, body = pp.request("GET", "/api/data", headers=admin())
            self.assertEqual(status, 200, body)
            data = json.loads(body)
            self.assertEqual(data["URLPrefix"], "/device-web")
            self.assertEqual(list(data), sorted(data))
            status, h, body = pp.request("GET", "/api/auth/session/new", headers=admin())
            self.assertEqual(status, 200)
            cookie = h["Set-Cookie"]
            self.assertRegex(cookie, r"^TS-Web-Session=ts-web-[A-Za-z0-9_-]{22}; Path=/device-web/; "
                                     r"Expires=[^;]+ GMT; HttpOnly; Secure; SameSite=Strict$")
            self.assertTrue(json.loads(body)["authUrl"].startswith("https://login.tailscale.com/a/"))
            session = admin(Cookie=cookie.split(";")[0] + "; ZP-Auth-Token=platform")
            status, _, body = pp.request("GET", "/api/auth", headers=session)
            self.assertFalse(json.loads(body)["authorized"])
            status, _, body = pp.request("POST", "/api/routes", body=b"{}",
                                         headers=dict(session, **{"Sec-Fetch-Site": "same-origin"}))
            self.assertEqual((status, body), (401, b"no valid session\nnot authorized\n"))  # not authorized yet

            waited = {}
            def wait():
                waited["status"] = pp.request("GET", "/api/auth/session/wait", headers=session)[0]
            t = threading.Thread(target=wait)
            t.start()
            time.sleep(0.3)
            self.assertNotIn("status", waited)
            ts.admin("web-login")
            t.join(10)
            self.assertEqual(waited.get("status"), 200)
            status, _, body = pp.request("GET", "/api/auth", headers=session)
            self.assertTrue(json.loads(body)["authorized"])
            status, _, body = pp.request("POST", "/api/routes", body=b"{}",
                                         headers=dict(session, **{"Sec-Fetch-Site": "same-origin"}))
            self.assertEqual(status, 200, body)
            # A click that needs no session, and the page with its script.
            status, _, _ = pp.request("POST", "/api/device-details-click", body=b"",
                                      headers=admin(**{"Sec-Fetch-Site": "same-origin"}))
            self.assertEqual(status, 200)
            status, h, body = pp.request("GET", "/", headers=admin())
            self.assertIn(b'src="./assets/app.js"', body)
            status, h, body = get_without_encoding(pp.port, "/assets/app.js")
            self.assertEqual(status, 200)
            self.assertIn(b"api/auth/session/wait", body)  # decompressed for a client that asked nothing
            status, h, body = pp.request("GET", "/assets/app.js", headers=admin(**{"Accept-Encoding": "gzip"}))
            self.assertEqual(h["Content-Encoding"], "gzip")
            self.assertIn(b"api/auth/session/wait", gzip.decompress(body))
        finally:
            if pp:
                pp.close()
            ts.close()


class Configuration(unittest.TestCase):
    def test_start_failures_and_log_line(self):
        pp = Panelproxy(1, "/bin/false")
        try:
            base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
            cases = (
                ({}, "ZEPHON_APP_DOMAIN must be a bare application hostname"),
                ({"ALLOW_LOCAL_ADMIN": " true"}, "ZEPHON_APP_DOMAIN must be a bare application hostname"),
                ({"ALLOW_LOCAL_ADMIN": "TRUE"}, "ZEPHON_APP_DOMAIN must be a bare application hostname"),
                ({"DEVICE_WEB_PATH_PREFIX": "/a/", "ZEPHON_APP_DOMAIN": "x"},
                 "DEVICE_WEB_PATH_PREFIX must be / or an absolute path without a trailing slash"),
                ({"TAILSCALE_HTTP_PROXY_URL": "http://p:1/", "DEVICE_WEB_PATH_PREFIX": "/a/"},
                 "TAILSCALE_HTTP_PROXY_URL must be an http URL containing only a host and port"),
                ({"TAILSCALE_HTTP_PROXY_URL": "http://[::1"}, "parse Tailscale HTTP proxy URL: "),
                ({"TAILSCALE_HTTP_PROXY_URL": "http://127.0.0.1:10x5"}, "parse Tailscale HTTP proxy URL: "),
            )
            for env, message in cases:
                with self.subTest(env=env):
                    code, err = pp.run(dict(base, **env))
                    self.assertEqual(code, 1)
                    self.assertRegex(err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
                    self.assertIn(message, err)
                    self.assertEqual(len(err.splitlines()), 1)
            busy = socket.socket()
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            code, err = pp.run(dict(base, ALLOW_LOCAL_ADMIN="true",
                                    DEVICE_WEB_LISTEN_ADDR="127.0.0.1:%d" % busy.getsockname()[1]))
            busy.close()
            self.assertEqual(code, 1)
            self.assertIn("Tailscale Device Web proxy listening on 127.0.0.1:", err)
            self.assertEqual(len(err.splitlines()), 2)
        finally:
            pp.close()


if __name__ == "__main__":
    unittest.main()
