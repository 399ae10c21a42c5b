#!/usr/bin/python3
"""A local tenant for end-to-end runs of korvel.

Serves, on loopback addresses inside the caller's private network namespace:
  - the identity provider over HTTPS: POST /connect/token, checked and answered with a signed JWT;
  - the control plane over gRPC with TLS: korvel.EdgeCommander GetPolicy and GetCredentials.
A test CA is made at start; DIR/bundle.pem holds the system roots plus that CA, DIR/hosts maps the
tenant's names to the peers. What each peer received is appended to DIR/idp.jsonl and DIR/cp.jsonl.
DIR/ready appears once both peers listen. The behaviour comes from DIR/config.json, re-read on every
request, so a test can change it between runs:
  {"directive": {...} | "directive_text": "...",     GetPolicy reply text
   "credentials": {"NAME": "value" | null},           GetCredentials table
   "credentials_text": "...",                         GetCredentials reply text, verbatim
   "cache_control": "max-age=300" | null,             reply metadata
   "policy_status": [code, "message"],                fail GetPolicy with a gRPC status
   "idp": {"status": 200, "body": "...", "location": "...", "expires_in": 3600,
           "hostile": "chunked-endless" | ...}}       one of peerkit.HOSTILE_REPLIES instead of a reply
"""

import argparse
import datetime
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from concurrent import futures
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import peerkit

import grpc
import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import protowire  # noqa: E402


def make_pki(directory, names_by_peer):
    """A CA and one leaf per peer; returns {peer: (cert_pem, key_pem)}."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "korvel local tenant test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    ca_pem = ca.public_bytes(serialization.Encoding.PEM)
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca_pem)
    system = b""
    if os.path.exists("/etc/ssl/certs/ca-certificates.crt"):
        with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
            system = f.read()
    with open(os.path.join(directory, "bundle.pem"), "wb") as f:
        f.write(system + b"\n" + ca_pem)
    leaves = {}
    for peer, names in names_by_peer.items():
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
                .issuer_name(ca_name).public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(minutes=5))
                .not_valid_after(now + datetime.timedelta(days=1))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), critical=False)
                .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .sign(ca_key, hashes.SHA256()))
        cert_pem = cert.public_bytes(serialization.Encoding.PEM)
        key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
        for suffix, data in (("cert.pem", cert_pem), ("key.pem", key_pem)):
            with open(os.path.join(directory, f"{peer}-{suffix}"), "wb") as f:
                f.write(data)
        leaves[peer] = (cert_pem, key_pem)
    return leaves


class Tenant:
    def __init__(self, directory, tenant, domain):
        self.dir = directory
        self.tenant = tenant
        self.domain = domain
        self.issuer = f"https://{tenant}.id.{domain}"
        self.jwt_key = os.urandom(32)
        self.lock = threading.Lock()

    def config(self):
        path = os.path.join(self.dir, "config.json")
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return json.load(f)

    def record(self, name, entry):
        with self.lock, open(os.path.join(self.dir, name), "a") as f:
            f.write(json.dumps(entry, sort_keys=True) + "\n")

    def access_token(self, client_id, expires_in):
        now = int(time.time())
        return jwt.encode({"iss": self.issuer, "sub": client_id, "iat": now, "exp": now + max(expires_in, 60)},
                          self.jwt_key, algorithm="HS256")


def idp_handler(tenant):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # The head and the body go out in two writes; without this the body waits for the client's
        # delayed acknowledgement (40 ms) and every run's wall time measures the peer.
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace")
            form = urllib.parse.parse_qs(body, keep_blank_values=True)
            entry = {"path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                     "body": body, "form": {k: v for k, v in form.items()}}
            tenant.record("idp.jsonl", entry)
            cfg = tenant.config().get("idp", {})
            if cfg.get("hostile"):
                peerkit.hostile_reply(self.wfile, cfg["hostile"], self.connection)
                self.close_connection = True
                return
            status = cfg.get("status", 200)
            reply = cfg.get("body")
            problems = []
            if self.path != "/connect/token":
                problems.append("path")
            if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
                problems.append("content-type")
            if form.get("grant_type") != ["client_credentials"]:
                problems.append("grant_type")
            try:
                attestation = json.loads(form.get("attestation", [""])[0])
                if attestation.get("version") != "1.0.0" or len(attestation) != 2:
                    problems.append("attestation")
            except ValueError:
                problems.append("attestation")
            if reply is None:
                if problems:
                    status, reply = 400, json.dumps({"error": "invalid_request: " + ",".join(problems)})
                elif status == 200:
                    expires_in = cfg.get("expires_in", 3600)
                    token = tenant.access_token(form["client_id"][0], expires_in)
                    reply = json.dumps({"access_token": token, "token_type": "Bearer",
                                        "expires_in": expires_in, "scope": "edge"})
                else:
                    reply = ""
            data = reply.encode()
            self.send_response(status)
            if cfg.get("location"):
                self.send_header("Location", cfg["location"])
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    return Handler


class ControlPlane(grpc.GenericRpcHandler):
    def __init__(self, tenant):
        self.tenant = tenant

    def service(self, details):
        method = details.method.rsplit("/", 1)[-1]
        if details.method == "/korvel.EdgeCommander/GetPolicy":
            return grpc.unary_unary_rpc_method_handler(lambda req, ctx: self.get_policy(req, ctx))
        if details.method == "/korvel.EdgeCommander/GetCredentials":
            return grpc.unary_unary_rpc_method_handler(lambda req, ctx: self.get_credentials(req, ctx))
        self.tenant.record("cp.jsonl", {"method": method, "unhandled": True})
        return None

    def _record(self, method, fields, ctx):
        metadata = [[k, v if isinstance(v, str) else v.decode("latin-1")] for k, v in ctx.invocation_metadata()]
        self.tenant.record("cp.jsonl", {"method": method, "fields": fields, "metadata": metadata})

    def _lifetime(self, cfg, ctx):
        cache_control = cfg.get("cache_control", "max-age=300")
        if cache_control is not None:
            ctx.send_initial_metadata([("cache-control", cache_control)])

    def get_policy(self, request, ctx):
        fields = protowire.decode_strings(request)
        self._record("GetPolicy", fields, ctx)
        cfg = self.tenant.config()
        if cfg.get("policy_status"):
            code, message = cfg["policy_status"]
            ctx.abort(grpc.StatusCode(next(s for s in grpc.StatusCode if s.value[0] == code)), message)
        text = cfg.get("directive_text")
        if text is None:
            text = json.dumps(cfg.get("directive", {}))
        self._lifetime(cfg, ctx)
        return protowire.encode_strings({1: text})

    def get_credentials(self, request, ctx):
        fields = protowire.decode_strings(request)
        self._record("GetCredentials", fields, ctx)
        cfg = self.tenant.config()
        text = cfg.get("credentials_text")
        if text is None:
            wanted = json.loads(fields.get("4", "{}")).get("credentials", [])
            table = cfg.get("credentials", {})
            text = json.dumps({"version": "1.0.0",
                               "credentials": [{"name": n, "value": table.get(n)} for n in wanted if n in table]})
        self._lifetime(cfg, ctx)
        return protowire.encode_strings({1: text})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--tenant", default="acme")
    ap.add_argument("--domain", default="korvel.test:8443", help="stack domain, with the peers' port")
    ap.add_argument("--idp-addr", default="127.0.0.2")
    ap.add_argument("--cp-addr", default="127.0.0.3")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    host_domain, _, port = args.domain.partition(":")
    port = int(port or 443)
    idp_name = f"{args.tenant}.id.{host_domain}"
    cp_name = f"{args.tenant}.ec.{host_domain}"
    leaves = make_pki(args.dir, {"idp": [idp_name], "cp": [cp_name]})
    with open(os.path.join(args.dir, "hosts"), "w") as f:
        f.write(f"127.0.0.1 localhost\n{args.idp_addr} {idp_name}\n{args.cp_addr} {cp_name}\n")

    tenant = Tenant(args.dir, args.tenant, args.domain)

    httpd = ThreadingHTTPServer((args.idp_addr, port), idp_handler(tenant))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(args.dir, "idp-cert.pem"), os.path.join(args.dir, "idp-key.pem"))
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[ControlPlane(tenant)])
    creds = grpc.ssl_server_credentials([(leaves["cp"][1], leaves["cp"][0])])
    if server.add_secure_port(f"{args.cp_addr}:{port}", creds) == 0:
        sys.exit(f"tenant: cannot listen on {args.cp_addr}:{port}")
    server.start()

    with open(os.path.join(args.dir, "ready"), "w") as f:
        f.write(str(os.getpid()))
    try:
        server.wait_for_termination()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
