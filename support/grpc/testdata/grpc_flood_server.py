"""A raw HTTP/2 peer over TLS on 127.0.0.1 that answers every call with a flood of small messages,
as fast as the client's flow-control window lets it.

Prints "PORT <n>". Each message is the 8-byte big-endian number of the message, counted from 0.
Behaviour by request path:
  /flood       200, then messages without end, until the client resets the stream or goes away
  /flood/<n>   200, then messages 0 to n-1, then trailers grpc-status 0
"""
import os
import select
import ssl
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/peers"))
import peerkit  # noqa: E402

BATCH = 1024  # messages made at a time
PACK = struct.Struct(">" + "BIQ" * BATCH)


def messages(first):
    values = []
    for i in range(first, first + BATCH):
        values += (0, 8, i)
    return PACK.pack(*values)


class Flood:
    def __init__(self, count):
        self.count = count  # None: no end
        self.next = 0
        self.buf = b""

    def take(self, n):
        while len(self.buf) < n and (self.count is None or self.next < self.count):
            block = messages(self.next)
            if self.count is not None and self.next + BATCH > self.count:
                block = block[:13 * (self.count - self.next)]
            self.next += BATCH
            self.buf += block
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def done(self):
        return not self.buf and self.count is not None and self.next >= self.count


def serve(tls):
    import h2.config
    import h2.connection
    import h2.events
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False, header_encoding=None))
    floods = {}
    paths = {}
    try:
        conn.initiate_connection()
        tls.sendall(conn.data_to_send())
        while True:
            sendable = any(conn.local_flow_control_window(sid) > 0 for sid in floods)
            if tls.pending() or select.select([tls], [], [], 0 if sendable else 1.0)[0]:
                data = tls.recv(65536)
                if not data:
                    break
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.RequestReceived):
                        paths[ev.stream_id] = dict(ev.headers)[b":path"].decode()
                    elif isinstance(ev, h2.events.DataReceived):
                        conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id in paths:
                        parts = paths.pop(ev.stream_id).split("/")
                        conn.send_headers(ev.stream_id, [(b":status", b"200"), (b"content-type", b"application/grpc")])
                        floods[ev.stream_id] = Flood(int(parts[2]) if len(parts) > 2 else None)
                    elif isinstance(ev, h2.events.StreamReset):
                        floods.pop(ev.stream_id, None)
                    elif isinstance(ev, h2.events.ConnectionTerminated):
                        return
            for sid in list(floods):
                flood = floods[sid]
                window = conn.local_flow_control_window(sid)
                while window > 0 and not flood.done():
                    chunk = flood.take(min(window, conn.max_outbound_frame_size))
                    conn.send_data(sid, chunk)
                    window -= len(chunk)
                if flood.done():
                    conn.send_headers(sid, [(b"grpc-status", b"0")], end_stream=True)
                    del floods[sid]
            out = conn.data_to_send()
            if out:
                tls.sendall(out)
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        try:
            tls.close()
        except OSError:
            pass


def main():
    args = peerkit.tls_arguments().parse_args()
    peerkit.serve_tls_connections(peerkit.server_context(args.cert, args.key, ["h2"]), serve)


if __name__ == "__main__":
    sys.exit(main())
