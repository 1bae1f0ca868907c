#!/usr/bin/env python3
"""A local stand-in for the vendor's URL-status web service, for tests and the demo.

Answers GET /url/status over HTTPS from a table, keyed by the value of the query key "url":

    {
      "answers": {
        "example.com": {"status": 200, "body": "{\"status_code\":0,\"categories\":[\"news\"]}"},
        "slow.example": {"status": 200, "body": "...", "delay": 5},
        "raw.example": {"status": 200, "bodyBase64": "/w=="},
        "gate": {"status": 200, "body": "{}", "gather": 50}
      },
      "default": {"status": 200, "body": "{\"status_code\":0,\"categories\":[]}"}
    }

"delay" holds the answer back for that many seconds; "gather" holds every request for that entry until
that many of them are waiting at once, which lets a test prove that its requests are in flight together.

With --static DIR, any other path names a file directly inside DIR (read when asked, so a test may change
it between requests); it is answered with its bytes and an ETag of its SHA-256 in quotes, or 304 when the
request's If-None-Match carries that ETag. Any other path, or a file that is not there, gets 404 with an
empty body. With --trickle FILE, while FILE holds a positive number (read at each request), a static file's
bytes are sent at that many bytes a second, each piece flushed as it goes: a server that trickles.

Every request is appended to the log file as one JSON line (path, raw query, decoded "url" value or null,
header fields as [name, value] pairs), flushed before the answer is sent. Listens on 127.0.0.1, port 0;
the chosen port is the first line of standard output. Exits on SIGTERM. Standard library only.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import signal
import socket
import ssl
import sys
import threading
import urllib.parse


def load_answer(entry):
    if "bodyBase64" in entry:
        body = base64.b64decode(entry["bodyBase64"])
    else:
        body = entry.get("body", "").encode("utf-8")
    return {
        "status": int(entry.get("status", 200)),
        "body": body,
        "delay": float(entry.get("delay", 0)),
        "gather": int(entry.get("gather", 0)),
    }


class Table:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            raw = json.load(f)
        self.answers = {key: load_answer(entry) for key, entry in raw.get("answers", {}).items()}
        self.default = load_answer(raw.get("default", {"status": 200,
                                                       "body": '{"status_code":0,"categories":[]}'}))
        self.barriers = {}
        self.lock = threading.Lock()

    def lookup(self, url):
        if url is not None and url in self.answers:
            return url, self.answers[url]
        return None, self.default

    def barrier(self, key, parties):
        with self.lock:
            if key not in self.barriers:
                self.barriers[key] = threading.Barrier(parties)
            return self.barriers[key]


class RequestLog:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")
        self.lock = threading.Lock()

    def record(self, entry):
        line = json.dumps(entry, ensure_ascii=False)
        with self.lock:
            self.file.write(line + "\n")
            self.file.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "url-status-service"
    sys_version = ""

    def setup(self):
        # The handshake runs here, on the request's own thread, so a client that stalls or refuses the
        # certificate never holds up the accepting loop.
        self.request.settimeout(30)
        # An answer's header and body go out in separate writes; without this the body waits for the
        # client's delayed acknowledgement of the header (about 40 ms).
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        values = [v for k, v in urllib.parse.parse_qsl(parts.query, keep_blank_values=True, errors="replace")
                  if k == "url"]
        url = values[0] if values else None
        self.server.log.record({
            "path": parts.path,
            "query": parts.query,
            "url": url,
            "headers": [[name, value] for name, value in self.headers.items()],
        })

        if parts.path != "/url/status":
            self.answer_file(parts.path)
            return
        key, answer = self.server.table.lookup(url)
        if answer["gather"] > 0:
            try:
                self.server.table.barrier(key, answer["gather"]).wait(timeout=30)
            except threading.BrokenBarrierError:
                self.answer(503, b"gather timed out")
                return
        if answer["delay"] > 0:
            threading.Event().wait(answer["delay"])
        self.answer(answer["status"], answer["body"])

    def answer_file(self, path):
        name = urllib.parse.unquote(path)[1:]
        root = self.server.static_root
        if not root or not name or "/" in name or name in (".", ".."):
            self.answer(404, b"")
            return
        try:
            with open(os.path.join(root, name), "rb") as f:
                body = f.read()
        except OSError:
            self.answer(404, b"")
            return
        etag = '"' + hashlib.sha256(body).hexdigest() + '"'
        try:
            if self.headers.get("If-None-Match") == etag:
                self.send_response(304)
                self.send_header("ETag", etag)
                self.end_headers()
            else:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("ETag", etag)
                self.end_headers()
                rate = self.server.trickle_rate()
                if rate > 0:
                    self.trickle(body, rate)
                else:
                    self.wfile.write(body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True

    def trickle(self, body, rate):
        piece = max(1, int(rate / 4))
        for start in range(0, len(body), piece):
            self.wfile.write(body[start:start + piece])
            self.wfile.flush()
            threading.Event().wait(piece / rate)

    def answer(self, status, body):
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def trickle_rate(self):
        if not self.trickle_file:
            return 0.0
        try:
            with open(self.trickle_file, encoding="utf-8") as f:
                return max(0.0, float(f.read().strip() or 0))
        except (OSError, ValueError):
            return 0.0

    def handle_error(self, request, client_address):
        # Clients that refuse our certificate or go away mid-answer are expected in tests.
        kind, value = sys.exc_info()[:2]
        print(f"url-status-service: {kind.__name__}: {value}", file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", required=True, help="JSON answer table")
    parser.add_argument("--log", required=True, help="file that receives one JSON line per request")
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--static", help="folder whose files answer every other path")
    parser.add_argument("--trickle", help="file holding the bytes a second at which static files are sent")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)

    server = Server(("127.0.0.1", 0), Handler)
    server.tls = tls
    server.table = Table(args.table)
    server.log = RequestLog(args.log)
    server.static_root = args.static
    server.trickle_file = args.trickle
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
