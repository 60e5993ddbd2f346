"""A forward proxy stand-in whose answers a test scripts: it records each
absolute-form request it receives and answers with what the test's function
returns (raw bytes, or a function that writes to the socket itself)."""

import socket
import threading


class Request:
    def __init__(self, conn_id, line, headers, body):
        self.conn_id = conn_id
        self.method, self.target, self.version = line.split(" ", 2)
        self.headers = headers  # list of (name, value) in order
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


def answer(status=200, headers=(), body=b""):
    head = "HTTP/1.1 %d X\r\n" % status
    has_length = any(n.lower() in ("content-length", "transfer-encoding") for n, _ in headers)
    for n, v in headers:
        head += "%s: %s\r\n" % (n, v)
    if not has_length:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


class ScriptedUpstream:
    def __init__(self, respond):
        self.respond = respond
        self.requests = []
        self.closed = []  # ids of connections the client closed
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                conn_id = self.connections
            threading.Thread(target=self._serve, args=(c, conn_id), daemon=True).start()

    def _serve(self, c, conn_id):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    more = c.recv(65536)
                    if not more:
                        return
                    buf += more
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                headers = [tuple(x.strip() for x in l.split(":", 1)) for l in lines[1:]]
                req = Request(conn_id, lines[0], headers, b"")
                length = req.header("Content-Length")
                if length is not None:
                    n = int(length)
                    while len(buf) < n:
                        more = c.recv(65536)
                        if not more:
                            return
                        buf += more
                    req.body, buf = buf[:n], buf[n:]
                elif (req.header("Transfer-Encoding") or "").lower() == "chunked":
                    body = b""
                    while True:
                        while b"\r\n" not in buf:
                            buf += c.recv(65536)
                        size_line, buf = buf.split(b"\r\n", 1)
                        size = int(size_line.split(b";")[0], 16)
                        while len(buf) < size + 2:
                            more = c.recv(65536)
                            if not more:
                                return
                            buf += more
                        body += buf[:size]
                        buf = buf[size + 2:]
                        if size == 0:
                            break
                    req.body = body
                with self.lock:
                    self.requests.append(req)
                out = self.respond(req)
                if callable(out):
                    out(c)
                    return
                c.sendall(out)
        except OSError:
            pass
        finally:
            with self.lock:
                self.closed.append(conn_id)
            c.close()

    def close(self):
        self.sock.close()
