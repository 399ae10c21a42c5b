"""Loopback HTTP peer for the assessment tests.

Prints "PORT <n>" when listening. Answers each request from the routes file
(JSON: {"/path": {"status": 200, "body": "text", "headers": [["k", "v"]]}}), matched on the path
without its query; unknown paths get 404. The routes file is read again for every request, so a
test may change the answers. Every request is appended to the log file as one JSON line:
{"method", "target", "headers"}.
Usage: doc_peer.py ROUTES LOG
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/peers"))
import peerkit  # noqa: E402

ROUTES, LOG = sys.argv[1], sys.argv[2]


class Handler(peerkit.QuietHandler):
    def handle_any(self):
        self.read_body()
        peerkit.append_jsonl(LOG, {"method": self.command, "target": self.path, "headers": self.header_list()})
        route = peerkit.read_json(ROUTES).get(self.path.split("?")[0], {"status": 404, "body": ""})
        self.reply(route.get("status", 200), route.get("body", "").encode("utf-8"), route.get("headers", []))

    do_GET = do_PUT = do_POST = handle_any


peerkit.serve_http(Handler)
