#!/usr/bin/env python3
"""The little network that scripts/demo builds inside its own network namespace: a DNS server and web sites.

    demo_network.py dns   --table NAMES.json --log QUERIES.jsonl
    demo_network.py sites --cert SITE.pem --key SITE.key --log REQUESTS.jsonl

dns answers UDP queries on 127.0.0.1:53 from a table {"name": "IPv4 address"}: an A record for a listed
name, no record (and no error) for its other types, "no such name" for any other name. sites answers every
GET on port 80 (HTTP) and 443 (HTTPS, with the certificate given) of every local address with a short page
naming the site. Each writes one JSON line per query or request to its log, flushed before it answers, and
prints "ready" once it listens. Both run until they are ended (SIGTERM). Standard library only; meant for a
namespace with nothing but loopback in it.
"""

import argparse
import http.server
import ipaddress
import json
import socket
import ssl
import struct
import sys
import threading

TYPE_A, CLASS_IN = 1, 1
TYPE_NAMES = {1: "A", 28: "AAAA"}


class Log:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def write(self, record):
        with self._lock:
            self._file.write(json.dumps(record) + "\n")
            self._file.flush()


def parse_question(query):
    """The query's identifier, flags, question bytes, name and type; None when it is not one plain question."""
    if len(query) < 12:
        return None
    ident, flags, questions = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or questions != 1:
        return None
    labels, at = [], 12
    while True:
        if at >= len(query):
            return None
        length = query[at]
        if length == 0:
            break
        if length > 63 or at + 1 + length > len(query):
            return None  # compression or a label past the end: not in a question we answer
        labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    if at + 5 > len(query):
        return None
    qtype, qclass = struct.unpack("!HH", query[at + 1:at + 5])
    return ident, flags, query[12:at + 5], ".".join(labels).lower(), qtype, qclass


def answer(table, query):
    """The answer to a query, with what the log says of it; None for what is no question."""
    parsed = parse_question(query)
    if parsed is None:
        return None, None
    ident, flags, question, name, qtype, qclass = parsed
    address = table.get(name)
    records = b""
    count = 0
    rcode = 0 if address else 3
    if address and qtype == TYPE_A and qclass == CLASS_IN:
        # The name at offset 12 (the question's), type A, class IN, 60 s, 4 bytes of address.
        records = b"\xc0\x0c" + struct.pack("!HHIH", TYPE_A, CLASS_IN, 60, 4) + socket.inet_aton(address)
        count = 1
    # An answer (QR), authoritative (AA), recursion desired as asked (RD), recursion available (RA).
    reply_flags = 0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | rcode
    reply = struct.pack("!HHHHHH", ident, reply_flags, 1, count, 0, 0) + question + records
    logged = {"name": name, "type": TYPE_NAMES.get(qtype, qtype),
              "answer": address if count else ("no such name" if rcode else "no record")}
    return reply, logged


def serve_dns(table_path, log):
    with open(table_path, encoding="utf-8") as f:
        table = {name.lower(): str(ipaddress.IPv4Address(address)) for name, address in json.load(f).items()}
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))
    print("ready", flush=True)
    while True:
        query, client = server.recvfrom(4096)
        reply, logged = answer(table, query)
        if reply is None:
            continue
        log.write(logged)
        server.sendto(reply, client)


class Site(http.server.BaseHTTPRequestHandler):
    # A connection whose first data the filter dropped never sends its request: its thread gives up.
    timeout = 10
    log = None
    scheme = "http"

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        self.log.write({"scheme": self.scheme, "host": host, "path": self.path, "address": self.connection.getsockname()[0]})
        body = f"Hello from {host or 'nobody'} ({self.scheme})\n".encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class TlsServer(http.server.ThreadingHTTPServer):
    """Its TLS handshake runs on the connection's own thread: a ClientHello that never comes holds no one up."""

    context = None

    def finish_request(self, request, client_address):
        request.settimeout(Site.timeout)
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            request.close()
            return
        super().finish_request(request, client_address)


def serve_sites(cert, key, log):
    Site.log = log
    plain = http.server.ThreadingHTTPServer(("0.0.0.0", 80), type("PlainSite", (Site,), {"scheme": "http"}))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    TlsServer.context = context
    secure = TlsServer(("0.0.0.0", 443), type("SecureSite", (Site,), {"scheme": "https"}))
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print("ready", flush=True)
    secure.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    dns = commands.add_parser("dns")
    dns.add_argument("--table", required=True)
    dns.add_argument("--log", required=True)
    sites = commands.add_parser("sites")
    sites.add_argument("--cert", required=True)
    sites.add_argument("--key", required=True)
    sites.add_argument("--log", required=True)
    args = parser.parse_args()
    log = Log(args.log)
    if args.command == "dns":
        serve_dns(args.table, log)
    else:
        serve_sites(args.cert, args.key, log)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
