"""A gRPC test server (python3-grpcio) over TLS on 127.0.0.1, raw bytes in and out.

Prints "PORT <n>". Method /test.Echo/Unary answers "echo:" + the request bytes, with the
initial metadata x-seen-authorization (the request's authorization value) and the trailing
metadata x-done: yes. Method /test.Echo/Fail aborts with NOT_FOUND and "no such thing".
"""
import argparse
import sys
import time
from concurrent import futures

import grpc


def unary(request, context):
    md = dict(context.invocation_metadata())
    context.send_initial_metadata((("x-seen-authorization", md.get("authorization", "")),))
    context.set_trailing_metadata((("x-done", "yes"),))
    return b"echo:" + request


def failing(request, context):
    context.abort(grpc.StatusCode.NOT_FOUND, "no such thing")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()
    handler = grpc.method_handlers_generic_handler("test.Echo", {
        "Unary": grpc.unary_unary_rpc_method_handler(unary),
        "Fail": grpc.unary_unary_rpc_method_handler(failing),
    })
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((handler,))
    with open(args.key, "rb") as f:
        key = f.read()
    with open(args.cert, "rb") as f:
        cert = f.read()
    port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key, cert)]))
    server.start()
    print(f"PORT {port}", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
