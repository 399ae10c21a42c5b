"""A raw HTTP/2 peer over TLS on 127.0.0.1 that answers gRPC calls the way no good server does.

Prints "PORT <n>". Behaviour by request path:
  /ok              200 with cache-control "max-age=1" and x-head, one message echoing the
                   request's message, trailers grpc-status 0, cache-control "max-age=2"
  /headers         as /ok, but the message is the JSON list of the request's header fields
  /503             503 without grpc-status, no body
  /html404         404 text/html with a small page
  /flag/<n>        200, a message prefix with compressed-flag <n>
  /oversize        200, a prefix announcing 4194305 bytes
  /exact           200, one message of exactly 4194304 bytes, trailers grpc-status 0
  /truncated       200, a prefix announcing 10 bytes followed by 3, trailers grpc-status 0
  /trailers-only-0 one header block with grpc-status 0 and END_STREAM
  /gzip            200 with grpc-encoding gzip and one message
  /gzip-unseen     200 with grpc-encoding "gz\x80ip" (a byte that is no visible text) and one message
  /hpack-resize    a reply head whose header block first sets the HPACK table to 8192 bytes, above
                   the client's limit of 4096
  /status-message  200, trailers grpc-status 13 and a percent-encoded grpc-message
  /bad-message     200, trailers grpc-status 3 and a grpc-message that is not UTF-8
  /silent          nothing at all
  /stall-head      the 200 head, then nothing
  /stall-message   the 200 head and one message, then nothing
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/peers"))
import peerkit  # noqa: E402


def frame(msg, flag=0):
    return bytes([flag]) + struct.pack(">I", len(msg)) + msg


def handle(s, sid, headers, body):
    conn = s.conn
    body = body[5:]  # the request message without its prefix
    path = dict(headers)[b":path"].decode()
    ok_head = [(b":status", b"200"), (b"content-type", b"application/grpc")]
    done = [(b"grpc-status", b"0")]
    if path == "/ok":
        s.send(sid, ok_head + [(b"cache-control", b"max-age=1"), (b"x-head", b"h")], frame(body),
               done + [(b"cache-control", b"max-age=2")])
    elif path == "/headers":
        fields = json.dumps([[k.decode(), v.decode()] for k, v in headers]).encode()
        s.send(sid, ok_head, frame(fields), done)
    elif path == "/503":
        s.send(sid, [(b":status", b"503"), (b"content-type", b"text/plain")])
    elif path == "/html404":
        s.send(sid, [(b":status", b"404"), (b"content-type", b"text/html")], b"<html><body>Not Found</body></html>")
    elif path.startswith("/flag/"):
        s.send(sid, ok_head, frame(b"x", int(path.split("/")[2])), done)
    elif path == "/oversize":
        s.send(sid, ok_head, b"\x00" + struct.pack(">I", 4194305), done)
    elif path == "/exact":
        s.send(sid, ok_head, frame(b"\x0a\xfe\xff\xff\x01" + b"p" * (4194304 - 5)), done)
    elif path == "/truncated":
        s.send(sid, ok_head, b"\x00" + struct.pack(">I", 10) + b"abc", done)
    elif path == "/trailers-only-0":
        conn.send_headers(sid, ok_head + [(b"grpc-status", b"0")], end_stream=True)
        s.flush()
    elif path == "/gzip":
        s.send(sid, ok_head + [(b"grpc-encoding", b"gzip")], frame(b""), done)
    elif path == "/gzip-unseen":
        s.send(sid, ok_head + [(b"grpc-encoding", b"gz\x80ip")], frame(b""), done)
    elif path == "/hpack-resize":
        # Written by hand: the encoder would never send it. Table size update to 8192, ":status: 200".
        block = b"\x3f\xe1\x3f\x88"
        s.flush()
        s.sock.sendall(struct.pack(">I", len(block))[1:] + b"\x01\x04" + struct.pack(">I", sid) + block)
    elif path == "/status-message":
        s.send(sid, ok_head, b"", [(b"grpc-status", b"13"), (b"grpc-message", b"broken%20%E2%9C%93 100%")])
    elif path == "/bad-message":
        s.send(sid, ok_head, b"", [(b"grpc-status", b"3"), (b"grpc-message", b"%FF")])
    elif path == "/silent":
        pass
    elif path == "/stall-head":
        conn.send_headers(sid, ok_head)
        s.flush()
    elif path == "/stall-message":
        conn.send_headers(sid, ok_head)
        conn.send_data(sid, frame(body))
        s.flush()
    else:
        s.send(sid, [(b":status", b"404")])


if __name__ == "__main__":
    sys.exit(peerkit.serve_h2(handle))
