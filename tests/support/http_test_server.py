#!/usr/bin/env python3
"""A scripted HTTP(S) server for the HTTP library's tests, on a loopback address only.

Usage: http_test_server.py ROUTES.json LOG.jsonl [--host 127.0.0.1] [--cert C --key K]
                           [--lifetime SECONDS]

ROUTES maps a path (the target before any "?") to a reply:
  {"status": 200, "headers": [["Name", "value"], ...], "body": "text" | "body_hex": "..",
   "gzip": false, "delay": 0.0, "body_delay": 0.0, "close_mid_body": false,
   "endless_headers": 0, "trickle": 0.0}
"delay" waits before the answer, "body_delay" between its headers and its body.
"trickle": T answers 200 with a long header line, a byte every T seconds (until the client
goes), then the body "slow".
"endless_headers": N answers 200 and then header lines without end, up to N bytes (or until
the client goes), then closes.
"chunked": {"framing": F, "fill": X, "limit": N, "interval": S} answers 200 with a chunked body
whose framing is F as written, then X over and over (64 KiB at a time; one X every S seconds when
S is given) up to N bytes (or until the client goes), then closes; the route's "headers" go
before Transfer-Encoding.
A path missing from ROUTES gets 404. Every request is appended to LOG as one JSON line:
  {"method", "target" (raw, as sent), "headers" ([name, value] in order), "body_hex",
   "host", "port"}
The chosen port is printed on the first line of standard output. The server refuses to bind
anything but a loopback address and stops by itself after --lifetime seconds (default 120).
"""
import argparse
import gzip
import http.server
import ipaddress
import json
import socket
import ssl
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("routes")
    ap.add_argument("log")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--lifetime", type=float, default=120.0)
    args = ap.parse_args()
    if not ipaddress.ip_address(args.host).is_loopback:
        sys.exit("refusing a non-loopback address")
    with open(args.routes) as f:
        routes = json.load(f)
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def parse_request(self):
            # Keep the target exactly as sent; blanks in it would split the request line.
            line = str(self.raw_requestline, "iso-8859-1").rstrip("\r\n")
            words = line.split(" ")
            self.raw_target = " ".join(words[1:-1]) if len(words) >= 3 else ""
            if len(words) > 3:
                self.raw_requestline = " ".join(
                    [words[0], self.raw_target.replace(" ", "%20"), words[-1]]
                ).encode("iso-8859-1") + b"\r\n"
            return super().parse_request()

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            entry = {"method": self.command, "target": self.raw_target,
                     "headers": [[k, v] for k, v in self.headers.raw_items()],
                     "body_hex": body.hex(), "host": args.host,
                     "port": self.server.server_address[1]}
            with log_lock:
                with open(args.log, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            route = routes.get(self.path.split("?", 1)[0])
            if route is None:
                route = {"status": 404, "body": "not found"}
            if route.get("delay"):
                time.sleep(route["delay"])
            if route.get("endless_headers"):
                self.send_endless_headers(int(route["endless_headers"]))
                return
            if route.get("chunked"):
                self.send_chunked(route["chunked"], route.get("headers", []))
                return
            if route.get("trickle"):
                self.send_trickle(float(route["trickle"]))
                return
            payload = bytes.fromhex(route["body_hex"]) if "body_hex" in route else \
                route.get("body", "").encode()
            if route.get("gzip"):
                payload = gzip.compress(payload)
            self.send_response(route.get("status", 200))
            for name, value in route.get("headers", []):
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(payload)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command == "HEAD":
                return
            if route.get("body_delay"):
                self.wfile.flush()
                time.sleep(route["body_delay"])
            if route.get("close_mid_body"):
                self.wfile.write(payload[: len(payload) // 2])
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.wfile.write(payload)

        def send_endless_headers(self, limit):
            self.close_connection = True
            line = b"X-Filler: " + b"x" * 54 + b"\r\n"
            block = b"HTTP/1.1 200 OK\r\n" + line * 1024
            sent = 0
            try:
                while sent < limit:
                    self.wfile.write(block)
                    sent += len(block)
                    block = line * 1024
                self.wfile.flush()
            except OSError:
                pass  # the client stopped reading and closed

        def send_chunked(self, body, headers):
            self.close_connection = True
            extra = b"".join(f"{name}: {value}\r\n".encode() for name, value in headers)
            head = (b"HTTP/1.1 200 OK\r\n" + extra +
                    b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                    body["framing"].encode())
            fill = body.get("fill", "").encode()
            interval = body.get("interval", 0)
            block = fill if interval else fill * (65536 // len(fill)) if fill else b""
            try:
                self.wfile.write(head)
                sent = 0
                while block and sent < body.get("limit", 0):
                    self.wfile.write(block)
                    sent += len(block)
                    if interval:
                        self.wfile.flush()
                        time.sleep(interval)
                self.wfile.flush()
            except OSError:
                pass  # the client stopped reading and closed

        def send_trickle(self, interval):
            self.close_connection = True
            reply = (b"HTTP/1.1 200 OK\r\nX-Filler: " + b"x" * 200 +
                     b"\r\nContent-Length: 4\r\nConnection: close\r\n\r\nslow")
            try:
                for i in range(len(reply)):
                    self.wfile.write(reply[i:i + 1])
                    self.wfile.flush()
                    time.sleep(interval)
            except OSError:
                pass  # the client gave up and closed

        def __getattr__(self, name):
            if name.startswith("do_"):
                return self.handle_any
            raise AttributeError(name)

    class Server(http.server.ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
        daemon_threads = True

    server = Server((args.host, 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    timer = threading.Timer(args.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
