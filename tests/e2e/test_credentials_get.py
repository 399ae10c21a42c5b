"""credentials get from the client ID to the printed credentials, against the local tenant."""
import base64
import json
import socket
import threading
import time

import jwt
import pytest

from conftest import DOMAIN, IDP_URL, TENANT

UUID = "5f0c3b9e-7d41-4a8e-9c1f-2b6d8e0a4c77"
ADVICE = ("Communication with your cloud tenant encountered an internal error. This can be due to a misconfiguration "
          "of your access policies. It can also be due to a software bug. Please consider these additional steps:\n"
          "  - Double check each part of your access policy configuration.\n"
          "  - Ensure you're using the most up-to-date release.\n"
          "  - Check the cloud service status.")
HINT = "  - Run-run the same command with debug logging for additional details."


def client_id(kind, stack="stack"):
    return f"korvel:{stack}:{TENANT}:identity:{kind}:{UUID}"


def get_args(kind="oidc_id_token", token="the-id-token", extra=(), stack="stack"):
    args = ["credentials", "get", "--client-id", client_id(kind, stack), "--stack-domain", DOMAIN,
            "--server-workload-host", "db.internal", "--server-workload-port", "5432"]
    if token is not None:
        args += ["--id-token", token]
    return args + list(extra)


def b64url(data):
    return base64.urlsafe_b64encode(data.encode()).rstrip(b"=").decode()


def log_lines(stderr):
    """(level, target, message) of each log line; other lines as (None, None, line)."""
    out = []
    for line in stderr.splitlines():
        parts = line.split(" ", 3)
        if len(parts) == 4 and parts[0].endswith("Z") and parts[1] in ("ERROR", "WARN", "INFO", "DEBUG", "TRACE"):
            out.append((parts[1], parts[2], parts[3]))
        else:
            out.append((None, None, line))
    return out


def plain_lines(stderr):
    return [m for level, _, m in log_lines(stderr) if level is None]


# ---- the identity-provider request -------------------------------------------------------------

def test_identity_provider_receives_form_headers_and_attestation(tenant):
    tenant.configure(idp={"status": 400, "body": json.dumps({"error": "stop_here"})})
    rc, out, err = tenant.run(get_args("terraform_idtoken", "tok\"en", ["--resource-set-id", "rs-7 é"]))
    assert (rc, out) == (1, "")
    [req] = tenant.idp_requests()
    assert req["path"] == "/connect/token"
    assert req["headers"] == [["Host", f"{TENANT}.id.{DOMAIN}"],
                              ["Content-Type", "application/x-www-form-urlencoded"],
                              ["User-Agent", "KorvelEdgeCli/1.31.4670"], ["Accept", "application/json"],
                              ["X-Korvel-ResourceSet", "rs-7 \u00c3\u00a9"],  # the bytes as sent, read as latin-1
                              ["Content-Length", str(len(req["body"].encode()))]]
    assert req["form"] == {"grant_type": ["client_credentials"], "client_id": [client_id("terraform_idtoken")],
                           "attestation": ['{"terraform":{"identityToken":"tok\\"en"},"version":"1.0.0"}']}
    assert tenant.cp_requests() == []


@pytest.mark.parametrize("kind,short", [("gcp_idtoken", "gcp"), ("gitlab_idtoken", "gitlab"),
                                        ("github_idtoken", "github"), ("terraform_idtoken", "terraform"),
                                        ("oidc_id_token", "oidc")])
def test_given_token_works_for_every_identity_type(tenant, kind, short):
    tenant.configure(idp={"status": 403, "body": "{}"})
    rc, out, err = tenant.run(get_args(kind, "given"))
    assert (rc, out, err) == (1, "", "Failed to obtain access token. HTTP response status: 403 Forbidden\n")
    [req] = tenant.idp_requests()
    assert req["form"]["attestation"] == ['{"%s":{"identityToken":"given"},"version":"1.0.0"}' % short]
    assert not any(h[0] == "X-Korvel-ResourceSet" for h in req["headers"])
    # A given token fetches nothing from the platform.
    assert [r for r in tenant.metadata.requests() if "computeMetadata" in r["target"]] == []


def test_empty_resource_set_is_sent_as_empty_header(tenant):
    tenant.configure(idp={"status": 403, "body": "{}"})
    tenant.run(get_args(extra=["--resource-set-id", ""]))
    [req] = tenant.idp_requests()
    assert ["X-Korvel-ResourceSet", ""] in req["headers"]


def test_resource_set_with_line_feed_sends_nothing(tenant):
    rc, out, err = tenant.run(get_args(extra=["--resource-set-id", "a\nb"]))
    assert (rc, out, err) == (1, "", "Invalid resource set: failed to parse header value\n")
    assert tenant.idp_requests() == []


@pytest.mark.parametrize("idp,message", [
    ({"status": 400, "body": '{"error":"invalid_client"}'},
     "Failed to obtain access token. HTTP response status: 400 Bad Request. Server error: invalid_client."),
    ({"status": 401, "body": '{"error":""}'}, "Failed to obtain access token. HTTP response status: 401 Unauthorized"),
    ({"status": 500, "body": "<html>oops</html>"},
     "Failed to obtain access token. HTTP response status: 500 Internal Server Error"),
    ({"status": 201, "body": ""}, "Failed to obtain access token. HTTP response status: 201 Created"),
    ({"status": 204, "body": ""}, "Failed to obtain access token. HTTP response status: 204 No Content"),
    ({"status": 302, "body": "", "location": IDP_URL + "/elsewhere"},
     "Failed to obtain access token. HTTP response status: 302 Found"),
])
def test_identity_provider_failures(tenant, idp, message):
    tenant.configure(idp=idp)
    assert tenant.run(get_args()) == (1, "", message + "\n")
    assert len(tenant.idp_requests()) == 1  # a redirect is not followed
    assert tenant.cp_requests() == []


def test_identity_provider_200_without_a_token_reply(tenant):
    tenant.configure(idp={"status": 200, "body": '{"token_type":"Bearer"}'})
    rc, out, err = tenant.run(get_args())
    assert (rc, out) == (1, "")
    assert err == "missing field `access_token` at line 1 column 23\n"
    assert tenant.cp_requests() == []


SEND_FAILURE = ("Error when sending OIDC client credentials request: error sending request for url "
                f"({IDP_URL}/connect/token); ")


@pytest.mark.parametrize("mode,text", [
    ("chunked-endless", "error reading response body: the body is larger than the limit of 4194304 bytes"),
    ("length-200mb", "error reading response body: the body is larger than the limit of 4194304 bytes"),
    ("header-line-8mib", "error reading response head: the reply head is larger than 65536 bytes"),
    ("headers-endless", "error reading response head: the reply head is larger than 65536 bytes"),
])
def test_flooding_identity_provider_ends_with_bounded_memory(tenant, mode, text):
    # The same run against a plain refusal is the baseline (a sanitizer build starts far higher).
    tenant.configure(idp={"status": 400, "body": '{"error":"no"}'})
    _, _, _, baseline_mib = tenant.run_measured(get_args())
    tenant.configure(idp={"hostile": mode})
    rc, out, err, peak_mib = tenant.run_measured(get_args())
    assert (rc, out, err) == (1, "", text + "\n")
    assert peak_mib - baseline_mib < 48, f"peak RSS {peak_mib:.1f} MiB against {baseline_mib:.1f} MiB"
    assert tenant.cp_requests() == []


class ScriptedProxy:
    """A proxy in this process that answers every CONNECT with `reply` (then holds the connection),
    or closes at once, or says nothing."""

    def __init__(self, reply=None, close=False):
        self.reply, self.close, self.heads = reply, close, []
        self.sock = socket.create_server(("127.0.0.6", 0))
        self.url = "http://user:s3cret@127.0.0.6:%d" % self.sock.getsockname()[1]
        self.done = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        self.sock.settimeout(0.2)
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                self.heads.append(head.decode("latin-1"))
                if self.close:
                    continue
                if self.reply:
                    conn.sendall(self.reply)
                conn.settimeout(0.2)
                while not self.done.is_set():
                    try:
                        if not conn.recv(4096):
                            break
                    except socket.timeout:
                        pass

    def stop(self):
        self.done.set()
        self.sock.close()


@pytest.mark.parametrize("name,proxy,cause", [
    ("407", dict(reply=b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"),
     "CONNECT handshake to acme.id.korvel.test:8443 failed: non-success status from HTTP CONNECT request: "
     "407 Proxy Authentication Required"),
    ("garbage", dict(reply=b"\x00\x01garbage\r\n\r\n"),
     "CONNECT handshake to acme.id.korvel.test:8443 failed: unable to send HTTP CONNECT request: "
     "invalid HTTP status line"),
    ("200 with a body", dict(reply=b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
     "TLS handshake through upstream HTTP proxy failed: "),
    ("closed", dict(close=True),
     "CONNECT handshake to acme.id.korvel.test:8443 failed: unable to send HTTP CONNECT request: "
     "connection closed before message completed"),
    ("nothing", dict(),
     "CONNECT handshake to acme.id.korvel.test:8443 failed: unable to send HTTP CONNECT request: timed out"),
])
def test_proxy_failures_on_the_identity_provider_path_are_send_failures(tenant, name, proxy, cause):
    scripted = ScriptedProxy(**proxy)
    try:
        rc, out, err = tenant.run(get_args(), {"HTTPS_PROXY": scripted.url})
    finally:
        scripted.stop()
    assert (rc, out) == (1, "")
    assert err.startswith(SEND_FAILURE + cause), err
    assert "s3cret" not in err
    # The proxy got the one CONNECT with the setting's credentials, the identity provider nothing.
    assert scripted.heads == ["CONNECT acme.id.korvel.test:8443 HTTP/1.1\r\nHost: acme.id.korvel.test:8443\r\n"
                              "Proxy-Authorization: Basic dXNlcjpzM2NyZXQ=\r\n\r\n"]
    assert tenant.idp_requests() == []


def test_untrusted_certificate(tenant):
    rc, out, err = tenant.run(get_args(), bundle=False, env={"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"})
    assert (rc, out) == (1, "")
    assert err.startswith("Error when sending OIDC client credentials request: error sending request for url "
                          f"({IDP_URL}/connect/token); "), err
    assert "certificate" in err, err
    assert tenant.idp_requests() == []


def test_unparsable_client_id_sends_nothing(tenant):
    args = get_args()
    args[3] = "korvel:stack:acme:identity:bogus:x"
    assert tenant.run(args) == (1, "", "Failed to parse client ID: Unrecognized client identity type: bogus\n")
    assert tenant.idp_requests() == [] and tenant.metadata.requests() == []


# ---- the identity token ------------------------------------------------------------------------

@pytest.mark.parametrize("kind,text", [
    ("gitlab_idtoken", "please provide the GitLab OIDC token via the --id-token argument."),
    ("oidc_id_token", "please provide the OIDC token via the --id-token argument."),
])
def test_tokens_that_cannot_be_fetched(tenant, kind, text):
    rc, out, err = tenant.run(get_args(kind, None))
    assert (rc, out, err) == (1, "", f"Could not automatically obtain OIDC token: {text}\n")
    assert tenant.idp_requests() == [] and tenant.metadata.requests() == []


GCP_PATH = "/computeMetadata/v1/instance/service-accounts/default/identity"


def test_google_cloud_token_is_fetched_for_the_idp_audience(tenant):
    tenant.metadata.set({f"GET {GCP_PATH}": {"status": 200, "body": "gcp.token.text"}})
    tenant.configure(idp={"status": 403, "body": "{}"})
    rc, out, err = tenant.run(get_args("gcp_idtoken", None))
    assert (rc, out, err) == (1, "", "Failed to obtain access token. HTTP response status: 403 Forbidden\n")
    [fetch] = [r for r in tenant.metadata.requests() if r["target"].startswith(GCP_PATH)]
    assert fetch["method"] == "GET"
    assert fetch["target"] == GCP_PATH + "?audience=https%3A%2F%2Facme.id.korvel.test%3A8443"
    assert fetch["headers"] == [["Host", "metadata.google.internal"], ["Metadata-Flavor", "Google"]]
    [req] = tenant.idp_requests()
    assert req["form"]["attestation"] == ['{"gcp":{"identityToken":"gcp.token.text"},"version":"1.0.0"}']


def test_google_cloud_metadata_404(tenant):
    rc, out, err = tenant.run(get_args("gcp_idtoken", None))
    assert (rc, out, err) == (1, "", "Could not automatically obtain OIDC token: Failed to obtain OIDC token. "
                                     "HTTP response status: 404 Not Found\n")
    assert tenant.idp_requests() == []


def test_github_token_is_fetched_with_the_request_token(tenant):
    tenant.metadata.set({"GET /gh/token": {"status": 200, "body": json.dumps({"value": "gh-token", "count": 1})}})
    tenant.configure(idp={"status": 403, "body": "{}"})
    env = {"ACTIONS_ID_TOKEN_REQUEST_URL": "http://169.254.169.254/gh/token?api-version=2.0",
           "ACTIONS_ID_TOKEN_REQUEST_TOKEN": "req-token"}
    rc, out, err = tenant.run(get_args("github_idtoken", None), env)
    assert (rc, out) == (1, "")
    [fetch] = [r for r in tenant.metadata.requests() if r["target"].startswith("/gh/")]
    assert fetch["target"] == "/gh/token?api-version=2.0&audience=https%3A%2F%2Facme.id.korvel.test%3A8443"
    assert fetch["headers"] == [["Host", "169.254.169.254"], ["Authorization", "Bearer req-token"]]
    [req] = tenant.idp_requests()
    assert req["form"]["attestation"] == ['{"github":{"identityToken":"gh-token"},"version":"1.0.0"}']


def test_github_variables_missing(tenant):
    rc, out, err = tenant.run(get_args("github_idtoken", None), {"ACTIONS_ID_TOKEN_REQUEST_TOKEN": "x"})
    assert (rc, out, err) == (1, "", "Could not automatically obtain OIDC token: Could not read environment "
                                     "variable: ACTIONS_ID_TOKEN_REQUEST_URL\n")
    assert tenant.idp_requests() == []


def terraform_token(aud):
    return jwt.encode({"aud": aud, "exp": int(time.time()) + 600, "sub": "run"}, "k" * 32, algorithm="HS256")


def test_terraform_token_is_taken_from_the_variable_with_the_audience(tenant):
    tenant.configure(idp={"status": 403, "body": "{}"})
    good = terraform_token(IDP_URL)
    env = {"TFC_WORKLOAD_IDENTITY_TOKEN": terraform_token("https://other"), "TFC_WORKLOAD_IDENTITY_TOKEN_KORVEL": good}
    rc, out, err = tenant.run(get_args("terraform_idtoken", None), env)
    assert (rc, out) == (1, "")
    [req] = tenant.idp_requests()
    assert json.loads(req["form"]["attestation"][0]) == {"terraform": {"identityToken": good}, "version": "1.0.0"}
    assert tenant.metadata.requests() == [] or all("computeMetadata" not in r["target"]
                                                   for r in tenant.metadata.requests())


def test_given_token_parts_are_logged_only_at_debug(tenant):
    tenant.configure(idp={"status": 403, "body": "{}"})
    token = b64url('{"alg":"RS256"}') + "." + b64url('{"sub":"ci"}') + ".c2ln"
    rc, out, err = tenant.run(get_args(token=token, extra=["--log-level", "debug"]))
    lines = [(lvl, tgt, msg) for lvl, tgt, msg in log_lines(err) if lvl is not None]
    target = "korvel_agent_cli::subcmd::credentials_get"
    assert lines[0] == ("DEBUG", target, 'ID token header: {"alg":"RS256"}')
    assert lines[1] == ("DEBUG", target, 'ID token payload: {"sub":"ci"}')
    assert lines[2] == ("DEBUG", "korvel_controlplane::authentication::korvel_idp", "Requesting token from " + IDP_URL)
    rc, out, err = tenant.run(get_args(token=token, extra=["--log-level", "trace"]))
    assert "ID token" not in err
    # Padding keeps a piece from being logged; a token without a dot has only its header.
    rc, out, err = tenant.run(get_args(token=b64url('{"a":1}') + "=." + b64url("{}"), extra=["--log-level", "debug"]))
    assert [m for _, _, m in log_lines(err) if m.startswith("ID token")] == ["ID token payload: {}"]
    rc, out, err = tenant.run(get_args(token=b64url("hdr"), extra=["--log-level", "debug"]))
    assert [m for _, _, m in log_lines(err) if m.startswith("ID token")] == ["ID token header: hdr"]
    rc, out, err = tenant.run(get_args(token="", extra=["--log-level", "debug"]))
    assert [m for _, _, m in log_lines(err) if m.startswith("ID token")] == ["ID token header: "]
    assert json.loads(tenant.idp_requests()[-1]["form"]["attestation"][0])["oidc"] == {"identityToken": ""}


# ---- the control plane -------------------------------------------------------------------------

DIRECTIVE = {"version": "1.0.0", "id": "dir-1", "issuedAt": "2024-01-01T00:00:00Z",
             "expirationTime": "2024-01-01T01:00:00Z", "clientWorkload": {"id": "cw-1"},
             "targetWorkload": {"id": "sw-1", "action": "forward"}}
CREDENTIALS = {"DB_USER": "ci", "DB_PASSWORD": "it's a $ecret!", "EMPTY": "", "QUOTES": "\u2018a\u2019"}
NAMES = ["--credential-names", "DB_USER,DB_PASSWORD", "--credential-names", "EMPTY,QUOTES"]


@pytest.mark.parametrize("fmt,expected", [
    ("sh-env", "DB_USER=ci\nDB_PASSWORD='it'\\''s a $ecret'\\!''\nEMPTY=''\nQUOTES='\u2018a\u2019'\n"),
    ("sh-export", "export DB_USER=ci\nexport DB_PASSWORD='it'\\''s a $ecret'\\!''\nexport EMPTY=''\n"
                  "export QUOTES='\u2018a\u2019'\n"),
    ("powershell-env", "$env:DB_USER='ci';$env:DB_PASSWORD='it''s a $ecret!';$env:EMPTY='';"
                       "$env:QUOTES='\u2018\u2018a\u2019\u2019';"),
])
def test_output_formats_byte_for_byte(tenant, fmt, expected):
    tenant.configure(directive=DIRECTIVE, credentials=CREDENTIALS)
    assert tenant.run(get_args(extra=NAMES + ["--output-format", fmt])) == (0, expected, "")


def test_default_format_is_powershell_and_default_name_is_token(tenant):
    tenant.configure(directive=DIRECTIVE, credentials={"TOKEN": "t0k"})
    assert tenant.run(get_args()) == (0, "$env:TOKEN='t0k';", "")


def test_what_the_control_plane_received(tenant):
    tenant.configure(directive=DIRECTIVE, credentials=CREDENTIALS)
    rc, out, err = tenant.run(get_args("github_idtoken", "gh.tok", NAMES[:2] + ["--output-format", "sh-env"]))
    assert (rc, err) == (0, "")
    policy, creds = tenant.cp_requests()
    assert (policy["method"], creds["method"]) == ("GetPolicy", "GetCredentials")
    client_request = ('{"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":16383,'
                      '"targetHost":"db.internal","targetPort":5432,"transportProtocol":"TCP"},"version":"1.0.0"}')
    for call in (policy, creds):
        assert call["fields"]["1"] == client_request
        agent = json.loads(call["fields"]["2"])
        assert agent["github"] == {"identityToken": "gh.tok"} and agent["gcp"] is None
        assert agent["agent_proxy_version"] == "1.31.4670" and agent["version"] == "1.0.0"
        assert json.loads(call["fields"]["3"]) == {"aws": None, "azure": None, "k8s": None, "host": None}
        [auth] = [v for k, v in call["metadata"] if k == "authorization"]
        assert auth.startswith("Bearer ")
        claims = jwt.decode(auth[len("Bearer "):], options={"verify_signature": False})
        assert claims["iss"] == IDP_URL and claims["sub"] == client_id("github_idtoken")
    assert json.loads(creds["fields"]["4"]) == {"credentials": ["DB_USER", "DB_PASSWORD"], "directiveId": "dir-1",
                                                "version": "1.0.0"}
    assert creds["fields"]["4"] == '{"credentials":["DB_USER","DB_PASSWORD"],"directiveId":"dir-1","version":"1.0.0"}'


def test_host_facts_are_sent_with_deployment_model_vm(tenant):
    tenant.configure(directive=DIRECTIVE, credentials={"TOKEN": "x"})
    rc, out, err = tenant.run(get_args(extra=["--deployment-model", "vm"]))
    assert rc == 0
    # The sensor key does not exist here: that is a warning of the host gathering, not a failure.
    assert all(lvl == "WARN" and tgt.startswith("korvel_assessment::host") for lvl, tgt, _ in log_lines(err)), err
    host = json.loads(tenant.cp_requests()[0]["fields"]["3"])["host"]
    assert host is not None and host["hostname"]


def test_stack_name_plays_no_part_in_the_addresses(tenant):
    tenant.configure(directive=DIRECTIVE, credentials={"TOKEN": "x"})
    assert tenant.run(get_args(stack="other-stack")) == (0, "$env:TOKEN='x';", "")


def test_policy_error_with_workload_ids(tenant):
    tenant.configure(directive=dict(DIRECTIVE, error={"message": "Denied", "severity": "error"}),
                     credentials=CREDENTIALS)
    assert tenant.run(get_args()) == (1, "", "Error matching access policy. Denied. Matched client workload ID: cw-1. "
                                             "Matched server workload ID: sw-1.\n")
    assert [c["method"] for c in tenant.cp_requests()] == ["GetPolicy"]
    no_client = {k: v for k, v in DIRECTIVE.items() if k != "clientWorkload"}
    tenant.configure(directive=dict(no_client, error={"message": "Denied.", "severity": "error"}))
    assert tenant.run(get_args()) == (1, "", "Error matching access policy. Denied.. Matched server workload ID: sw-1.\n")


def test_empty_policy_error_message_is_no_error(tenant):
    tenant.configure(directive=dict(DIRECTIVE, error={"message": "", "severity": "error"}), credentials={"TOKEN": "v"})
    assert tenant.run(get_args()) == (0, "$env:TOKEN='v';", "")


@pytest.mark.parametrize("config,debug_text", [
    ({"policy_status": [14, "tenant down"]}, None),
    ({"directive_text": "{not json"}, "Failed to parse JSON: "),
    ({"directive": DIRECTIVE, "credentials": {}},
     "Either no Access Policy was matched or the Access Policy failed to provide the requested credential. "
     "Requested 1 credentials but received 0."),
    ({"directive": DIRECTIVE, "credentials": {"TOKEN": "x"}, "cache_control": None},
     "TTL missing from gRPC header of credentials response."),
])
def test_control_plane_failures_give_the_advice_text(tenant, config, debug_text):
    tenant.configure(**config)
    rc, out, err = tenant.run(get_args())
    assert (rc, out) == (1, "")
    assert err.endswith(ADVICE + "\n" + HINT + "\n")
    assert plain_lines(err) == ADVICE.split("\n") + [HINT]
    if debug_text is None:
        # The failed call itself is logged by the control-plane client, whatever the level.
        assert [(lvl, tgt) for lvl, tgt, _ in log_lines(err) if lvl] == [("ERROR", "korvel_controlplane::commands")]
        assert 'status: Unavailable, message: "tenant down"' in err
    else:
        assert err == ADVICE + "\n" + HINT + "\n"
    for level in ("debug", "trace"):
        rc, out, err = tenant.run(get_args(extra=["--log-level", level]))
        assert (rc, out) == (1, "")
        assert err.endswith("\n" + ADVICE + "\n") and HINT not in err
        assert plain_lines(err) == ADVICE.split("\n")
        [line] = [m for lvl, tgt, m in log_lines(err) if tgt == "korvel_agent_cli::errors"]
        assert line.startswith("Communication with your cloud tenant encountered an internal error: ")
        if debug_text:
            assert debug_text in line, line
        else:
            assert "Korvel: Internal error occurred. gRPC status" in line and "tenant down" in line, line
    for level in ("info", "error", "off"):
        assert tenant.run(get_args(extra=["--log-level", level]))[2].endswith(ADVICE + "\n" + HINT + "\n")


def test_missing_credentials(tenant):
    tenant.configure(directive=DIRECTIVE, credentials={"A": "1", "B": None, "C": None})
    rc, out, err = tenant.run(get_args(extra=["--credential-names", "A,B,C", "--output-format", "sh-env"]))
    assert (rc, out, err) == (1, "A=1\n", "Credential(s) not returned by tenant: B, C\n")


@pytest.mark.parametrize("kind,token", [("oidc_id_token", "given"), ("gcp_idtoken", None)])
@pytest.mark.parametrize("names,refused", [("DB_USER,a;id", '"a;id"'), ("1X,OK,a b", '"1X", "a b"'),
                                           ("OK,,B", '""')])
def test_bad_credential_name_fails_before_any_request(tenant, kind, token, names, refused):
    tenant.metadata.set({f"GET {GCP_PATH}": {"status": 200, "body": "gcp.token.text"}})
    tenant.configure(directive=DIRECTIVE, credentials={"DB_USER": "u", "OK": "1", "B": "2"})
    rc, out, err = tenant.run(get_args(kind, token, ["--credential-names", names, "--output-format", "sh-env"]))
    assert (rc, out, err) == (1, "", "Credential name(s) not usable as environment variable names: " + refused + "\n")
    # Not the platform's token service, not the identity provider, not the control plane.
    assert tenant.metadata.requests() == [] and tenant.idp_requests() == [] and tenant.cp_requests() == []


@pytest.mark.parametrize("fmt", ["sh-env", "sh-export", "powershell-env"])
def test_value_holding_nul_is_refused_before_any_output(tenant, fmt):
    tenant.configure(directive=DIRECTIVE, credentials={"A": "1", "B": "se\u0000cret", "C": "3"})
    rc, out, err = tenant.run(get_args(extra=["--credential-names", "A,B,C", "--output-format", fmt]))
    assert (rc, out, err) == (1, "", 'Credential value(s) holding a NUL character, which no environment variable '
                                     'can hold: "B"\n')
    assert [c["method"] for c in tenant.cp_requests()] == ["GetPolicy", "GetCredentials"]


def test_value_starting_with_equals_is_quoted(tenant):
    tenant.configure(directive=DIRECTIVE, credentials={"A": "=ls", "B": "a=b"})
    rc, out, err = tenant.run(get_args(extra=["--credential-names", "A,B", "--output-format", "sh-export"]))
    assert (rc, out, err) == (0, "export A='=ls'\nexport B=a=b\n", "")


def test_info_lines_of_the_flow(tenant):
    tenant.configure(directive=DIRECTIVE, credentials={"TOKEN": "v"})
    rc, out, err = tenant.run(get_args(extra=["--log-level", "info"]))
    assert rc == 0
    target = "korvel_agent_cli::subcmd::credentials_get"
    assert [m for lvl, tgt, m in log_lines(err) if tgt == target] == [
        "No cached credentials found for Edge function.", "Getting the credentials from the control plane."]
    assert "INFO" not in tenant.run(get_args())[2]


ENCODE_DIRECTIVE = dict(DIRECTIVE, targetWorkload={
    "id": "sw-1", "action": "forward",
    "filters": {"inject": {"http": {"headers": [{"action": "replace", "Authorization": "Basic $PROXY_BASIC"}]}}}},
    edgeFunctions=[{"type": "encode", "encodeArgs": {"encoding": "base64", "input": "ci:$DB_PASSWORD",
                                                     "fieldTemplate": "$PROXY_BASIC", "cacheDuration": 300}}])


def test_edge_function_answers_without_get_credentials_of_the_names(tenant):
    tenant.configure(directive=ENCODE_DIRECTIVE, credentials={"DB_PASSWORD": "pw"})
    rc, out, err = tenant.run(get_args(extra=["--output-format", "sh-export", "--credential-names", "IGNORED"]))
    assert (rc, out, err) == (0, "export PROXY_BASIC=" + base64.b64encode(b"ci:pw").decode() + "\n", "")
    calls = tenant.cp_requests()
    # GetCredentials only for the encode function's own variable, never for the requested names.
    assert [c["method"] for c in calls] == ["GetPolicy", "GetCredentials"]
    assert json.loads(calls[1]["fields"]["4"])["credentials"] == ["DB_PASSWORD"]


def test_edge_function_output_not_referenced_falls_back_to_get_credentials(tenant):
    directive = dict(ENCODE_DIRECTIVE, targetWorkload={"id": "sw-1", "action": "forward"})
    tenant.configure(directive=directive, credentials={"DB_PASSWORD": "pw", "TOKEN": "t"})
    assert tenant.run(get_args()) == (0, "$env:TOKEN='t';", "")
    assert [json.loads(c["fields"]["4"])["credentials"] for c in tenant.cp_requests()[1:]] == [["DB_PASSWORD"],
                                                                                               ["TOKEN"]]


# ---- through an upstream proxy -----------------------------------------------------------------

def test_run_through_tinyproxy_and_bypassed_with_no_proxy(tenant, tinyproxy):
    tenant.configure(directive=DIRECTIVE, credentials={"TOKEN": "p"})
    tinyproxy.clear()
    env = {"HTTPS_PROXY": tinyproxy.url}
    assert tenant.run(get_args(), env) == (0, "$env:TOKEN='p';", "")
    log = tinyproxy.log_text()
    assert f"acme.ec.korvel.test:8443" in log and f"acme.id.korvel.test:8443" in log, log
    assert [c["method"] for c in tenant.cp_requests()] == ["GetPolicy", "GetCredentials"]

    tinyproxy.clear()
    env["NO_PROXY"] = ".korvel.test"
    assert tenant.run(get_args(), env) == (0, "$env:TOKEN='p';", "")
    assert "korvel.test" not in tinyproxy.log_text()


def test_edge_function_alone_answers_the_run(tenant):
    directive = dict(ENCODE_DIRECTIVE, edgeFunctions=[
        {"type": "encode", "encodeArgs": {"encoding": "base64", "input": "literal:value",
                                          "fieldTemplate": "$PROXY_BASIC", "cacheDuration": 60}}])
    tenant.configure(directive=directive, credentials={})
    rc, out, err = tenant.run(get_args(extra=["--output-format", "sh-env", "--log-level", "info"]))
    assert (rc, out) == (0, "PROXY_BASIC=" + base64.b64encode(b"literal:value").decode() + "\n")
    assert "Getting the credentials from the control plane." not in err
    assert [c["method"] for c in tenant.cp_requests()] == ["GetPolicy"]
