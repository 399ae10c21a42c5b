"""credentials get against an identity provider (and a proxy) that does the worst an HTTP/1.1 peer can."""
import socket
import socketserver
import threading
import time

import pytest

from conftest import IDP_URL
from test_credentials_get import DIRECTIVE, get_args

SEND_FAILURE = ("Error when sending OIDC client credentials request: error sending request for url "
                f"({IDP_URL}/connect/token); ")
FRAMING = "error reading response body: a chunk line or the trailers of the reply are larger than 65536 bytes"


@pytest.mark.parametrize("mode,text", [
    ("close-at-once", SEND_FAILURE + "connection closed before the reply head arrived"),
    ("close-after-continue", SEND_FAILURE + "connection closed before the reply head arrived"),
    ("reset-at-once", SEND_FAILURE + "connection closed before the reply head arrived; "
                                     "Connection reset by peer (os error 104)"),
])
def test_identity_provider_that_never_replies_is_a_send_failure(tenant, mode, text):
    tenant.configure(idp={"hostile": mode})
    start = time.monotonic()
    assert tenant.run(get_args()) == (1, "", text + "\n")
    assert time.monotonic() - start < 5
    assert len(tenant.idp_requests()) == 1
    assert tenant.cp_requests() == []


@pytest.mark.parametrize("mode,text", [
    ("chunk-extension-endless", FRAMING),
    ("chunk-size-endless", FRAMING),
    ("trailers-endless", FRAMING),
    ("continue-endless", "error reading response head: the reply head is larger than 65536 bytes"),
])
def test_endless_framing_from_the_identity_provider_ends_at_the_head_limit(tenant, mode, text):
    # The same run against a plain refusal is the baseline (a sanitizer build starts far higher).
    tenant.configure(idp={"status": 400, "body": '{"error":"no"}'})
    _, _, _, baseline_mib = tenant.run_measured(get_args())
    tenant.configure(idp={"hostile": mode})
    start = time.monotonic()
    rc, out, err, peak_mib = tenant.run_measured(get_args())
    took = time.monotonic() - start
    assert (rc, out, err) == (1, "", text + "\n")
    assert peak_mib - baseline_mib < 48, f"peak RSS {peak_mib:.1f} MiB against {baseline_mib:.1f} MiB"
    assert took < 5, f"{took:.1f} s"
    assert tenant.cp_requests() == []


def pump(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class TunnelHandler(socketserver.StreamRequestHandler):
    def handle(self):
        head = b""
        while (line := self.rfile.readline()) not in (b"\r\n", b""):
            head += line
        self.server.heads.append((head + b"\r\n").decode("latin-1"))
        host, _, port = head.split(b" ")[1].decode().rpartition(":")
        with socket.create_connection((host, int(port)), timeout=10) as upstream:
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            back = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
            back.start()
            pump(self.connection, upstream)
            back.join(10)


class TunnelProxy(socketserver.ThreadingTCPServer):
    """A CONNECT proxy on 127.0.0.6 that records each request head and tunnels to the address it
    names (resolved through the namespace's hosts file)."""
    daemon_threads = True

    def __init__(self):
        self.heads = []
        super().__init__(("127.0.0.6", 0), TunnelHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.shutdown()
        self.server_close()


@pytest.mark.parametrize("scheme", ["https", "socks5"])
def test_https_and_socks_proxy_settings_get_no_credentials(tenant, scheme):
    tenant.configure(directive=DIRECTIVE, credentials={"TOKEN": "p"})
    proxy = TunnelProxy()
    try:
        rc, out, err = tenant.run(get_args(), {"HTTPS_PROXY": f"{scheme}://user:s3cret@127.0.0.6:{proxy.port}"})
    finally:
        proxy.stop()
    assert (rc, out, err) == (0, "$env:TOKEN='p';", "")
    # Both tunnels (identity provider and control plane) as plain CONNECT, neither with the credentials.
    assert sorted(proxy.heads) == [f"CONNECT acme.{part}.korvel.test:8443 HTTP/1.1\r\n"
                                   f"Host: acme.{part}.korvel.test:8443\r\n\r\n" for part in ("ec", "id")]
