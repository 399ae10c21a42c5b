"""Loopback HTTP(S) peer for the client tests.

Prints "PORT <n>" when listening. Every request is answered by its path:
  /echo...           200, JSON of the request as received (request line, headers in order, body)
  /status/N          status N, empty body
  /redirect          302 to /echo
  /slow              waits 5 s before answering
  /stall-body        sends the head with Content-Length 100 and 5 bytes, then stalls
  /short-body        sends the head with Content-Length 100 and 5 bytes, then closes
  /charset/LABEL     body b"caf\\xe9" with Content-Type text/plain; charset=LABEL
  /hostile/MODE/...  one of peerkit's hostile replies (an endless body, a 200 MB body, ...)
  /interim           a 100 Continue and a 102 Processing head before the 200
Every request is also appended as one JSON line to the file named by --log.
Usage: http_peer.py [--tls CERT KEY] [--log FILE]
"""
import base64
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/peers"))
import peerkit  # noqa: E402

LOG = None


class Handler(peerkit.QuietHandler):
    def record(self):
        body = self.read_body()
        entry = {
            "request_line": self.requestline,
            "method": self.command,
            "target": self.path,
            "headers": self.header_list(),
            "body": base64.b64encode(body).decode(),
        }
        if LOG:
            peerkit.append_jsonl(LOG, entry)
        return entry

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
        elif path.startswith("/hostile/"):
            peerkit.hostile_reply(self.wfile, path.split("/")[2], self.connection)
            self.close_connection = True
        elif path == "/interim":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-Interim: 1\r\n\r\n")
            self.reply(200, b"final", [("X-Final", "1")])
        elif path.startswith("/charset/"):
            label = path[len("/charset/"):]
            self.reply(200, b"caf\xe9", [("Content-Type", "text/plain; charset=" + label)])
        else:
            self.reply(200, json.dumps(entry).encode(),
                       [("Content-Type", "application/json"), ("X-Dup", "one"), ("x-dup", "two")])

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_TRACE = handle_any


args = peerkit.http_arguments().parse_args()
LOG = args.log
peerkit.serve_http(Handler, tls=args.tls)
