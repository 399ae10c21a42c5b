"""Loopback HTTP(S) peer for the client tests.

Prints its port on the first line of stdout. Every request is answered by its path:
  /echo...           200, JSON of the request as received (request line, headers in order, body)
  /status/N          status N, empty body
  /redirect          302 to /echo
  /slow              waits 5 s before answering
  /stall-body        sends the head with Content-Length 100 and 5 bytes, then stalls
  /short-body        sends the head with Content-Length 100 and 5 bytes, then closes
  /charset/LABEL     body b"caf\\xe9" with Content-Type text/plain; charset=LABEL
Every request is also appended as one JSON line to the file named by --log.
Usage: http_peer.py [--tls CERT KEY] [--log FILE]
"""
import base64
import http.server
import json
import socketserver
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        entry = {
            "request_line": self.requestline,
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode(),
        }
        if LOG:
            with open(LOG, "a") as f:
                f.write(json.dumps(entry) + "\n")
        return entry

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        entry = self.record()
        path = self.path.split("?")[0]
        if path.startswith("/status/"):
            self.reply(int(path[len("/status/"):]))
        elif path == "/redirect":
            self.reply(302, b"moved", [("Location", "/echo")])
        elif path == "/slow":
            time.sleep(5)
            self.reply(200, b"late")
        elif path in ("/stall-body", "/short-body"):
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"12345")
            self.wfile.flush()
            if path == "/stall-body":
                time.sleep(5)
            self.close_connection = True
        elif path.startswith("/charset/"):
            label = path[len("/charset/"):]
            self.reply(200, b"caf\xe9", [("Content-Type", "text/plain; charset=" + label)])
        else:
            self.reply(200, json.dumps(entry).encode(),
                       [("Content-Type", "application/json"), ("X-Dup", "one"), ("x-dup", "two")])

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_TRACE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


LOG = None
args = sys.argv[1:]
tls = None
while args:
    if args[0] == "--tls":
        tls = (args[1], args[2])
        args = args[3:]
    elif args[0] == "--log":
        LOG = args[1]
        args = args[2:]
    else:
        sys.exit("unknown argument " + args[0])

server = Server(("127.0.0.1", 0), Handler)
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tls[0], tls[1])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
