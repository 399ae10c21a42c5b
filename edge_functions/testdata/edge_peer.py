#!/usr/bin/python3
"""A loopback HTTP peer for the edge-function runner tests.

Every reply echoes the request as JSON (method, path, query, headers, body, parsed JSON body) and
says whether an AWS SigV4 signature on it verifies, recomputed here from the secret keys given on
the command line. Paths: /status/<code> answers with that code; /redirect answers 302 to /echo;
/latin1 answers a JSON body in ISO-8859-1; /truncated promises more body than it sends;
/hostile/<mode> answers as peerkit.hostile_reply; anything else answers 200.
Prints "PORT <n>" once listening on 127.0.0.1.
"""
import hashlib
import hmac
import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/peers"))
import peerkit  # noqa: E402

SECRETS = {}  # access key id -> secret access key


def quote(text, safe="-_.~"):
    return urllib.parse.quote(text, safe=safe)


def remove_dot_segments(path):
    out = []
    for seg in path.split("/"):
        if seg == "..":
            if out:
                out.pop()
        elif seg != ".":
            out.append(seg)
    joined = "/".join(out)
    return joined if joined.startswith("/") else "/" + joined


def verify_sigv4(method, raw_path, raw_query, headers, body):
    auth = headers.get("authorization")
    if auth is None:
        return "absent"
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "invalid: algorithm " + auth.split(" ")[0]
    fields = {}
    for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
        key, _, value = part.strip().partition("=")
        fields[key] = value
    access_key, date, region, service, terminator = fields["Credential"].split("/")
    if terminator != "aws4_request":
        return "invalid: scope"
    secret = SECRETS.get(access_key)
    if secret is None:
        return "invalid: unknown access key " + access_key
    signed = fields["SignedHeaders"].split(";")
    amz_date = headers.get("x-amz-date", "")
    if not amz_date.startswith(date):
        return "invalid: date"
    payload_hash = hashlib.sha256(body).hexdigest()
    if headers.get("x-amz-content-sha256", payload_hash) != payload_hash:
        return "invalid: payload hash"
    if service == "s3":
        canonical_uri = raw_path or "/"
    else:
        canonical_uri = "/".join(quote(seg) for seg in remove_dot_segments(raw_path or "/").split("/"))
    pairs = []
    for item in raw_query.split("&") if raw_query else []:
        k, _, v = item.partition("=")
        k = urllib.parse.unquote_plus(k)
        v = urllib.parse.unquote_plus(v)
        pairs.append((quote(k), quote(v)))
    canonical_query = "&".join(k + "=" + v for k, v in sorted(pairs))
    canonical_headers = ""
    for name in signed:
        value = headers.get(name)
        if value is None:
            return "invalid: signed header missing " + name
        canonical_headers += name + ":" + " ".join(value.split()) + "\n"
    canonical = "\n".join([method, canonical_uri, canonical_query, canonical_headers, ";".join(signed), payload_hash])
    scope = "/".join([date, region, service, "aws4_request"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])

    def h(key, msg):
        return hmac.new(key, msg.encode(), hashlib.sha256).digest()

    key = h(h(h(h(("AWS4" + secret).encode(), date), region), service), "aws4_request")
    expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, fields.get("Signature", "")):
        return "invalid: signature"
    return "valid " + "/".join([access_key, region, service]) + " " + ";".join(signed)


class Handler(peerkit.QuietHandler):
    def handle_any(self):
        body = self.read_body()
        parsed = urllib.parse.urlsplit(self.path)
        headers = {}
        for name, value in self.headers.items():
            lower = name.lower()
            headers[lower] = headers[lower] + "," + value if lower in headers else value
        try:
            body_json = json.loads(body) if body else None
        except ValueError:
            body_json = None
        echo = {
            "method": self.command,
            "path": parsed.path,
            "query": dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)),
            "rawQuery": parsed.query,
            "headers": headers,
            "body": body.decode("utf-8", "replace"),
            "json": body_json,
            "sigv4": verify_sigv4(self.command, parsed.path, parsed.query, headers, body),
            "access": {"token": "tok-123", "ttl": "300"},
        }
        status = 200
        extra = [("X-Token", "header-token"), ("X-Ttl", "+120")]
        content_type = "application/json"
        out = json.dumps(echo).encode()
        if parsed.path.startswith("/status/"):
            status = int(parsed.path[len("/status/"):])
        elif parsed.path == "/redirect":
            status = 302
            extra.append(("Location", "/echo"))
            out = b"{}"
        elif parsed.path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"access":')
            self.wfile.flush()
            self.close_connection = True
            return
        elif parsed.path.startswith("/hostile/"):
            peerkit.hostile_reply(self.wfile, parsed.path.split("/")[2], self.connection)
            self.close_connection = True
            return
        elif parsed.path == "/latin1":
            content_type = "application/json; charset=iso-8859-1"
            out = '{"name": "caf\u00e9"}'.encode("latin-1")
        self.reply(status, out, [("Content-Type", content_type)] + extra)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def main():
    for arg in sys.argv[1:]:
        key, _, secret = arg.partition("=")
        SECRETS[key] = secret
    peerkit.serve_http(Handler)


if __name__ == "__main__":
    main()
