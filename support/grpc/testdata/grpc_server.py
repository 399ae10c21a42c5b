"""A gRPC test server (python3-grpcio) over TLS on 127.0.0.1, raw bytes in and out.

Prints "PORT <n>". Method /test.Echo/Unary answers "echo:" + the request bytes, with the
initial metadata x-seen-authorization (the request's authorization value) and the trailing
metadata x-done: yes. Method /test.Echo/Fail aborts with NOT_FOUND and "no such thing".
"""
import os
import sys

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/peers"))
import peerkit  # noqa: E402


def unary(request, context):
    md = dict(context.invocation_metadata())
    context.send_initial_metadata((("x-seen-authorization", md.get("authorization", "")),))
    context.set_trailing_metadata((("x-done", "yes"),))
    return b"echo:" + request


def failing(request, context):
    context.abort(grpc.StatusCode.NOT_FOUND, "no such thing")


def main():
    args = peerkit.tls_arguments().parse_args()
    peerkit.serve_grpc("test.Echo", {
        "Unary": grpc.unary_unary_rpc_method_handler(unary),
        "Fail": grpc.unary_unary_rpc_method_handler(failing),
    }, args.cert, args.key)


if __name__ == "__main__":
    sys.exit(main())
