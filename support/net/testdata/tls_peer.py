"""A TLS server on 127.0.0.1 with a chosen certificate, TLS 1.2 cipher list and highest version.

Prints "PORT <n>" once listening. Each connection gets the handshake, then "hello" and a close. One
JSON line per connection goes to --log: {"sni": the server name the client sent (null when none),
"ok": whether the handshake completed, "version", "cipher"}.
"""
import os
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/peers"))
import peerkit  # noqa: E402


def main():
    ap = peerkit.tls_arguments()
    ap.add_argument("--log", required=True)
    ap.add_argument("--ciphers", help="the TLS 1.2 suites, OpenSSL names")
    ap.add_argument("--max-tls", choices=["1.2", "1.3"], default="1.3")
    args = ap.parse_args()

    ctx = peerkit.server_context(args.cert, args.key)
    if args.ciphers:
        ctx.set_ciphers(args.ciphers)
    if args.max_tls == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    # The name is kept on the connection's own socket object.
    ctx.sni_callback = lambda sock, name, context: setattr(sock, "sni_seen", name)
    lock = threading.Lock()

    def serve(conn):
        entry = {"ok": False, "version": None, "cipher": None}
        tls = ctx.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        try:
            tls.do_handshake()
            entry.update(ok=True, version=tls.version(), cipher=tls.cipher()[0])
            tls.sendall(b"hello")
        except (ssl.SSLError, OSError):
            pass
        entry["sni"] = getattr(tls, "sni_seen", None)
        tls.close()
        with lock:
            peerkit.append_jsonl(args.log, entry)

    server = socket.create_server(("127.0.0.1", 0))
    peerkit.announce(server.getsockname()[1])
    while True:
        conn, _ = server.accept()
        conn.settimeout(10)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
