#!/usr/bin/python3
"""The demo run: the local tenant of tests/peers/tenant.py inside the private namespace made by
scripts/demo, and korvel credentials get against it. scripts/bench.py reuses its tenant and arguments."""
import os
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import conftest  # noqa: E402  (the tenant and metadata fakes of the end-to-end suite)

CLIENT_ID = "korvel:demo:acme:identity:oidc_id_token:5f0c3b9e-7d41-4a8e-9c1f-2b6d8e0a4c77"
DIRECTIVE = {"version": "1.0.0", "id": "demo-directive", "issuedAt": "2024-01-01T00:00:00Z",
             "expirationTime": "2024-01-01T01:00:00Z", "clientWorkload": {"id": "cw-demo"},
             "targetWorkload": {"id": "sw-postgres", "action": "forward"}}
CREDENTIALS = {"PGUSER": "ci-runner", "PGPASSWORD": "s3cret with 'quotes'"}
EXPECTED = "export PGUSER=ci-runner\nexport PGPASSWORD='s3cret with '\\''quotes'\\'''\n"


def say(text):
    print("demo: " + text, flush=True)


def korvel_args(binary):
    return [binary, "credentials", "get", "--client-id", CLIENT_ID, "--id-token", "demo.identity.token",
            "--stack-domain", conftest.DOMAIN, "--server-workload-host", "postgres.internal",
            "--server-workload-port", "5432", "--credential-names", "PGUSER,PGPASSWORD", "--output-format", "sh-export"]


def start(directory):
    tenant = conftest.Tenant(directory)
    tenant.configure(directive=DIRECTIVE, credentials=CREDENTIALS)
    return tenant


def demo(binary):
    say("private network namespace: loopback only, tenant names from tests/e2e/hosts")
    with tempfile.TemporaryDirectory(prefix="korvel-demo-") as directory:
        tenant = start(directory)
        try:
            say(f"local tenant up: identity provider {conftest.IDP_URL}, control plane (gRPC/TLS) "
                f"https://acme.ec.{conftest.DOMAIN}, test CA added to {os.path.basename(tenant.bundle)}")
            args = korvel_args(binary)
            say("$ SSL_CERT_FILE=bundle.pem " + " ".join(shlex.quote(a) for a in ["korvel"] + args[1:]))
            rc, out, err = run(tenant, args)
            sys.stdout.write(out)
            sys.stderr.write(err)
            idp = len(tenant.idp_requests())
            calls = ", ".join(c["method"] for c in tenant.cp_requests())
            say(f"exit status {rc}; identity provider got {idp} token request(s); control plane got {calls}")
            if (rc, out) != (0, EXPECTED):
                say("FAILED: not the expected output")
                return 1
            say("ok")
            return 0
        finally:
            tenant.close()


def run(tenant, args):
    env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": tenant.bundle}
    p = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def main():
    return demo(sys.argv[1])


if __name__ == "__main__":
    sys.exit(main())
