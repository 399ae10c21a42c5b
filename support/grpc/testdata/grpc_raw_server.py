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
  /status-message  200, trailers grpc-status 13 and a percent-encoded grpc-message
  /bad-message     200, trailers grpc-status 3 and a grpc-message that is not UTF-8
  /silent          nothing at all
  /stall-head      the 200 head, then nothing
  /stall-message   the 200 head and one message, then nothing
"""
import argparse
import json
import select
import socket
import ssl
import struct
import sys
import threading

import h2.config
import h2.connection
import h2.events


def frame(msg, flag=0):
    return bytes([flag]) + struct.pack(">I", len(msg)) + msg


def serve_conn(tls_sock):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False, header_encoding=None))
    conn.initiate_connection()
    tls_sock.sendall(conn.data_to_send())
    pending = {}  # stream id -> [bytes left, trailers]

    def flush():
        data = conn.data_to_send()
        if data:
            tls_sock.sendall(data)

    def push_pending():
        for sid in list(pending):
            data, trailers = pending[sid]
            while data:
                try:
                    window = conn.local_flow_control_window(sid)
                except Exception:
                    pending.pop(sid, None)
                    break
                n = min(window, conn.max_outbound_frame_size, len(data))
                if n <= 0:
                    break
                conn.send_data(sid, data[:n])
                data = data[n:]
            if sid not in pending:
                continue
            if data:
                pending[sid][0] = data
            else:
                if trailers is None:
                    conn.end_stream(sid)
                else:
                    conn.send_headers(sid, trailers, end_stream=True)
                pending.pop(sid)
        flush()

    def send(sid, head, body=b"", trailers=None):
        conn.send_headers(sid, head)
        pending[sid] = [body, trailers]
        push_pending()

    def handle(sid, headers, body):
        path = dict(headers)[b":path"].decode()
        ok_head = [(b":status", b"200"), (b"content-type", b"application/grpc")]
        done = [(b"grpc-status", b"0")]
        if path == "/ok":
            send(sid, ok_head + [(b"cache-control", b"max-age=1"), (b"x-head", b"h")], frame(body),
                 done + [(b"cache-control", b"max-age=2")])
        elif path == "/headers":
            fields = json.dumps([[k.decode(), v.decode()] for k, v in headers]).encode()
            send(sid, ok_head, frame(fields), done)
        elif path == "/503":
            send(sid, [(b":status", b"503"), (b"content-type", b"text/plain")])
        elif path == "/html404":
            send(sid, [(b":status", b"404"), (b"content-type", b"text/html")], b"<html><body>Not Found</body></html>")
        elif path.startswith("/flag/"):
            send(sid, ok_head, frame(b"x", int(path.split("/")[2])), done)
        elif path == "/oversize":
            send(sid, ok_head, b"\x00" + struct.pack(">I", 4194305), done)
        elif path == "/exact":
            send(sid, ok_head, frame(b"\x0a\xfe\xff\xff\x01" + b"p" * (4194304 - 5)), done)
        elif path == "/truncated":
            send(sid, ok_head, b"\x00" + struct.pack(">I", 10) + b"abc", done)
        elif path == "/trailers-only-0":
            conn.send_headers(sid, ok_head + [(b"grpc-status", b"0")], end_stream=True)
            flush()
        elif path == "/gzip":
            send(sid, ok_head + [(b"grpc-encoding", b"gzip")], frame(b""), done)
        elif path == "/status-message":
            send(sid, ok_head, b"", [(b"grpc-status", b"13"), (b"grpc-message", b"broken%20%E2%9C%93 100%")])
        elif path == "/bad-message":
            send(sid, ok_head, b"", [(b"grpc-status", b"3"), (b"grpc-message", b"%FF")])
        elif path == "/silent":
            pass
        elif path == "/stall-head":
            conn.send_headers(sid, ok_head)
            flush()
        elif path == "/stall-message":
            conn.send_headers(sid, ok_head)
            conn.send_data(sid, frame(body))
            flush()
        else:
            send(sid, [(b":status", b"404")])

    requests = {}
    bodies = {}
    try:
        while True:
            if tls_sock.pending() == 0:
                r, _, _ = select.select([tls_sock], [], [], 0.5)
                if not r:
                    continue
            data = tls_sock.recv(65536)
            if not data:
                break
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    requests[ev.stream_id] = ev.headers
                    bodies[ev.stream_id] = b""
                elif isinstance(ev, h2.events.DataReceived):
                    bodies[ev.stream_id] = bodies.get(ev.stream_id, b"") + ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    if ev.stream_id in requests:
                        body = bodies.pop(ev.stream_id)
                        handle(ev.stream_id, requests.pop(ev.stream_id), body[5:])
                elif isinstance(ev, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
                    push_pending()
                elif isinstance(ev, h2.events.StreamReset):
                    pending.pop(ev.stream_id, None)
            flush()
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        try:
            tls_sock.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["h2"])
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(16)
    print(f"PORT {lsock.getsockname()[1]}", flush=True)
    while True:
        raw, _ = lsock.accept()
        try:
            raw.settimeout(10)
            tls = ctx.wrap_socket(raw, server_side=True)
            tls.settimeout(None)
        except (ssl.SSLError, OSError):
            raw.close()
            continue
        threading.Thread(target=serve_conn, args=(tls,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
