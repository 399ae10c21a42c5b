"""Loopback stand-in for metadata services and token endpoints in the assessment tests.

Prints its port on the first line of stdout. Replies come from the routes file (read at every
request, so a test may change it): {"METHOD /path": {"status": 200, "body": "text" | "body_b64": "...",
"headers": [[name, value], ...], "delay": seconds}}; "* /path" matches any method. Unknown routes get 404.
Every request is appended as one JSON line (method, target, headers in order) to the log file.
Usage: metadata_peer.py ROUTES LOG [ADDRESS [PORT]]
"""
import base64
import http.server
import json
import socketserver
import sys
import time

ROUTES, LOG = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "target": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("latin-1")}
        with open(LOG, "a") as f:
            f.write(json.dumps(entry) + "\n")
        with open(ROUTES) as f:
            routes = json.load(f)
        path = self.path.split("?")[0]
        route = routes.get(self.command + " " + path) or routes.get("* " + path)
        if route is None:
            route = {"status": 404, "body": ""}
        if route.get("delay"):
            time.sleep(route["delay"])
        data = base64.b64decode(route["body_b64"]) if "body_b64" in route else route.get("body", "").encode()
        try:
            self.send_response(route.get("status", 200))
            for k, v in route.get("headers", []):
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = do_POST = do_PUT = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


ADDRESS = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 0
server = Server((ADDRESS, PORT), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
