"""Loopback HTTP peer for the assessment tests.

Prints its port on the first line of stdout. Answers each request from the routes file
(JSON: {"/path": {"status": 200, "body": "text", "headers": [["k", "v"]]}}), matched on the path
without its query; unknown paths get 404. The routes file is read again for every request, so a
test may change the answers. Every request is appended to the log file as one JSON line:
{"method", "target", "headers"}.
Usage: doc_peer.py ROUTES LOG
"""
import http.server
import json
import socketserver
import sys

ROUTES, LOG = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length:
            self.rfile.read(length)
        with open(LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "target": self.path,
                                "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
        with open(ROUTES) as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?")[0], {"status": 404, "body": ""})
        body = route.get("body", "").encode("utf-8")
        self.send_response(route.get("status", 200))
        for k, v in route.get("headers", []):
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_PUT = do_POST = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
