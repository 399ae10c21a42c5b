"""The local tenant, the metadata-service fake and tinyproxy for end-to-end runs of korvel.

The suite runs inside tests/peers/netns-run with tests/e2e/hosts over /etc/hosts (see
tests/CMakeLists.txt): the peers listen on loopback addresses and 169.254.169.254, and nothing the
binary sends can leave the machine.
"""
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("KORVEL_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
PEERS = os.path.join(SRC, "tests", "peers")
BIN = os.environ.get("KORVEL_BIN", "")
PYTHON = "/usr/bin/python3"
TENANT = "acme"
DOMAIN = "korvel.test:8443"
IDP_URL = f"https://{TENANT}.id.{DOMAIN}"
PROXY_ADDR = "127.0.0.5"
PROXY_PORT = 3128


def in_private_namespace():
    """Only inside netns-run is the metadata address one of ours."""
    s = socket.socket()
    try:
        s.bind(("169.254.169.254", 0))
        return True
    except OSError:
        return False
    finally:
        s.close()


def wait_for(path, proc, what):
    for _ in range(300):
        if os.path.exists(path):
            return
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}")
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not start")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def read_jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


class Metadata:
    """scripted_http_peer.py on 169.254.169.254:80: the GCP identity endpoint, GitHub's token service and the
    AWS and Azure probes all land here; unknown routes answer 404."""

    def __init__(self, directory):
        self.routes = os.path.join(directory, "routes.json")
        self.log = os.path.join(directory, "metadata.jsonl")
        self.set({})
        script = os.path.join(PEERS, "scripted_http_peer.py")
        self.proc = subprocess.Popen([PYTHON, script, "--routes", self.routes, "--log", self.log,
                                      "--address", "169.254.169.254", "--port", "80"],
                                     stdout=subprocess.PIPE)
        self.proc.stdout.readline()

    def set(self, routes):
        with open(self.routes, "w") as f:
            json.dump(routes, f)

    def requests(self):
        return read_jsonl(self.log)

    def reset(self):
        self.set({})
        open(self.log, "w").close()


class Tenant:
    def __init__(self, directory):
        self.dir = directory
        self.proc = subprocess.Popen([PYTHON, os.path.join(PEERS, "tenant.py"), "--dir", directory,
                                      "--tenant", TENANT, "--domain", DOMAIN])
        wait_for(os.path.join(directory, "ready"), self.proc, "tenant.py")
        self.bundle = os.path.join(directory, "bundle.pem")
        self.metadata = Metadata(directory)

    def configure(self, **config):
        tmp = os.path.join(self.dir, "config.json.tmp")
        with open(tmp, "w") as f:
            json.dump(config, f)
        os.replace(tmp, os.path.join(self.dir, "config.json"))

    def reset(self):
        self.configure()
        for name in ("idp.jsonl", "cp.jsonl"):
            open(os.path.join(self.dir, name), "w").close()
        self.metadata.reset()

    def idp_requests(self):
        return read_jsonl(os.path.join(self.dir, "idp.jsonl"))

    def cp_requests(self):
        return read_jsonl(os.path.join(self.dir, "cp.jsonl"))

    def environment(self, env=None, bundle=True):
        base = {"PATH": "/usr/bin:/bin"}
        if bundle:
            base["SSL_CERT_FILE"] = self.bundle
        base.update(env or {})
        return base

    def run(self, args, env=None, bundle=True, timeout=60):
        """korvel with a clean environment that trusts the tenant's CA (unless told otherwise)."""
        p = subprocess.run([BIN] + list(args), env=self.environment(env, bundle), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def run_measured(self, args, env=None):
        """As run, plus the peak resident memory of that one process in MiB (wait4)."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.Popen([BIN] + list(args), env=self.environment(env), stdout=out, stderr=err)
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            return (p.returncode, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace"),
                    usage.ru_maxrss / 1024)

    def close(self):
        stop(self.metadata.proc)
        stop(self.proc)


@pytest.fixture(scope="session")
def tenant_session():
    if not BIN:
        pytest.skip("KORVEL_BIN is not set")
    if not in_private_namespace():
        pytest.fail("end-to-end runs need the private network namespace of tests/peers/netns-run", pytrace=False)
    with tempfile.TemporaryDirectory(prefix="korvel-e2e-") as directory:
        t = Tenant(directory)
        try:
            yield t
        finally:
            t.close()


@pytest.fixture
def tenant(tenant_session):
    tenant_session.reset()
    return tenant_session


@pytest.fixture(scope="session")
def tinyproxy(tenant_session):
    """tinyproxy on 127.0.0.5:3128 that allows CONNECT to the tenant's port; its log shows each tunnel."""
    directory = tenant_session.dir
    log = os.path.join(directory, "tinyproxy.log")
    conf = os.path.join(directory, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write(f"Port {PROXY_PORT}\nListen {PROXY_ADDR}\nTimeout 60\nAllow 127.0.0.0/8\nConnectPort 8443\n"
                f"LogFile \"{log}\"\nLogLevel Connect\nMaxClients 20\n")
    proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection((PROXY_ADDR, PROXY_PORT), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    else:
        stop(proc)
        raise RuntimeError("tinyproxy did not start")

    class Proxy:
        url = f"http://{PROXY_ADDR}:{PROXY_PORT}"

        @staticmethod
        def log_text():
            with open(log, errors="replace") as f:
                return f.read()

        @staticmethod
        def clear():
            open(log, "w").close()

    try:
        yield Proxy
    finally:
        stop(proc)
