"""Loopback HTTPS peer standing in for the revuv azoridiror's Kerberos endpoint.

Prints "PORT <n>" when listening. Answers every request from the routes file (JSON,
read again per request, keyed by the path without its query; unknown paths get 404):
  {"/path": {"status": 200, "headers": [["k", "v"]], "body": "text", "stall": 1.0, "gss": true}}
"stall" waits that many seconds before answering. With "gss" the peer accepts the request's
"Authorization: Negotiate <token>" with GSSAPI (keytab from KRB5_KTNAME) and answers its token in
"WWW-Authenticate: Negotiate <token>"; a token it cannot accept gets 401.
Every request is appended to the log file as one JSON line: {"method", "target", "headers"}.
Usage: controller_peer.py CERT KEY ROUTES LOG
"""
import base64
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/peers"))
import peerkit  # noqa: E402

CERT, KEY, ROUTES, LOG = sys.argv[1:5]


try:
    import gssapi  # loaded before the first request, which has little time
except ImportError:
    gssapi = None


def accept(authorization):
    scheme, _, token = authorization.partition(" ")
    if scheme != "Negotiate":
        return None
    ctx = gssapi.SecurityContext(creds=gssapi.Credentials(usage="accept"), usage="accept")
    out = ctx.step(base64.b64decode(token, validate=True))
    if not ctx.complete or not out:
        return None
    return base64.b64encode(out).decode()


class Handler(peerkit.QuietHandler):
    def do_GET(self):
        peerkit.append_jsonl(LOG, {"method": self.command, "target": self.path, "headers": self.header_list()})
        route = peerkit.read_json(ROUTES).get(self.path.split("?")[0], {"status": 404})
        status = route.get("status", 200)
        headers = [tuple(h) for h in route.get("headers", [])]
        body = route.get("body", "").encode("utf-8")
        if route.get("gss"):
            try:
                answer = accept(self.headers.get("Authorization", ""))
            except Exception:
                answer = None
            if answer is None:
                status, body = 401, b""
            else:
                headers.append(("WWW-Authenticate", "Negotiate " + answer))
        time.sleep(route.get("stall", 0))
        self.reply(status, body, headers)


peerkit.serve_http(Handler, tls=(CERT, KEY))
