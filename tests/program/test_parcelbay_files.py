"""parcelbay's file road as a program against tailsim: receiving, the change
feed, listing, tickets and downloads, deletion, sending, migration and the
drive preference."""

import hashlib
import http.client
import json
import os
import shutil
import socket
import stat
import threading
import time
import unittest
import urllib.parse

from harness import KEY, Parcelbay, Tailsim, bind_owner, taildrop_user as user


def json_headers(uid):
    return user(uid, "application/json")


def navigation(uid):
    return {"X-ZP-User-ID": uid, "Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "navigate"}


def pattern(size):
    """The bytes tailsim generates for a peer's --size send."""
    return bytes(((o * 131 + (o >> 8) * 7) & 0xff) for o in range(size))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_for(cond, timeout=15, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(step)
    raise AssertionError("condition not met in %ss" % timeout)


class Gateway(unittest.TestCase):
    """tailsim logged in with a peer "phone", parcelbay with alice as the bound owner."""

    def setUp(self):
        self.ts = Tailsim().start()
        self.pb = Parcelbay(env={"ALLOW_LOCAL_ADMIN": "true"}, socket_path=self.ts.socket).start()
        r = self.ts.cli("up", "--reset", "--auth-key=file:/dev/stdin", "--timeout=30s",
                        "--hostname=gw", stdin=KEY)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.ts.admin("peer-add", "phone")
        self.claim("alice")
        self.docs = os.path.join(self.pb.env["TAILDROP_DOCUMENTS_ROOT"], "alice", "Taildrop")

    def tearDown(self):
        self.pb.close()
        self.ts.close()

    def claim(self, uid, action="claim"):
        status, body = bind_owner(self.pb, uid, action)
        self.assertEqual(status, 200, body)

    def get(self, path, uid="alice", headers=None):
        h = user(uid)
        h.update(headers or {})
        return self.pb.request("GET", path, headers=h)

    def listing(self):
        status, _, body = self.get("/files")
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def waiting(self):
        status, _, body = self.ts.localapi("GET", "files/")
        return json.loads(body) or []

    def send_from_phone(self, name, content=None, size=None, rate=None):
        args = ["send-file", "phone", name]
        if size is not None:
            args += ["--size", str(size)]
        if rate is not None:
            args += ["--rate", str(rate)]
        self.ts.admin(*args, stdin=content)

    def stored(self, name, directory=None):
        path = os.path.join(directory or self.docs, name)
        return os.path.exists(path) and not self.waiting()

    def ticket(self, name, source="documents", uid="alice"):
        status, _, body = self.pb.request("POST", "/downloads",
                                          body=json.dumps({"source": source, "name": name}),
                                          headers=json_headers(uid))
        return status, body


class Receive(Gateway):
    def test_files_land_durably_under_free_names_and_wake_the_change_feed(self):
        revision = self.listing()["revision"]
        self.assertEqual(revision, 0)
        woke = {}

        def poll():
            start = time.time()
            woke["answer"] = self.get("/changes?after=0")
            woke["after"] = time.time() - start

        t = threading.Thread(target=poll)
        t.start()
        time.sleep(0.3)
        sent = time.time()
        self.send_from_phone("report.pdf", b"first report")
        t.join(timeout=25)
        status, _, body = woke["answer"]
        self.assertEqual((status, json.loads(body)), (200, {"changed": True, "revision": 1}))
        self.assertLess(time.time() - sent, 5)
        path = os.path.join(self.docs, "report.pdf")
        self.assertEqual(read(path), b"first report")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(self.waiting(), [])
        self.assertEqual(os.listdir(os.path.join(self.docs, ".incoming")), [])

        # The same name again: a numbered name, the first file untouched.
        self.send_from_phone("report.pdf", b"second report")
        wait_for(lambda: self.stored("report (1).pdf"))
        self.assertEqual(read(path), b"first report")
        self.assertEqual(read(os.path.join(self.docs, "report (1).pdf")), b"second report")
        self.send_from_phone("notes", b"n")
        wait_for(lambda: self.stored("notes"))
        self.send_from_phone("notes", b"m")
        wait_for(lambda: self.stored("notes (1)"))
        self.assertIn('Taildrop receiver stored "report.pdf" (12 bytes)', self.pb.stderr())

        # A generated file big enough to be flushed behind the copy, bytes compared.
        self.send_from_phone("big.bin", size=40 << 20)
        wait_for(lambda: self.stored("big.bin"))
        self.assertEqual(read(os.path.join(self.docs, "big.bin")), pattern(40 << 20))

        listing = self.listing()
        self.assertEqual(listing["revision"], 5)
        self.assertEqual((listing["documentsAvailable"], listing["storageMode"], listing["truncated"]),
                         (True, "documents", False))
        self.assertEqual(sorted(f["name"] for f in listing["files"]),
                         ["big.bin", "notes", "notes (1)", "report (1).pdf", "report.pdf"])
        self.assertEqual(list(listing["files"][0]), ["name", "source", "size", "modified"])

    def test_fallback_inbox_when_documents_are_unusable_and_migration(self):
        blocker = os.path.join(self.pb.env["TAILDROP_DOCUMENTS_ROOT"], "alice")
        os.rmdir(self.docs)
        os.rmdir(blocker)
        open(blocker, "w").close()  # a file where the owner's folder should be
        self.send_from_phone("photo.jpg", b"jpeg bytes")
        listing = wait_for(lambda: (lambda l: l if l["files"] else None)(self.listing()))
        self.assertEqual((listing["documentsAvailable"], listing["storageMode"], listing["fallbackFileCount"]),
                         (False, "app-data", 1))
        self.assertEqual(listing["files"][0]["source"], "fallback")
        status, _, body = self.pb.request("POST", "/storage/migrate", headers=user("alice"))
        self.assertEqual((status, body), (409, b"application documents permission is unavailable\n"))

        os.remove(blocker)
        os.makedirs(self.docs, exist_ok=True)
        with open(os.path.join(self.docs, "photo.jpg"), "wb") as f:
            f.write(b"already here")
        status, _, body = self.pb.request("POST", "/storage/migrate", headers=user("alice"))
        self.assertEqual((status, json.loads(body)), (200, {"migrated": 1, "failed": []}))
        self.assertEqual(read(os.path.join(self.docs, "photo.jpg")), b"already here")
        self.assertEqual(read(os.path.join(self.docs, "photo (1).jpg")), b"jpeg bytes")
        listing = self.listing()
        self.assertEqual((listing["fallbackFileCount"], listing["revision"]), (0, 2))
        status, _, body = self.pb.request("POST", "/storage/migrate", headers=user("alice"))
        self.assertEqual(json.loads(body), {"migrated": 0, "failed": []})
        status, _, body = self.pb.request("POST", "/storage/migrate", headers=user("bob"))
        self.assertEqual((status, body), (403, b"Taildrop is available only to the bound Gateway owner\n"))

    def test_unstorable_file_stays_in_the_daemon_and_the_loop_does_not_spin(self):
        os.makedirs(self.docs, exist_ok=True)
        for n in range(1000):
            open(os.path.join(self.docs, "x (%d)" % n if n else "x"), "w").close()
        self.send_from_phone("x", b"new")
        wait_for(lambda: "unable to choose a non-conflicting Taildrop filename" in self.pb.stderr())
        time.sleep(3)
        tries = self.pb.stderr().count("could not store \"x\"")
        self.assertLessEqual(tries, 3)  # paced, not back to back
        self.assertEqual([f["Name"] for f in self.waiting()], ["x"])
        os.remove(os.path.join(self.docs, "x (500)"))
        wait_for(lambda: not self.waiting(), timeout=30)
        self.assertEqual(read(os.path.join(self.docs, "x (500)")), b"new")

    def test_files_wait_while_no_owner_and_follow_a_takeover(self):
        self.claim("bob", "takeover")
        self.send_from_phone("for-bob.txt", b"b")
        bob_docs = os.path.join(self.pb.env["TAILDROP_DOCUMENTS_ROOT"], "bob", "Taildrop")
        wait_for(lambda: self.stored("for-bob.txt", bob_docs))
        self.assertFalse(os.path.exists(os.path.join(self.docs, "for-bob.txt")))
        self.ts.admin("tag", "tag:server")  # no usable owner: files wait in the daemon
        self.send_from_phone("later.txt", b"l")
        time.sleep(1.5)
        self.assertFalse(os.path.exists(os.path.join(bob_docs, "later.txt")))
        self.assertEqual([f["Name"] for f in self.waiting()], ["later.txt"])
        self.ts.admin("tag")
        wait_for(lambda: self.stored("later.txt", bob_docs))


def snapshot(top):
    """Every entry under top (links not followed) with a regular file's bytes."""
    out = {}
    for d, dirs, files in os.walk(top):
        for n in dirs + files:
            p = os.path.join(d, n)
            out[os.path.relpath(p, top)] = read(p) if os.path.isfile(p) and not os.path.islink(p) else None
    return out


class LinkedLevels(Gateway):
    """A level of the owner's documents tree that is a symbolic link (to
    another user's folder here) is never followed: the documents folder counts
    as unusable, and the fallback inbox takes the arrivals."""

    def test_nothing_in_the_target_of_a_link_is_reached(self):
        root = self.pb.env["TAILDROP_DOCUMENTS_ROOT"]
        alice, bob = os.path.join(root, "alice"), os.path.join(root, "bob")
        fallback = os.path.join(self.pb.env["TAILDROP_APP_DATA_ROOT"],
                                hashlib.sha256(b"alice").hexdigest(), "inbox")
        cases = [  # the level that is a link, and what it points at
            ("Taildrop folder", self.docs, os.path.join(bob, "Taildrop")),
            ("user folder", alice, bob),
            (".incoming", os.path.join(self.docs, ".incoming"), os.path.join(bob, "Taildrop", ".incoming")),
        ]
        for i, (level, link, target) in enumerate(cases):
            with self.subTest(level=level):
                self.pb.stop()  # the start-up clean-up runs again on the next start
                for d in (alice, bob):
                    if os.path.islink(d):
                        os.unlink(d)
                    shutil.rmtree(d, ignore_errors=True)
                os.makedirs(os.path.join(bob, "Taildrop", ".incoming"))
                with open(os.path.join(bob, "Taildrop", "secret.txt"), "wb") as f:
                    f.write(b"bob's own")
                with open(os.path.join(bob, "Taildrop", ".incoming", ".taildrop-7.part"), "wb") as f:
                    f.write(b"bob's partial")
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink(target, link)
                before = snapshot(bob)
                self.pb.start()

                listing = self.listing()
                self.assertEqual((listing["documentsAvailable"], listing["storageMode"]), (False, "app-data"))
                self.assertNotIn("secret.txt", [f["name"] for f in listing["files"]])
                unavailable = b"application documents are unavailable\n"
                self.assertEqual(self.get("/files/documents/secret.txt")[::2], (400, unavailable))
                self.assertEqual(self.ticket("secret.txt"), (400, unavailable))
                self.assertEqual(self.pb.request("DELETE", "/files/documents/secret.txt",
                                                 headers=user("alice"))[::2], (400, unavailable))
                self.assertEqual(self.pb.request("POST", "/storage/migrate", headers=user("alice"))[0], 409)
                name = "arrival-%d.txt" % i
                self.send_from_phone(name, b"for alice")
                wait_for(lambda: self.stored(name, fallback))
                self.assertEqual(read(os.path.join(fallback, name)), b"for alice")
                self.assertEqual(snapshot(bob), before)


class Changes(Gateway):
    def test_bad_after_values_and_owner_checks(self):
        for after in ("", "-1", "+1", "1.0", "18446744073709551616", "abc", "0x1"):
            with self.subTest(after=after):
                status, _, body = self.get("/changes?after=" + urllib.parse.quote(after), uid="nobody")
                self.assertEqual((status, body), (400, b"invalid change revision\n"))
        status, _, body = self.get("/changes", uid="nobody")
        self.assertEqual(status, 400)
        status, _, body = self.get("/changes?after=0", uid="bob")
        self.assertEqual((status, body), (403, b"personal Taildrop owner access is required\n"))
        # A revision from the future (a restart) waits; a deletion ends it with changed=false.
        os.makedirs(self.docs, exist_ok=True)
        open(os.path.join(self.docs, "gone.txt"), "w").close()
        out = {}
        t = threading.Thread(target=lambda: out.setdefault("r", self.get("/changes?after=7")))
        t.start()
        time.sleep(0.3)
        status, _, _ = self.pb.request("DELETE", "/files/documents/gone.txt", headers=user("alice"))
        self.assertEqual(status, 204)
        t.join(5)
        self.assertEqual(json.loads(out["r"][2]), {"changed": False, "revision": 1})

    def test_a_client_that_leaves_ends_its_wait(self):
        before = self.pb.open_fds()
        socks = []
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", self.pb.port))
            s.sendall(b"GET /changes?after=0 HTTP/1.1\r\nHost: x\r\nX-ZP-User-ID: alice\r\n"
                      b"X-Requested-With: parcelbay-taildrop-request\r\nSec-Fetch-Site: same-origin\r\n\r\n")
            socks.append(s)
        time.sleep(0.5)
        for s in socks:
            s.close()
        wait_for(lambda: self.pb.open_fds() <= before, timeout=5)


class Downloads(Gateway):
    def setUp(self):
        super().setUp()
        os.makedirs(self.docs, exist_ok=True)
        self.content = bytes(range(256)) * 40
        for name in ("a b.bin", "é.txt"):
            with open(os.path.join(self.docs, name), "wb") as f:
                f.write(self.content)

    def test_tickets_serve_repeatedly_and_belong_to_their_user(self):
        status, body = self.ticket("a b.bin")
        self.assertEqual(status, 201, body)
        t = json.loads(body)
        self.assertEqual(list(t), ["expiresAt", "url"])
        self.assertRegex(t["expiresAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertRegex(t["url"], r"^/taildrop-api/downloads/[A-Za-z0-9_-]{43}$")
        path = t["url"][len("/taildrop-api"):]
        for _ in range(2):
            status, h, body = self.pb.request("GET", path, headers=navigation("alice"))
            self.assertEqual((status, body), (200, self.content))
            self.assertEqual(h["Content-Disposition"], 'attachment; filename="a b.bin"')
            self.assertEqual((h["Content-Type"], h["Referrer-Policy"], h["Cache-Control"]),
                             ("application/octet-stream", "no-referrer", "no-store"))
        status, h, body = self.pb.request("GET", path, headers=dict(navigation("alice"), Range="bytes=10-19"))
        self.assertEqual((status, body), (206, self.content[10:20]))
        status, h, body = self.pb.request("HEAD", path, headers=navigation("alice"))
        self.assertEqual((status, h["Content-Length"], body), (200, str(len(self.content)), b""))
        status, _, body = self.pb.request("GET", path, headers=navigation("bob"))
        self.assertEqual((status, body), (403, b"download link belongs to another administrator\n"))
        for bad in ("/downloads/", "/downloads/x/y", "/downloads/unknown"):
            status, _, body = self.pb.request("GET", bad, headers=navigation("alice"))
            self.assertEqual((status, body), (410, b"download link expired\n"))
        status, _, _ = self.pb.request("POST", path, headers=user("alice"))
        self.assertEqual(status, 404)
        # The owner who lost the binding loses the download too.
        self.claim("bob", "takeover")
        status, _, body = self.pb.request("GET", path, headers=navigation("alice"))
        self.assertEqual((status, body), (403, b"Taildrop is available only to the bound Gateway owner\n"))

    def test_ticket_requests_refused(self):
        cases = [
            ({"Content-Type": "text/plain"}, '{"source":"documents","name":"x"}', 415,
             b"download tickets must use application/json\n"),
            ({}, '{"source":"documents","name":"x","extra":1}', 400, b"invalid download request\n"),
            ({}, '{"source":"documents"', 400, b"invalid download request\n"),
            ({}, '{"source":1,"name":"x"}', 400, b"invalid download request\n"),
            ({}, '{"source":"other","name":"x"}', 400, b"invalid file source\n"),
            ({}, '{"source":"documents","name":"a/b"}', 400, b"invalid filename\n"),
            ({}, '{"source":"documents","name":".."}', 400, b"invalid filename\n"),
            ({"Content-Type": "APPLICATION/JSON; charset=utf-8"}, '{"SOURCE":"documents","Name":"x"}', 201, None),
        ]
        for extra, body, status, answer in cases:
            with self.subTest(body=body):
                h = json_headers("alice")
                h.update(extra)
                s, _, b = self.pb.request("POST", "/downloads", body=body, headers=h)
                self.assertEqual(s, status, b)
                if answer is not None:
                    self.assertEqual(b, answer)
        # 128 live tickets at most (one was issued above).
        for _ in range(127):
            self.assertEqual(self.ticket("a b.bin")[0], 201)
        self.assertEqual(self.ticket("a b.bin"), (503, b"unable to prepare download\n"))
        # A ticket for a missing file: 404 when used.

    def test_direct_downloads_ranges_and_conditionals(self):
        base = "/files/documents/a%20b.bin"
        status, h, body = self.get(base)
        self.assertEqual((status, body), (200, self.content))
        modified = h["Last-Modified"]
        cases = [
            ({"Range": "bytes=0-0"}, 206, self.content[:1]),
            ({"Range": "bytes=-5"}, 206, self.content[-5:]),
            ({"Range": "bytes=10000-"}, 206, self.content[10000:]),
            ({"Range": "bytes=20000-"}, 416, None),
            ({"Range": "bytes=oops"}, 416, None),
            ({"Range": "bytes=" + ",".join("%d-%d" % (i, i) for i in range(2000))}, 200, self.content),
            ({"If-Modified-Since": modified}, 304, b""),
            ({"If-Unmodified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"}, 412, None),
            ({"Range": "bytes=0-1", "If-Range": "Mon, 01 Jan 2001 00:00:00 GMT"}, 200, self.content),
            ({"Range": "bytes=0-1", "If-Range": modified}, 206, self.content[:2]),
        ]
        for extra, status, body in cases:
            with self.subTest(headers=extra):
                s, h, b = self.get(base, headers=extra)
                self.assertEqual(s, status)
                if body is not None:
                    self.assertEqual(b, body)
        s, h, b = self.get(base, headers={"Range": "bytes=0-1,5-6"})
        self.assertEqual(s, 206)
        self.assertTrue(h["Content-Type"].startswith("multipart/byteranges; boundary="))
        self.assertIn(self.content[5:7], b)
        s, h, b = self.get("/files/documents/%C3%A9.txt")
        self.assertEqual((s, h["Content-Disposition"]), (200, "attachment; filename*=utf-8''%C3%A9.txt"))
        for path, status, answer in (
                ("/files/documents/a%2Fb", 400, b"invalid filename\n"),
                ("/files/other/a.bin", 400, b"invalid file path\n"),
                ("/files/documents", 400, b"invalid file path\n"),
                ("/files/documents/a/b", 400, b"invalid file path\n"),
                ("/files/documents/missing", 404, b"file not found\n"),
                ("/files/fallback/a%20b.bin", 404, b"file not found\n")):
            with self.subTest(path=path):
                self.assertEqual(self.get(path)[::2], (status, answer))
        self.assertEqual(self.get("/files/documents/%zz")[0], 400)  # refused before routing
        self.assertEqual(self.get(base, uid="bob")[0], 403)

    def test_delete(self):
        os.symlink(os.path.join(self.docs, "a b.bin"), os.path.join(self.docs, "link"))
        os.mkdir(os.path.join(self.docs, "dir"))
        for path, status, answer in (
                ("/files/documents/link", 400, b"file cannot be deleted\n"),
                ("/files/documents/dir", 400, b"file cannot be deleted\n"),
                ("/files/documents/nothing", 404, b"file not found\n"),
                ("/files/documents/a%2Fb", 400, b"invalid filename\n")):
            with self.subTest(path=path):
                s, _, b = self.pb.request("DELETE", path, headers=user("alice"))
                self.assertEqual((s, b), (status, answer))
        self.assertEqual(self.listing()["revision"], 0)
        self.assertGreater(self.get("/files/documents/link")[0], 399)  # a link is never served
        s, _, b = self.pb.request("DELETE", "/files/documents/a%20b.bin", headers=user("alice"))
        self.assertEqual((s, b), (204, b""))
        self.assertFalse(os.path.exists(os.path.join(self.docs, "a b.bin")))
        self.assertEqual(self.listing()["revision"], 1)


class Send(Gateway):
    def peer_folder(self):
        return [p for p in json.loads(self.ts.admin("peers")) if p["hostname"] == "phone"][0]["folder"]

    def targets(self):
        status, _, body = self.get("/targets")
        self.assertEqual(status, 200, body)
        return json.loads(body)["targets"]

    def phone(self):
        return [t for t in self.targets() if t["name"] == "phone"][0]

    def send(self, name, body, target=None, headers=None):
        target = target or self.phone()["id"]
        h = user("alice")
        h.update(headers or {})
        q = urllib.parse.urlencode({"name": name, "target": target})
        return self.pb.request("POST", "/send?" + q, body=body, headers=h)

    def test_targets_and_a_send(self):
        phone = self.phone()
        self.assertEqual(list(phone), ["id", "name", "address", "online"])
        self.assertTrue(phone["online"])
        status, _, body = self.send("hello world.txt", b"hi there", target="  " + phone["id"] + " ")
        self.assertEqual((status, json.loads(body)), (200, {"name": "hello world.txt", "sent": True}))
        self.assertEqual(read(os.path.join(self.peer_folder(), "hello world.txt")), b"hi there")
        # A big body moves from the browser's connection into the daemon's
        # without passing through memory (after the 100 Continue it asked for).
        big = pattern((3 << 20) + 777)
        status, _, body = self.send("big.bin", big, headers={"Expect": "100-continue"})
        self.assertEqual(status, 200, body)
        self.assertEqual(read(os.path.join(self.peer_folder(), "big.bin")), big)
        # The receiving device refuses to overwrite, or has Taildrop off.
        status, _, body = self.send("hello world.txt", b"again")
        self.assertEqual((status, body), (502, b"Tailscale could not send the file\n"))
        self.ts.admin("peer-receive", "phone", "off")
        self.assertEqual(self.send("other.txt", b"x")[0], 502)
        for name, target, status, answer in (
                (".", None, 400, b"invalid filename\n"),
                ("a/b", None, 400, b"invalid filename\n"),
                ("ok", "x" * 129, 400, b"invalid Taildrop target\n"),
                ("ok", "   ", 400, b"invalid Taildrop target\n"),
                ("ok", "x" * 128, 400, b"Taildrop target is no longer available\n")):
            with self.subTest(name=name, target=target):
                s, _, b = self.send(name, b"x", target=target)
                self.assertEqual((s, b), (status, answer))
        s, _, b = self.send("huge", None, headers={"Content-Length": str(68719476737)})
        self.assertEqual((s, b), (413, b"file is too large\n"))
        self.ts.admin("send-files", "off")
        status, h, body = self.get("/targets")
        self.assertEqual((status, h["X-Taildrop-Reason"], body),
                         (409, "send-files-disabled", b"Tailscale Send Files is not enabled for this tailnet\n"))
        self.assertEqual(self.send("ok", b"x", target=phone["id"])[0], 503)

    def test_one_send_at_a_time_and_a_body_that_ends_early(self):
        target = self.phone()["id"]
        q = urllib.parse.urlencode({"name": "slow.bin", "target": target})
        first = socket.create_connection(("127.0.0.1", self.pb.port))
        first.sendall(("POST /send?%s HTTP/1.1\r\nHost: x\r\nX-ZP-User-ID: alice\r\n"
                       "X-Requested-With: parcelbay-taildrop-request\r\nSec-Fetch-Site: same-origin\r\n"
                       "Content-Length: 1000000\r\n\r\n" % q).encode() + b"x" * 1000)
        time.sleep(0.5)
        start = time.time()
        status, _, body = self.send("second.bin", b"y")
        self.assertEqual((status, body), (409, b"another Taildrop transfer is in progress\n"))
        self.assertLess(time.time() - start, 2)
        first.close()  # the body ends early: the send fails and the slot comes back
        wait_for(lambda: self.send("third.bin", b"z")[0] == 200)
        self.assertFalse(os.path.exists(os.path.join(self.peer_folder(), "slow.bin")))
        self.assertEqual(os.listdir(self.peer_folder()), ["third.bin"])


    def test_the_owner_follows_and_cancels_a_send(self):
        # The device takes 500 kB/s; the client writes far faster, and the
        # sockets on the way hold what the device has not taken yet.
        self.ts.admin("peer-receive", "phone", "on", "--rate", "500000")
        size = 40 << 20
        q = urllib.parse.urlencode({"name": "slow.bin", "target": self.phone()["id"], "id": "t1"})
        s = socket.create_connection(("127.0.0.1", self.pb.port), timeout=15)
        s.sendall(("POST /send?%s HTTP/1.1\r\nHost: x\r\nX-ZP-User-ID: alice\r\n"
                   "X-Requested-With: parcelbay-taildrop-request\r\nSec-Fetch-Site: same-origin\r\n"
                   "Content-Length: %d\r\n\r\n" % (q, size)).encode())
        written = [0]

        def upload():
            try:
                while written[0] < size:
                    written[0] += s.send(b"x" * min(1 << 20, size - written[0]))
            except OSError:
                pass
        sender = threading.Thread(target=upload)
        sender.start()
        device = os.path.join(self.peer_folder(), "slow.bin")
        wait_for(lambda: os.path.exists(device) and os.path.getsize(device) > 1 << 20)
        status, _, body = self.get("/send")
        got = os.path.getsize(device)
        progress = json.loads(body)
        self.assertEqual(status, 200, body)
        self.assertEqual({k: progress[k] for k in ("active", "id", "name", "target", "size")},
                         {"active": True, "id": "t1", "name": "slow.bin", "target": self.phone()["id"],
                          "size": size})
        # What counts as sent is what went on to the daemon: the device's
        # bytes and the little the daemon's socket holds, not what the
        # client has written.
        self.assertGreaterEqual(progress["sent"], got)
        self.assertLess(progress["sent"] - got, 3 << 20, (progress, got, written[0]))
        self.assertGreater(written[0] - progress["sent"], 3 << 20, (progress, got, written[0]))
        # Another send's id cancels nothing; the owner's own ends the send at
        # once, though the client is still writing, and the slot is free again.
        for path, who, answer in (("/send?id=other", "alice", 204), ("/send?id=" + "x" * 129, "alice", 400),
                                  ("/send?id=t1", "bob", 403)):
            with self.subTest(path=path, who=who):
                self.assertEqual(self.pb.request("DELETE", path, headers=user(who))[0], answer)
                self.assertTrue(json.loads(self.get("/send")[2])["active"])
        self.assertEqual(self.get("/send", uid="bob")[0], 403)
        start = time.time()
        status, _, body = self.pb.request("DELETE", "/send?id=t1", headers=user("alice"))
        self.assertEqual((status, body), (204, b""))
        self.assertLess(time.time() - start, 1)
        self.assertEqual(json.loads(self.get("/send")[2]), {"active": False})
        self.ts.admin("peer-receive", "phone", "on")
        self.assertEqual(self.send("next.bin", b"next")[:1], (200,))
        self.assertLess(time.time() - start, 1.5)
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 409 "), answer[:100])
        s.close()
        sender.join()
        self.assertEqual(self.send("x", b"x", headers={})[0], 200)
        q = urllib.parse.urlencode({"name": "y", "target": self.phone()["id"], "id": "x" * 129})
        self.assertEqual(self.pb.request("POST", "/send?" + q, body=b"y", headers=user("alice"))[0], 400)

    def test_daemon_breaking_mid_send(self):
        target = self.phone()["id"]
        before = self.pb.open_fds()
        q = urllib.parse.urlencode({"name": "cut.bin", "target": target})
        s = socket.create_connection(("127.0.0.1", self.pb.port), timeout=15)
        s.sendall(("POST /send?%s HTTP/1.1\r\nHost: x\r\nX-ZP-User-ID: alice\r\n"
                   "X-Requested-With: parcelbay-taildrop-request\r\nSec-Fetch-Site: same-origin\r\n"
                   "Content-Length: 10000000\r\n\r\n" % q).encode() + b"x" * 500000)
        wait_for(lambda: os.path.exists(os.path.join(self.peer_folder(), "cut.bin")))
        self.ts.proc.kill()  # the daemon dies with the transfer half done
        self.ts.proc.wait()

        def keep_sending():  # the browser goes on uploading
            try:
                for _ in range(100):
                    s.sendall(b"y" * 65536)
                    time.sleep(0.05)
            except OSError:
                pass
        sender = threading.Thread(target=keep_sending)
        sender.start()
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
        sender.join()
        s.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 502 "), answer[:100])
        wait_for(lambda: self.pb.open_fds() <= before, timeout=5)


class DrivePreference(Gateway):
    def post(self, path, body, uid="alice", ctype="application/json"):
        h = user(uid)
        h["Content-Type"] = ctype
        return self.pb.request("POST", path, body=body, headers=h)

    def test_modes_records_and_refusals(self):
        status, _, body = self.get("/storage/drive-directory")
        self.assertEqual(json.loads(body), {"configured": False, "customDirectory": "", "directory": "",
                                            "lastDirectory": "", "mode": "recent"})
        status, _, body = self.post("/storage/drive-directory", '{"mode":"custom","directory":" /Photos//2024/ "}')
        self.assertEqual(json.loads(body), {"configured": True, "customDirectory": "/Photos/2024",
                                            "directory": "/Photos/2024", "lastDirectory": "", "mode": "custom"})
        status, _, body = self.post("/storage/drive-directory/last", '{"directory":"/Inbox"}')
        self.assertEqual((json.loads(body)["directory"], json.loads(body)["lastDirectory"]),
                         ("/Photos/2024", "/Inbox"))
        status, _, body = self.post("/storage/drive-directory", '{"mode":"recent"}')
        self.assertEqual((json.loads(body)["directory"], json.loads(body)["customDirectory"]),
                         ("/Inbox", "/Photos/2024"))
        for path, body, ctype, status, answer in (
                ("/storage/drive-directory", '{"mode":"custom","directory":"/a/../b"}', "application/json", 400,
                 b"invalid ZNAS Drive preference\n"),
                ("/storage/drive-directory", '{"mode":"custom","directory":"rel"}', "application/json", 400,
                 b"invalid ZNAS Drive preference\n"),
                ("/storage/drive-directory", '{"mode":"other"}', "application/json", 400,
                 b"invalid ZNAS Drive preference\n"),
                ("/storage/drive-directory", '{"mode":"recent","x":1}', "application/json", 400,
                 b"invalid storage preference\n"),
                ("/storage/drive-directory", '{}', "text/plain", 415,
                 b"storage preferences must use application/json\n"),
                ("/storage/drive-directory/last", '{"directory":""}', "application/json", 400,
                 b"invalid ZNAS Drive directory\n")):
            with self.subTest(body=body):
                s, _, b = self.post(path, body, ctype=ctype)
                self.assertEqual((s, b), (status, answer))
        self.assertEqual(self.post("/storage/drive-directory", "{}", uid="bob")[::2],
                         (403, b"personal Taildrop owner access is required\n"))
        import hashlib
        path = os.path.join(self.pb.env["TAILDROP_APP_DATA_ROOT"], hashlib.sha256(b"alice").hexdigest(),
                            "drive-preference.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        text = read(path).decode()
        self.assertTrue(text.endswith("}\n"))
        self.assertEqual(list(json.loads(text)), ["version", "mode", "lastDirectory", "customDirectory", "updatedAt"])
        with open(path, "w") as f:
            f.write(" " * 10241)
        self.assertEqual(self.get("/storage/drive-directory")[0], 500)
        self.assertEqual(self.pb.request("DELETE", "/storage/drive-directory", headers=user("alice"))[0], 204)
        self.assertEqual(self.pb.request("DELETE", "/storage/drive-directory", headers=user("alice"))[0], 204)
        self.assertFalse(json.loads(self.get("/storage/drive-directory")[2])["configured"])
        with open(path, "w") as f:
            f.write('{"version":1,"directory":"/Old/"}')
        self.assertEqual(json.loads(self.get("/storage/drive-directory")[2])["customDirectory"], "/Old")


class Incoming(Gateway):
    """Files on their way in, as the daemon reports them on its IPN bus."""

    def incoming(self, uid="alice"):
        status, headers, body = self.get("/incoming", uid)
        self.assertEqual((status, headers["Content-Type"]), (200, "application/json; charset=utf-8"), body)
        return json.loads(body)["incoming"]

    def follow(self, name):
        """Polls /incoming until name is stored; returns every entry seen for it."""
        seen = []
        deadline = time.time() + 30
        while not self.stored(name):
            self.assertLess(time.time(), deadline, "%s did not land; seen %r" % (name, seen))
            seen += [f for f in self.incoming() if f["name"] == name]
            time.sleep(0.1)
        return seen

    def test_a_file_shows_while_it_arrives_then_lands(self):
        size = 3 << 20
        # As Tailscale 1.102.3 reports a receive: once, when it is whole, so
        # never as arriving; then with progress about once a second, as
        # releases before 1.84.0 did.
        for progress in ("off", "on"):
            with self.subTest(progress=progress):
                self.ts.admin("receive-progress", progress)
                name = "slow-%s.bin" % progress
                self.send_from_phone(name, size=size, rate=1 << 20)
                seen = self.follow(name)
                received = [f["received"] for f in seen]
                if progress == "off":
                    self.assertEqual(seen, [])
                else:
                    self.assertGreaterEqual(len(set(received)), 2, seen)
                    self.assertEqual(received, sorted(received))
                    self.assertTrue(0 < received[0] < size and received[-1] <= size, received)
                    self.assertEqual({(f["name"], f["size"]) for f in seen}, {(name, size)})
                    self.assertEqual(list(seen[0]), ["name", "size", "received", "started"])
                    started = {f["started"] for f in seen}
                    self.assertEqual(len(started), 1)
                    self.assertRegex(started.pop(), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
                self.assertEqual(self.incoming(), [])
                self.assertIn((name, "documents", size),
                              {(f["name"], f["source"], f["size"]) for f in self.listing()["files"]})
        # Two at once, the earlier first; neither counts as a change of the owner's files.
        revision = self.listing()["revision"]
        self.send_from_phone("b.bin", size=size, rate=1 << 20)
        time.sleep(0.05)
        self.send_from_phone("a.bin", size=size, rate=1 << 20)
        both = wait_for(lambda: (lambda l: len(l) == 2 and l)(self.incoming()))
        self.assertEqual([f["name"] for f in both], ["b.bin", "a.bin"])
        self.assertEqual(self.listing()["revision"], revision)
        wait_for(lambda: self.stored("a.bin") and self.stored("b.bin"), timeout=30)

    def test_the_refusals_of_the_file_list(self):
        self.ts.admin("receive-progress", "on")
        self.send_from_phone("slow.bin", size=3 << 20, rate=1 << 20)
        wait_for(lambda: self.incoming())
        for headers in ({"X-ZP-User-ID": "bob"}, {"X-Requested-With": "other"}, {"Sec-Fetch-Site": "cross-site"}):
            with self.subTest(headers=headers):
                answers = [self.get(path, headers=headers) for path in ("/files", "/incoming")]
                self.assertNotEqual(answers[0][0], 200)
                self.assertEqual([(s, h["Content-Type"], b) for s, h, b in answers[1:]],
                                 [(s, h["Content-Type"], b) for s, h, b in answers[:1]])
        status, headers, body = self.pb.request("POST", "/incoming", headers=user("alice"))
        self.assertEqual((status, body), (404, b"not found\n"))

    def test_the_daemon_going_away_and_coming_back(self):
        self.ts.admin("receive-progress", "on")
        self.send_from_phone("cut.bin", size=8 << 20, rate=1 << 20)
        wait_for(lambda: self.incoming())
        # Stopped mid-receive: the owner check fails as the listing's does,
        # while a few reconnection attempts fail meanwhile.
        self.ts.stop()
        time.sleep(3)
        answers = [self.get(path)[::2] for path in ("/files", "/incoming")]
        self.assertEqual(answers[0][0], 403)
        self.assertEqual(answers[1], answers[0])
        # What the daemon said before it went is no longer true.
        self.ts.start()
        wait_for(lambda: self.get("/incoming")[0] == 200)
        self.assertEqual(self.incoming(), [])
        self.send_from_phone("again.bin", size=6 << 20, rate=1 << 20)
        seen = self.follow("again.bin")
        self.assertTrue(seen, "no progress after the daemon came back")
        self.assertEqual(self.incoming(), [])
        log = self.pb.stderr()
        self.assertIn("Taildrop progress watcher waiting for tailscaled:", log)
        self.assertLessEqual(log.count("Taildrop progress watcher waiting for tailscaled:"), 3, log)


if __name__ == "__main__":
    unittest.main()
