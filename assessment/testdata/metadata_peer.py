"""Loopback stand-in for metadata services and token endpoints in the assessment tests.

Prints "PORT <n>" when listening. Replies come from the routes file (read at every
request, so a test may change it): {"METHOD /path": {"status": 200, "body": "text" | "body_b64": "...",
"headers": [[name, value], ...], "delay": seconds}}; "* /path" matches any method. Unknown routes get 404.
Every request is appended as one JSON line (method, target, headers in order) to the log file.
Usage: metadata_peer.py ROUTES LOG [ADDRESS [PORT]]
"""
import base64
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/peers"))
import peerkit  # noqa: E402

ROUTES, LOG = sys.argv[1], sys.argv[2]


class Handler(peerkit.QuietHandler):
    def handle_any(self):
        body = self.read_body()
        peerkit.append_jsonl(LOG, {"method": self.command, "target": self.path, "headers": self.header_list(),
                                   "body": body.decode("latin-1")})
        routes = peerkit.read_json(ROUTES)
        path = self.path.split("?")[0]
        route = routes.get(self.command + " " + path) or routes.get("* " + path)
        if route is None:
            route = {"status": 404, "body": ""}
        if route.get("delay"):
            time.sleep(route["delay"])
        data = base64.b64decode(route["body_b64"]) if "body_b64" in route else route.get("body", "").encode()
        self.reply(route.get("status", 200), data, route.get("headers", []))

    do_GET = do_POST = do_PUT = handle_any


peerkit.serve_http(Handler, sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1",
                   int(sys.argv[4]) if len(sys.argv) > 4 else 0)
