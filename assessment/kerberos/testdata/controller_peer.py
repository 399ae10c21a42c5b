"""Loopback HTTPS peer standing in for the revuv azoridiror's Kerberos endpoint.

Prints its port on the first line of stdout. Answers every request from the routes file (JSON,
read again per request, keyed by the path without its query; unknown paths get 404):
  {"/path": {"status": 200, "headers": [["k", "v"]], "body": "text", "stall": 1.0, "gss": true}}
"stall" waits that many seconds before answering. With "gss" the peer accepts the request's
"Authorization: Negotiate <token>" with GSSAPI (keytab from KRB5_KTNAME) and answers its token in
"WWW-Authenticate: Negotiate <token>"; a token it cannot accept gets 401.
Every request is appended to the log file as one JSON line: {"method", "target", "headers"}.
Usage: controller_peer.py CERT KEY ROUTES LOG
"""
import base64
import http.server
import json
import socketserver
import ssl
import sys
import time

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


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "target": self.path,
                                "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
        with open(ROUTES) as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?")[0], {"status": 404})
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
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
