"""Loopback HTTP(S) peer that answers each path from a script.

The script (--routes FILE) is a JSON object from path to a list of replies; each request to the
path takes the next reply, the last one repeats. A reply is {"status": N, "headers": [[k, v]...],
"body": text} or {"status": N, "headers": [...], "body_b64": base64}. Unknown paths get 404.
Every request is appended as one JSON line to --log FILE. Prints "PORT <n>" when listening.
Usage: scripted_http_peer.py --routes FILE --log FILE [--tls CERT KEY]
"""
import base64
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/peers"))
import peerkit  # noqa: E402

ROUTES = {}
COUNTS = {}
LOCK = threading.Lock()
LOG = None


class Handler(peerkit.QuietHandler):
    def handle_any(self):
        body = self.read_body()
        # The target as sent: http.server folds a leading "//" in self.path.
        target = self.requestline.split(" ")[1]
        path = target.split("?")[0]
        entry = {
            "method": self.command,
            "target": target,
            "headers": self.header_list(),
            "body": body.decode("utf-8", "replace"),
        }
        with LOCK:
            peerkit.append_jsonl(LOG, entry)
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
        self.reply(reply["status"], data, reply.get("headers", []), bare=True)

    do_GET = do_POST = do_PUT = handle_any


ap = peerkit.http_arguments()
ap.add_argument("--routes", required=True)
args = ap.parse_args()
ROUTES = peerkit.read_json(args.routes)
LOG = args.log
peerkit.serve_http(Handler, tls=args.tls)
