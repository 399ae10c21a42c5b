"""A korvel.EdgeCommander server on python3-grpcio over TLS on 127.0.0.1, for the client's tests.

Prints "PORT <n>". The messages are built from a schema made here with the protobuf library, so
the client's encoding is checked by an independent implementation. What a method does is chosen
by the request's first text field (client_request, or agent_assessment / events):
  GetPolicy / GetCredentials / GetCertificate:
    "ok"            reply with a text naming every request field, initial metadata
                    cache-control "public, max-age=300" and x-head, trailing metadata x-trailer
    "both"          cache-control in the initial ("max-age=1") and trailing ("max-age=2") metadata
    "status:<c>:<m>" abort with code number <c> and message <m>
    "details:<hex>" abort INVALID_ARGUMENT with the bytes <hex> as grpc-status-details-bin
    "slow:<ms>"     as "ok" after <ms> milliseconds
    "headers"       the reply text is the request's metadata as JSON
    "credentials"   (GetCredentials) a credentials reply naming each requested credential, value
                    "value-of-" and the name, with cache-control "max-age=300"
    "directive"     (GetPolicy) a small directive with the id "d-1", cache-control "max-age=60"
  GetCommands: "two-then-status" sends GetConfiguration and command 7, then aborts UNAVAILABLE;
    "end" sends one GetConfiguration and ends; "status" aborts at once with PERMISSION_DENIED.
  GetConfiguration: reply configuration "cfg:" + agent_assessment.
  ReportEvents: an empty reply.
  GetAssignedServerWorkloads: two workloads, the filter echoed as the first one's name.
"""
import json
import os
import sys
import time

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/peers"))
import peerkit  # noqa: E402

STRING = descriptor_pb2.FieldDescriptorProto.TYPE_STRING
BOOL = descriptor_pb2.FieldDescriptorProto.TYPE_BOOL
UINT32 = descriptor_pb2.FieldDescriptorProto.TYPE_UINT32
ENUM = descriptor_pb2.FieldDescriptorProto.TYPE_ENUM
MESSAGE = descriptor_pb2.FieldDescriptorProto.TYPE_MESSAGE
REPEATED = descriptor_pb2.FieldDescriptorProto.LABEL_REPEATED

SCHEMA = {
    "CommandRequest": [("agent_assessment", 1, STRING)],
    "CommandResponse": [("command", 1, ENUM, ".korvel.Command")],
    "ConfigurationRequest": [("agent_assessment", 1, STRING)],
    "ConfigurationResponse": [("configuration", 1, STRING)],
    "PolicyRequest": [("client_request", 1, STRING), ("agent_assessment", 2, STRING),
                      ("workload_assessment", 3, STRING)],
    "PolicyResponse": [("policy", 1, STRING)],
    "CredentialsRequest": [("client_request", 1, STRING), ("agent_assessment", 2, STRING),
                           ("workload_assessment", 3, STRING), ("credentials_request", 4, STRING)],
    "CredentialsResponse": [("credentials", 1, STRING)],
    "CertificateRequest": [("client_request", 1, STRING), ("agent_assessment", 2, STRING),
                           ("workload_assessment", 3, STRING), ("certificate_signing_request", 4, STRING)],
    "CertificateResponse": [("certificate_chain", 1, STRING)],
    "EventRequests": [("events", 1, STRING)],
    "EventResponse": [],
    "AssignedServerWorkloadsRequestFilter": [("application_protocol", 1, STRING, None, True)],
    "AssignedServerWorkloadsRequest": [("agent_assessment", 1, STRING), ("workload_assessment", 2, STRING),
                                       ("filter", 4, MESSAGE, ".korvel.AssignedServerWorkloadsRequestFilter")],
    "AssignedServerWorkloadServiceEndpoint": [("application_protocol", 1, STRING), ("tls", 2, BOOL),
                                              ("transport_protocol", 3, STRING), ("host", 4, STRING),
                                              ("port", 5, UINT32), ("http_path", 6, STRING, None, True)],
    "AssignedServerWorkload": [("id", 1, STRING), ("name", 2, STRING),
                               ("service_endpoint", 3, MESSAGE, ".korvel.AssignedServerWorkloadServiceEndpoint")],
    "AssignedServerWorkloadsResponse": [("workloads", 1, MESSAGE, ".korvel.AssignedServerWorkload", False, True)],
}


def build_messages():
    fdp = descriptor_pb2.FileDescriptorProto(name="korvel_test.proto", package="korvel", syntax="proto3")
    enum = fdp.enum_type.add(name="Command")
    enum.value.add(name="Unknown", number=0)
    enum.value.add(name="GetConfiguration", number=1)
    for name, fields in SCHEMA.items():
        m = fdp.message_type.add(name=name)
        for f in fields:
            fname, number, ftype = f[0], f[1], f[2]
            type_name = f[3] if len(f) > 3 else None
            optional = len(f) > 4 and f[4]
            repeated = len(f) > 5 and f[5]
            fd = m.field.add(name=fname, number=number, type=ftype,
                             label=REPEATED if repeated else descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
            if type_name:
                fd.type_name = type_name
            if optional:
                fd.proto3_optional = True
                idx = len(m.oneof_decl)
                m.oneof_decl.add(name="_" + fname)
                fd.oneof_index = idx
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fdp)
    factory = message_factory.MessageFactory(pool)
    return {name: factory.GetPrototype(pool.FindMessageTypeByName("korvel." + name)) for name in SCHEMA}


M = build_messages()


def describe(msg):
    """Every set field as name=value, in field-number order."""
    return ";".join(f"{fd.name}={value}" for fd, value in msg.ListFields())


def text_reply(kind, reply_field):
    def handler(raw, context):
        request = M[kind].FromString(raw)
        mode = getattr(request, request.DESCRIPTOR.fields[0].name)
        text = describe(request)
        if mode.startswith("status:"):
            _, code, message = mode.split(":", 2)
            code = next(c for c in grpc.StatusCode if c.value[0] == int(code))
            context.abort(code, message)
        if mode.startswith("details:"):
            context.set_trailing_metadata((("grpc-status-details-bin", bytes.fromhex(mode.split(":")[1])),))
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "with details")
        if mode.startswith("slow:"):
            time.sleep(int(mode.split(":")[1]) / 1000.0)
        if mode == "credentials":
            names = json.loads(request.credentials_request)["credentials"]
            text = json.dumps({"version": "1.0.0",
                               "credentials": [{"name": n, "value": "value-of-" + n} for n in names]})
            context.send_initial_metadata((("cache-control", "max-age=300"),))
        elif mode == "directive":
            text = json.dumps({"version": "1.0.0", "id": "d-1", "issuedAt": "x", "expirationTime": "y",
                               "targetWorkload": {"id": "sw", "name": "api", "action": "forward",
                                                  "serviceEndpoint": {"applicationProtocol": "http",
                                                                      "transportProtocol": "TCP", "host": "h",
                                                                      "port": 443, "tls": True}}})
            context.send_initial_metadata((("cache-control", "max-age=60"),))
        elif mode == "both":
            context.send_initial_metadata((("cache-control", "max-age=1"), ("x-head", "h")))
            context.set_trailing_metadata((("cache-control", "max-age=2"),))
        elif mode == "headers":
            text = json.dumps(sorted([k, v] for k, v in context.invocation_metadata()))
        else:
            context.send_initial_metadata((("cache-control", "public, max-age=300"), ("x-head", "h")))
            context.set_trailing_metadata((("x-trailer", "t"),))
        out = M[reply_field[0]]()
        setattr(out, reply_field[1], text)
        return out.SerializeToString()
    return handler


def get_commands(raw, context):
    request = M["CommandRequest"].FromString(raw)
    mode = request.agent_assessment
    if mode == "status":
        context.abort(grpc.StatusCode.PERMISSION_DENIED, "not yours")
    yield M["CommandResponse"](command=1).SerializeToString()
    if mode == "end":
        return
    yield M["CommandResponse"](command=7).SerializeToString()
    time.sleep(0.05)
    context.abort(grpc.StatusCode.UNAVAILABLE, "going away")


def get_configuration(raw, context):
    request = M["ConfigurationRequest"].FromString(raw)
    return M["ConfigurationResponse"](configuration="cfg:" + request.agent_assessment).SerializeToString()


def report_events(raw, context):
    M["EventRequests"].FromString(raw)
    return b""


def get_assigned(raw, context):
    request = M["AssignedServerWorkloadsRequest"].FromString(raw)
    if request.HasField("filter"):
        name = "filter:" + (request.filter.application_protocol if request.filter.HasField("application_protocol")
                            else "<absent>")
    else:
        name = "no filter"
    out = M["AssignedServerWorkloadsResponse"]()
    w = out.workloads.add(id="w1", name=name)
    w.service_endpoint.host = "10.0.0.5"
    w.service_endpoint.port = 8443
    w.service_endpoint.tls = True
    w.service_endpoint.http_path = "api"
    out.workloads.add(id="w2", name=describe(request))
    return out.SerializeToString()


def main():
    args = peerkit.tls_arguments().parse_args()
    h = grpc.unary_unary_rpc_method_handler
    peerkit.serve_grpc("korvel.EdgeCommander", {
        "GetCommands": grpc.unary_stream_rpc_method_handler(get_commands),
        "GetConfiguration": h(get_configuration),
        "GetPolicy": h(text_reply("PolicyRequest", ("PolicyResponse", "policy"))),
        "GetCredentials": h(text_reply("CredentialsRequest", ("CredentialsResponse", "credentials"))),
        "GetCertificate": h(text_reply("CertificateRequest", ("CertificateResponse", "certificate_chain"))),
        "ReportEvents": h(report_events),
        "GetAssignedServerWorkloads": h(get_assigned),
    }, args.cert, args.key, workers=16)


if __name__ == "__main__":
    sys.exit(main())
