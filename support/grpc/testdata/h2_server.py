"""A TLS HTTP/2 test server on 127.0.0.1 for the transport tests.

Prints "PORT <n>" once listening. Behaviour by request path:
  /echo           200, body = request body, header "x-request-headers" = JSON of the request's
                  header list (pseudo-headers included), trailers grpc-status 0 and x-trailer
  /echo-then-goaway  as /echo, then 50 ms later GOAWAY (NO_ERROR) and the end of the connection
  /stream/<n>     200, then n DATA frames "chunk-<i>" sent one by one, then trailers
  /big/<n>        200, n bytes of 'x' (flow control), trailers
  /never          no reply at all
  /slow-head/<ms> the head after <ms> milliseconds, then as /echo
  /rst/<code>     RST_STREAM with <code>
  /trailers-only  one header block with END_STREAM (grpc-status 7)
  /goaway         GOAWAY(ENHANCE_YOUR_CALM), then close
  /drop           the TCP connection is closed at once
With --alpn http/1.1 the server offers no h2 and answers nothing; with --alpn none it offers no
protocol at all and speaks HTTP/2 all the same.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/peers"))
import peerkit  # noqa: E402


def reply_echo(s, sid, headers, body):
    hdrs = [(b":status", b"200"), (b"content-type", b"application/grpc"),
            (b"x-request-headers", json.dumps([[k.decode(), v.decode()] for k, v in headers]).encode())]
    s.send(sid, hdrs, body, [(b"grpc-status", b"0"), (b"x-trailer", b"t")])


def handle(s, sid, headers, body):
    conn = s.conn
    path = dict(headers)[b":path"].decode()
    if path == "/echo":
        reply_echo(s, sid, headers, body)
    elif path == "/echo-then-goaway":
        reply_echo(s, sid, headers, body)

        def go_away():
            conn.close_connection()
            s.flush()
            raise EOFError()
        s.later(0.05, go_away)
    elif path.startswith("/stream/"):
        n = int(path.split("/")[2])
        conn.send_headers(sid, [(b":status", b"200")])
        s.flush()

        def chunk(i):
            if i < n:
                conn.send_data(sid, f"chunk-{i}".encode())
                s.flush()
                s.later(0.02, lambda: chunk(i + 1))
            else:
                conn.send_headers(sid, [(b"grpc-status", b"0")], end_stream=True)
                s.flush()
        chunk(0)
    elif path.startswith("/big/"):
        s.send(sid, [(b":status", b"200")], b"x" * int(path.split("/")[2]), [(b"grpc-status", b"0")])
    elif path == "/never":
        pass
    elif path.startswith("/slow-head/"):
        s.later(int(path.split("/")[2]) / 1000.0, lambda: reply_echo(s, sid, headers, body))
    elif path.startswith("/rst/"):
        conn.reset_stream(sid, error_code=int(path.split("/")[2]))
        s.flush()
    elif path == "/trailers-only":
        conn.send_headers(sid, [(b":status", b"200"), (b"grpc-status", b"7"), (b"grpc-message", b"no")],
                          end_stream=True)
        s.flush()
    elif path == "/goaway":
        conn.close_connection(error_code=11)
        s.flush()
        raise EOFError()
    elif path == "/drop":
        raise EOFError()
    else:
        conn.send_headers(sid, [(b":status", b"404")], end_stream=True)
        s.flush()


def main():
    ap = peerkit.tls_arguments()
    ap.add_argument("--alpn", default="h2")
    ap.add_argument("--host", default="127.0.0.1")
    args = ap.parse_args()

    def serve(tls):
        if args.alpn != "none" and tls.selected_alpn_protocol() != "h2":
            time.sleep(0.2)
            tls.close()
            return
        peerkit.H2Session(tls).run(handle)
    peerkit.serve_tls_connections(peerkit.server_context(args.cert, args.key, None if args.alpn == "none" else [args.alpn]), serve, args.host,
                                  backlog=64)


if __name__ == "__main__":
    sys.exit(main())
