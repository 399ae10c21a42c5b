#!/usr/bin/python3
"""A control plane that goes away: every gRPC call is answered with a trailers-only status (UNAVAILABLE
"going away"), and right after it the connection ends with GOAWAY (NO_ERROR) and a close, as a server
shutting down does. The client's process then exits just as the GOAWAY and the close arrive, its
connection still open. --delay-ms spreads the GOAWAY over 0 to that many milliseconds after the reply, so that runs
meet the exit at different moments.

Prints "PORT <n>" once it listens on --host:--port with --cert/--key.
"""
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit  # noqa: E402


def main():
    ap = peerkit.tls_arguments()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--delay-ms", type=float, default=2.0)
    args = ap.parse_args()

    def handle(s, sid, headers, body):
        s.conn.send_headers(sid, [(b":status", b"200"), (b"content-type", b"application/grpc"),
                                  (b"grpc-status", b"14"), (b"grpc-message", b"going away")], end_stream=True)
        s.flush()
        time.sleep(random.uniform(0, args.delay_ms) / 1000.0)
        s.conn.close_connection()
        s.flush()
        raise EOFError()

    ctx = peerkit.server_context(args.cert, args.key, ["h2"])
    peerkit.serve_tls_connections(ctx, lambda tls: peerkit.H2Session(tls).run(handle), args.host, port=args.port)


if __name__ == "__main__":
    sys.exit(main())
