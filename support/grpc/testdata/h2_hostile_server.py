"""A raw HTTP/2 peer over TLS on 127.0.0.1 that attacks the client's limits, for the transport tests.

Prints "PORT <n>". Behaviour by request path:
  /settings              200 with "x-max-header-list-size": the SETTINGS_MAX_HEADER_LIST_SIZE the client
                         advertised ("none" without one), a message echoing the request's, trailers
                         grpc-status 0
  /bomb/head/<n>         a reply head that ends the stream, whose block puts one 4000-byte field into the
                         HPACK table and then names it <n> times more by its index (one byte each): ~<n> x
                         4 KB decoded
  /bomb/trailers/<n>     the 200 head and one message, then trailers built the same way
  /big-head/<bytes>      a head of ":status: 200" and one field "x-pad" of <bytes> bytes: a block that
                         counts 79 + <bytes> under RFC 9113 (":status" 7 + 3 + 32, "x-pad" 5 + 32), trailers
  /flood/<kind>/<s>      for <s> seconds, or until the client goes away, as fast as the socket takes them:
                         kind "window": WINDOW_UPDATE frames (connection, increment 1), no reply head;
                         "window-after-head": the same after a 200 head; "unknown": frames of an
                         unknown type, which a client must ignore
The HPACK table stays in step with the client's: the 4000-byte field goes through this side's encoder.
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/peers"))
import peerkit  # noqa: E402

MAX_FRAME = 16384  # the client's SETTINGS_MAX_FRAME_SIZE is the default
BIG_FIELD = (b"x-big", b"a" * 4000)
FIRST_DYNAMIC_INDEX = 62  # RFC 7541: the newest entry of the dynamic table


def frame(msg):
    return b"\x00" + struct.pack(">I", len(msg)) + msg


def raw_frame(ftype, flags, sid, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def send_block(s, sid, fields, repeats, end_stream):
    """One header block of `fields` (the big one last, so it is the newest table entry), then `repeats`
    indexed references to it, as HEADERS and CONTINUATION frames."""
    block = s.conn.encoder.encode(fields + [BIG_FIELD])
    assert s.conn.encoder.header_table.dynamic_entries[0] == BIG_FIELD
    block += bytes([0x80 | FIRST_DYNAMIC_INDEX]) * repeats
    pieces = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)]
    out = b""
    for i, piece in enumerate(pieces):
        flags = (0x1 if i == 0 and end_stream else 0) | (0x4 if i == len(pieces) - 1 else 0)
        out += raw_frame(0x1 if i == 0 else 0x9, flags, sid, piece)
    s.flush()
    s.sock.sendall(out)


def flood(s, sid, kind, seconds, ok_head):
    if kind == "window-after-head":
        s.conn.send_headers(sid, ok_head)
        s.flush()
    one = raw_frame(0xFA, 0, 0, b"") if kind == "unknown" else raw_frame(0x8, 0, 0, struct.pack(">I", 1))
    blob = one * 8192
    until = time.time() + seconds
    while time.time() < until:
        s.sock.sendall(blob)  # fails once the client has gone


def handle(s, sid, headers, body):
    conn = s.conn
    path = dict(headers)[b":path"].decode()
    parts = path.split("/")
    ok_head = [(b":status", b"200"), (b"content-type", b"application/grpc")]
    done = [(b"grpc-status", b"0")]
    if path == "/settings":
        seen = conn.remote_settings.max_header_list_size
        s.send(sid, ok_head + [(b"x-max-header-list-size", str(seen if seen is not None else "none").encode())],
               frame(body[5:]), done)
    elif path.startswith("/bomb/head/"):
        send_block(s, sid, ok_head, int(parts[3]), end_stream=True)
    elif path.startswith("/bomb/trailers/"):
        conn.send_headers(sid, ok_head)
        conn.send_data(sid, frame(b"m"))
        send_block(s, sid, done, int(parts[3]), end_stream=True)
    elif path.startswith("/big-head/"):
        s.send(sid, [(b":status", b"200"), (b"x-pad", b"p" * int(parts[2]))], b"", done)
    elif path.startswith("/flood/"):
        flood(s, sid, parts[2], float(parts[3]), ok_head)
    else:
        s.send(sid, [(b":status", b"404")])


if __name__ == "__main__":
    sys.exit(peerkit.serve_h2(handle))
