"""How a run ends: a control plane that sends GOAWAY just as the process exits leaves no trace (the
sanitizer builds' leak check included)."""
import os
import subprocess
import tempfile

import pytest

from conftest import DOMAIN, PEERS, PYTHON, stop, wait_for
from test_credentials_get import ADVICE, HINT, UUID, plain_lines

# A second tenant of its own: its identity provider on 127.0.0.6, and the GOAWAY control plane on
# 127.0.0.7 under the name tests/e2e/hosts gives it. tenant.py's own control plane (127.0.0.8) is unused.
NAME = "goaway"
RUNS = 100


@pytest.fixture(scope="module")
def goaway_tenant(tenant_session):
    with tempfile.TemporaryDirectory(prefix="korvel-e2e-goaway-") as directory:
        tenant = subprocess.Popen([PYTHON, os.path.join(PEERS, "tenant.py"), "--dir", directory, "--tenant", NAME,
                                   "--domain", DOMAIN, "--idp-addr", "127.0.0.6", "--cp-addr", "127.0.0.8"])
        wait_for(os.path.join(directory, "ready"), tenant, "tenant.py")
        cp = subprocess.Popen([PYTHON, os.path.join(PEERS, "goaway_control_plane.py"),
                               "--cert", os.path.join(directory, "cp-cert.pem"),
                               "--key", os.path.join(directory, "cp-key.pem"),
                               "--host", "127.0.0.7", "--port", DOMAIN.split(":")[1]], stdout=subprocess.PIPE)
        try:
            assert cp.stdout.readline().startswith(b"PORT ")
            yield directory
        finally:
            stop(cp)
            stop(tenant)


def test_goaway_at_exit_leaves_no_leak_report(tenant, goaway_tenant):
    args = ["credentials", "get", "--client-id", f"korvel:stack:{NAME}:identity:oidc_id_token:{UUID}",
            "--stack-domain", DOMAIN, "--id-token", "the-id-token",
            "--server-workload-host", "db.internal", "--server-workload-port", "5432"]
    env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": os.path.join(goaway_tenant, "bundle.pem")}
    for i in range(RUNS):
        p = subprocess.run([os.environ["KORVEL_BIN"]] + args, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        err = p.stderr.decode("utf-8", "replace")
        # A leak report would add lines of its own and the sanitizer's exit status.
        assert (p.returncode, p.stdout, plain_lines(err)) == (1, b"", ADVICE.split("\n") + [HINT]), f"run {i}: {err}"
