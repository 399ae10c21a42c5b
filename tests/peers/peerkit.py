"""What the loopback test peers have in common.

Every peer prints "PORT <n>" on stdout once it listens; that line is what the tests wait for.
Here: quiet HTTP/1.1 handlers and their serve loop, TLS contexts from certificate files, the accept
loop for raw HTTP/2 over TLS with a flow-controlled session, and the gRPC serve loop.

Peers run as files (/usr/bin/python3 PATH), so each puts this folder on sys.path from its own place:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/peers"))
"""
import argparse
import http.server
import json
import os
import select
import socket
import ssl
import struct
import threading
import time


def announce(port):
    print(f"PORT {port}", flush=True)


def server_context(cert, key, alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def tls_arguments():
    """A parser with the required --cert and --key of the TLS peers."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    return ap


def http_arguments():
    """A parser with the optional --tls CERT KEY and --log FILE of the HTTP peers."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--log")
    return ap


def append_jsonl(path, entry):
    with open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def read_json(path):
    with open(path) as f:
        return json.load(f)


def forever():
    while True:
        time.sleep(3600)


class QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # a reply's head and body are two writes: no delayed-ACK stall

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length else b""

    def header_list(self):
        return [[k, v] for k, v in self.headers.items()]

    def reply(self, status, body=b"", headers=(), bare=False):
        """Head, Content-Length and body (none to HEAD). `bare` leaves out the Server and Date headers."""
        try:
            if bare:
                self.send_response_only(status)
            else:
                self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up waiting


HOSTILE_REPLIES = ("chunked-endless", "length-200mb", "header-line-8mib", "headers-endless", "drip", "silent",
                   "chunk-extension-endless", "chunk-size-endless", "trailers-endless", "continue-endless",
                   "close-at-once", "close-after-continue", "reset-at-once", "reset-after-continue")


def hostile_reply(wfile, mode, sock=None):
    """Answers as a peer that tries to exhaust the client: an endless chunked body, a 200 MB body,
    an 8 MiB header line, endless header lines, a reply one byte a second, or nothing at all; an
    endless chunk extension, chunk-size line or trailer block; endless 100 Continue heads. Or it ends
    the connection (closed, or reset through `sock`) before any reply, or after one 100 Continue.
    Ends when the client goes away."""
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    chunked = head + b"Transfer-Encoding: chunked\r\n\r\n"
    endless = {"chunk-extension-endless": (chunked + b"5;x=", b"a"),
               "chunk-size-endless": (chunked, b"0"),
               "trailers-endless": (chunked + b"5\r\nhello\r\n0\r\n", b"X-Trailer: more\r\n"),
               "continue-endless": (b"", b"HTTP/1.1 100 Continue\r\n\r\n")}
    try:
        if mode == "chunked-endless":
            wfile.write(chunked)
            chunk = b"400\r\n" + b"x" * 1024 + b"\r\n"
            while True:
                wfile.write(chunk * 64)
        elif mode in endless:
            first, unit = endless[mode]
            wfile.write(first)
            block = unit * (65536 // len(unit))
            while True:
                wfile.write(block)
        elif mode == "length-200mb":
            wfile.write(head + b"Content-Length: 200000000\r\n\r\n")
            block = b"0" * 65536
            for _ in range(200000000 // len(block)):
                wfile.write(block)
        elif mode == "header-line-8mib":
            wfile.write(head + b"X-Big: " + b"a" * (8 << 20) + b"\r\n\r\n")
        elif mode == "headers-endless":
            wfile.write(head)
            while True:
                wfile.write(b"X-More: more\r\n" * 1024)
        elif mode == "drip":
            for byte in head + b"Content-Length: 2\r\n\r\n{}":
                wfile.write(bytes([byte]))
                wfile.flush()
                time.sleep(1)
        elif mode == "silent":
            time.sleep(120)
        elif mode.endswith("-after-continue"):
            wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        wfile.flush()
        if mode.startswith("reset-") and sock is not None:
            # A close with a zero linger time sends a reset instead of the end of the stream.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            os.close(sock.detach())
    except (BrokenPipeError, ConnectionResetError, OSError):
        pass  # the client gave up, as it should


def serve_http(handler, address="127.0.0.1", port=0, tls=None):
    """Serves `handler`, a thread per connection, with TLS when `tls` is (cert, key). Does not return."""
    server = http.server.ThreadingHTTPServer((address, port), handler)
    if tls:
        server.socket = server_context(*tls).wrap_socket(server.socket, server_side=True)
    announce(server.server_address[1])
    server.serve_forever()


def serve_grpc(service, methods, cert, key, workers=4):
    """Serves the method handlers `methods` of `service` over TLS on 127.0.0.1. Does not return."""
    from concurrent import futures

    import grpc
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=workers))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(service, methods),))
    with open(key, "rb") as f:
        key_pem = f.read()
    with open(cert, "rb") as f:
        cert_pem = f.read()
    port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key_pem, cert_pem)]))
    server.start()
    announce(port)
    forever()


def serve_tls_connections(ctx, serve, host="127.0.0.1", backlog=16, port=0):
    """Accepts on `host` (and `port`, a free one when 0) and hands each connection, after its TLS
    handshake in a thread of its own, to serve(tls_socket). A failed handshake only closes that
    connection. Does not return."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    lsock = socket.socket(family, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((host, port))
    lsock.listen(backlog)
    announce(lsock.getsockname()[1])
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
            serve(tls)
        threading.Thread(target=run, daemon=True).start()


def serve_h2(handle):
    """The main of a raw HTTP/2 peer: --cert and --key from the command line, ALPN h2, each
    connection an H2Session run with `handle`. Does not return."""
    args = tls_arguments().parse_args()
    serve_tls_connections(server_context(args.cert, args.key, ["h2"]), lambda tls: H2Session(tls).run(handle))


class H2Session:
    """The server side of one HTTP/2 connection. run(handle) calls handle(session, stream id, headers,
    body) once a request's stream ends; bodies sent with send() wait for the peer's flow-control window.
    A handler raising EOFError ends the connection gently: our side closes, the client's is read out."""

    def __init__(self, sock):
        import h2.config
        import h2.connection
        self.sock = sock
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False,
                                                                                header_encoding=None))
        self.pending = {}  # stream id -> [bytes left, trailers or None]
        self.timers = []   # (when, fn)

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def push_pending(self):
        for sid in list(self.pending):
            data, trailers = self.pending[sid]
            while data:
                try:
                    window = self.conn.local_flow_control_window(sid)
                except Exception:
                    self.pending.pop(sid, None)
                    break
                n = min(window, self.conn.max_outbound_frame_size, len(data))
                if n <= 0:
                    break
                self.conn.send_data(sid, data[:n])
                data = data[n:]
            if sid not in self.pending:
                continue
            if data:
                self.pending[sid][0] = data
            else:
                if trailers is None:
                    self.conn.end_stream(sid)
                else:
                    self.conn.send_headers(sid, trailers, end_stream=True)
                self.pending.pop(sid)
        self.flush()

    def send(self, sid, head, body=b"", trailers=None):
        """The head, then `body`, then `trailers` (or a bare end of stream)."""
        self.conn.send_headers(sid, head)
        self.pending[sid] = [body, trailers]
        self.push_pending()

    def later(self, seconds, fn):
        self.timers.append((time.time() + seconds, fn))

    def run(self, handle):
        import h2.events
        requests = {}
        bodies = {}
        try:
            self.conn.initiate_connection()
            self.flush()
            while True:
                now = time.time()
                for t in [t for t in self.timers if t[0] <= now]:
                    self.timers.remove(t)
                    t[1]()
                wait = 0.5 if not self.timers else max(0.0, min(t[0] for t in self.timers) - now)
                if self.sock.pending() == 0:
                    r, _, _ = select.select([self.sock], [], [], wait)
                    if not r:
                        continue
                data = self.sock.recv(65536)
                if not data:
                    break
                for ev in self.conn.receive_data(data):
                    if isinstance(ev, h2.events.RequestReceived):
                        requests[ev.stream_id] = ev.headers
                        bodies[ev.stream_id] = b""
                    elif isinstance(ev, h2.events.DataReceived):
                        bodies[ev.stream_id] = bodies.get(ev.stream_id, b"") + ev.data
                        self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, h2.events.StreamEnded):
                        if ev.stream_id in requests:
                            handle(self, ev.stream_id, requests.pop(ev.stream_id), bodies.pop(ev.stream_id))
                    elif isinstance(ev, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
                        self.push_pending()
                    elif isinstance(ev, h2.events.StreamReset):
                        self.pending.pop(ev.stream_id, None)
                self.flush()
        except EOFError:
            # Close our side only, then read until the client closes: no reset reaches it.
            try:
                self.sock.shutdown(socket.SHUT_WR)
                while self.sock.recv(65536):
                    pass
            except (ssl.SSLError, OSError):
                pass
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass
