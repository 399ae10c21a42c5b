"""A TLS HTTP/2 test server on 127.0.0.1 for the transport tests.

Prints "PORT <n>" once listening. Behaviour by request path:
  /echo           200, body = request body, header "x-request-headers" = JSON of the request's
                  header list (pseudo-headers included), trailers grpc-status 0 and x-trailer
  /stream/<n>     200, then n DATA frames "chunk-<i>" sent one by one, then trailers
  /big/<n>        200, n bytes of 'x' (flow control), trailers
  /never          no reply at all
  /slow-head/<ms> the head after <ms> milliseconds, then as /echo
  /rst/<code>     RST_STREAM with <code>
  /trailers-only  one header block with END_STREAM (grpc-status 7)
  /goaway         GOAWAY(ENHANCE_YOUR_CALM), then close
  /drop           the TCP connection is closed at once
With --alpn http/1.1 the server offers no h2 and answers nothing.
"""
import argparse
import json
import select
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events


def serve_conn(tls_sock):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False, header_encoding=None))
    bodies = {}
    pending = {}      # stream id -> [remaining bytes, trailers]
    timers = []       # (when, fn)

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
            else:
                if sid in pending:
                    conn.send_headers(sid, trailers, end_stream=True)
                    pending.pop(sid, None)
                continue
            if sid in pending:
                pending[sid][0] = data
        flush()

    def reply_echo(sid, headers, body):
        hdrs = [(b":status", b"200"), (b"content-type", b"application/grpc"),
                (b"x-request-headers", json.dumps([[k.decode(), v.decode()] for k, v in headers]).encode())]
        conn.send_headers(sid, hdrs)
        pending[sid] = [body, [(b"grpc-status", b"0"), (b"x-trailer", b"t")]]
        push_pending()

    def handle(sid, headers, body):
        path = dict(headers)[b":path"].decode()
        if path == "/echo":
            reply_echo(sid, headers, body)
        elif path.startswith("/stream/"):
            n = int(path.split("/")[2])
            conn.send_headers(sid, [(b":status", b"200")])
            flush()

            def chunk(i):
                if i < n:
                    conn.send_data(sid, f"chunk-{i}".encode())
                    flush()
                    timers.append((time.time() + 0.02, lambda: chunk(i + 1)))
                else:
                    conn.send_headers(sid, [(b"grpc-status", b"0")], end_stream=True)
                    flush()
            chunk(0)
        elif path.startswith("/big/"):
            n = int(path.split("/")[2])
            conn.send_headers(sid, [(b":status", b"200")])
            pending[sid] = [b"x" * n, [(b"grpc-status", b"0")]]
            push_pending()
        elif path == "/never":
            pass
        elif path.startswith("/slow-head/"):
            ms = int(path.split("/")[2])
            timers.append((time.time() + ms / 1000.0, lambda: reply_echo(sid, headers, body)))
        elif path.startswith("/rst/"):
            conn.reset_stream(sid, error_code=int(path.split("/")[2]))
            flush()
        elif path == "/trailers-only":
            conn.send_headers(sid, [(b":status", b"200"), (b"grpc-status", b"7"), (b"grpc-message", b"no")],
                              end_stream=True)
            flush()
        elif path == "/goaway":
            conn.close_connection(error_code=11)
            flush()
            raise EOFError()
        elif path == "/drop":
            raise EOFError()
        else:
            conn.send_headers(sid, [(b":status", b"404")], end_stream=True)
            flush()

    requests = {}
    try:
        conn.initiate_connection()
        tls_sock.sendall(conn.data_to_send())
        while True:
            now = time.time()
            due = [t for t in timers if t[0] <= now]
            for t in due:
                timers.remove(t)
                t[1]()
            wait = 0.5 if not timers else max(0.0, min(t[0] for t in timers) - now)
            if tls_sock.pending() == 0:
                r, _, _ = select.select([tls_sock], [], [], wait)
                if not r:
                    continue
            data = tls_sock.recv(65536)
            if not data:
                break
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    requests[ev.stream_id] = ev.headers
                    bodies[ev.stream_id] = b""
                    if ev.stream_ended:
                        handle(ev.stream_id, requests.pop(ev.stream_id), bodies.pop(ev.stream_id))
                elif isinstance(ev, h2.events.DataReceived):
                    bodies[ev.stream_id] = bodies.get(ev.stream_id, b"") + ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    if ev.stream_ended and ev.stream_id in requests:
                        handle(ev.stream_id, requests.pop(ev.stream_id), bodies.pop(ev.stream_id))
                elif isinstance(ev, h2.events.StreamEnded):
                    if ev.stream_id in requests:
                        handle(ev.stream_id, requests.pop(ev.stream_id), bodies.pop(ev.stream_id))
                elif isinstance(ev, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
                    push_pending()
                elif isinstance(ev, h2.events.StreamReset):
                    pending.pop(ev.stream_id, None)
            flush()
    except EOFError:
        # Close our side only, then read until the client closes: no reset reaches it.
        try:
            tls_sock.shutdown(socket.SHUT_WR)
            while tls_sock.recv(65536):
                pass
        except (ssl.SSLError, OSError):
            pass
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
    ap.add_argument("--alpn", default="h2")
    ap.add_argument("--host", default="127.0.0.1")
    args = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols([args.alpn])
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    lsock = socket.socket(family, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((args.host, 0))
    lsock.listen(64)
    print(f"PORT {lsock.getsockname()[1]}", flush=True)
    while True:
        raw, _ = lsock.accept()
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def run(raw=raw):
            try:
                raw.settimeout(10)
                tls = ctx.wrap_socket(raw, server_side=True)
                tls.settimeout(None)
            except (ssl.SSLError, OSError):
                raw.close()
                return
            if tls.selected_alpn_protocol() != "h2":
                time.sleep(0.2)
                tls.close()
                return
            serve_conn(tls)
        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
