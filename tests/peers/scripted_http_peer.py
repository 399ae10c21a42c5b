"""Loopback HTTP(S) peer that answers each route from a script: metadata services, token endpoints,
document and registration servers in the unit tests, the metadata address in the end-to-end ones.

Prints "PORT <n>" when listening. The routes file (--routes, JSON) is read again at every request, so
a test may change the answers:
  {"GET /path": reply, "* /path": reply, "/path": [reply, ...]}
"METHOD /path" is tried first, then "* /path" and "/path" (both any method), on the path without its
query. A route is one reply or a list of them: each request to the route takes the next, the last one
repeats. A reply is {"status": 200, "headers": [[k, v], ...], "body": "text" or "body_b64": "...",
"delay": seconds}, every key optional; it carries the headers given and Content-Length, nothing else.
A reply {"hostile": mode} answers as peerkit.hostile_reply instead.
Unknown routes get 404 with an empty body.
Every request is appended to the log file as one JSON line: {"method", "target" (as sent), "headers"
(in order), "body" (UTF-8, bad bytes replaced), "body_b64" (the bytes)}.
Usage: scripted_http_peer.py --routes FILE [--log FILE] [--tls CERT KEY] [--address ADDRESS] [--port N]
"""
import base64
import threading
import time

import peerkit

LOCK = threading.Lock()
TAKEN = {}  # route key -> replies given so far


def route_for(routes, method, path):
    for key in (method + " " + path, "* " + path, path):
        if key in routes:
            return key, routes[key]
    return None, None


class Handler(peerkit.QuietHandler):
    def handle_any(self):
        body = self.read_body()
        # The target as sent: http.server folds a leading "//" in self.path.
        target = self.requestline.split(" ")[1]
        entry = {"method": self.command, "target": target, "headers": self.header_list(),
                 "body": body.decode("utf-8", "replace"), "body_b64": base64.b64encode(body).decode()}
        with LOCK:
            if ARGS.log:
                peerkit.append_jsonl(ARGS.log, entry)
            key, route = route_for(peerkit.read_json(ARGS.routes), self.command, target.split("?")[0])
            if isinstance(route, list) and route:
                n = TAKEN.get(key, 0)
                TAKEN[key] = n + 1
                route = route[min(n, len(route) - 1)]
        reply = route if isinstance(route, dict) else {"status": 404}
        if reply.get("hostile"):
            peerkit.hostile_reply(self.wfile, reply["hostile"], self.connection)
            self.close_connection = True
            return
        if reply.get("delay"):
            time.sleep(reply["delay"])
        data = base64.b64decode(reply["body_b64"]) if "body_b64" in reply else reply.get("body", "").encode()
        self.reply(reply.get("status", 200), data, reply.get("headers", []), bare=True)

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = handle_any


ap = peerkit.http_arguments()
ap.add_argument("--routes", required=True)
ap.add_argument("--address", default="127.0.0.1")
ap.add_argument("--port", type=int, default=0)
ARGS = ap.parse_args()
peerkit.serve_http(Handler, ARGS.address, ARGS.port, tls=ARGS.tls)
