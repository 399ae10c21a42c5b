"""Loopback HTTP(S) peer that answers each path from a script.

The script (--routes FILE) is a JSON object from path to a list of replies; each request to the
path takes the next reply, the last one repeats. A reply is {"status": N, "headers": [[k, v]...],
"body": text} or {"status": N, "headers": [...], "body_b64": base64}. Unknown paths get 404.
Every request is appended as one JSON line to --log FILE. Prints "PORT <n>" when listening.
Usage: scripted_http_peer.py --routes FILE --log FILE [--tls CERT KEY]
"""
import base64
import http.server
import json
import socketserver
import ssl
import sys
import threading

ROUTES = {}
COUNTS = {}
LOCK = threading.Lock()
LOG = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        # The target as sent: http.server folds a leading "//" in self.path.
        target = self.requestline.split(" ")[1]
        path = target.split("?")[0]
        entry = {
            "method": self.command,
            "target": target,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with LOCK:
            with open(LOG, "a") as f:
                f.write(json.dumps(entry) + "\n")
            replies = ROUTES.get(path)
            if replies:
                n = COUNTS.get(path, 0)
                COUNTS[path] = n + 1
                reply = replies[min(n, len(replies) - 1)]
            else:
                reply = {"status": 404, "headers": [], "body": ""}
        if "body_b64" in reply:
            data = base64.b64decode(reply["body_b64"])
        else:
            data = reply.get("body", "").encode()
        self.send_response_only(reply["status"])
        for k, v in reply.get("headers", []):
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


args = sys.argv[1:]
tls = None
while args:
    if args[0] == "--tls":
        tls = (args[1], args[2])
        args = args[3:]
    elif args[0] == "--routes":
        with open(args[1]) as f:
            ROUTES = json.load(f)
        args = args[2:]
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
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
